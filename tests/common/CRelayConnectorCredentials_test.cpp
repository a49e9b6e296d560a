// Base64 texts, pin hash, key hash and URL data of the login records, against known answers.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "CRelayConnector.h"
#include "common/RelayConnectorVectors.h"

using relay_vectors::FromHex;
using relay_vectors::Load;
using Request = CRelayConnector::CPeerInfoRequest;

namespace {

std::vector<uint8_t> Decode(const std::string& text) {
    return CRelayConnector::DecodeB64(text.data(), text.size());
}

std::string Encode(const std::vector<uint8_t>& bytes) {
    return CRelayConnector::EncodeB64(bytes.data(), bytes.size());
}

const std::vector<uint8_t>& FirstPinHash() {
    static const std::vector<uint8_t> pinHash =
        FromHex(Load("argon2d_pinhash.json")["cases"][0]["hash_hex"].get<std::string>());
    return pinHash;
}

}  // namespace

TEST(RelayConnectorBase64, EncodesKnownAnswersWithoutPadding) {
    for (const auto& c : Load("base64url.json")["encode"]) {
        std::string text = Encode(FromHex(c["input_hex"].get<std::string>()));
        EXPECT_EQ(text, c["text"].get<std::string>()) << c["note"];
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    }
}

TEST(RelayConnectorBase64, DecodesValidTextsAndRefusesOthersWithAnEmptyVector) {
    auto vectors = Load("base64url.json");
    for (const auto& c : vectors["decode_valid"])
        EXPECT_EQ(Decode(c["text"].get<std::string>()), FromHex(c["output_hex"].get<std::string>()))
            << c["note"];
    for (const auto& c : vectors["decode_invalid"])
        EXPECT_TRUE(Decode(c["text"].get<std::string>()).empty()) << c["reason"];
    EXPECT_TRUE(Decode("").empty());
}

TEST(RelayConnectorBase64, FourByteIdsAreSixCharacters) {
    for (const auto& c : Load("base64url.json")["four_byte_ids"]) {
        uint32_t value = c["value"].get<uint32_t>();
        std::vector<uint8_t> littleEndian = {uint8_t(value), uint8_t(value >> 8),
                                             uint8_t(value >> 16), uint8_t(value >> 24)};
        EXPECT_EQ(littleEndian, FromHex(c["bytes_hex"].get<std::string>()));
        EXPECT_EQ(Encode(littleEndian), c["text"].get<std::string>());
    }
}

TEST(RelayConnectorPinHash, MatchesArgon2dKnownAnswers) {
    for (const auto& c : Load("argon2d_pinhash.json")["cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        CRelayConnector::CPeerData data;
        data.pinHash = {1, 2, 3};  // a refused hash must leave the old value alone
        bool ok =
            data.createPinHash(c["password"].get<std::string>(), c["salt_pin"].get<std::string>());
        EXPECT_EQ(ok, c["ok"].get<bool>());
        EXPECT_EQ(data.pinSalt, FromHex(c["salt_hex"].get<std::string>()));
        if (ok) {
            EXPECT_EQ(data.pinHash, FromHex(c["hash_hex"].get<std::string>()));
            EXPECT_EQ(Encode(data.pinHash), c["pin_hash_text"].get<std::string>());
        } else {
            EXPECT_EQ(data.pinHash, (std::vector<uint8_t>{1, 2, 3}));
        }
    }
}

TEST(RelayConnectorPinHash, RequestFormIsBase64OfSha512OfThePinHash) {
    auto c = Load("argon2d_pinhash.json")["cases"][0];
    std::vector<uint8_t> hash = FromHex(c["hash_hex"].get<std::string>());
    std::vector<uint8_t> digest(SHA512_DIGEST_LENGTH);
    SHA512(hash.data(), hash.size(), digest.data());
    Request request;
    std::string password = c["password"].get<std::string>();
    EXPECT_EQ(request.createPinHash(password, c["salt_pin"].get<std::string>()), Encode(digest));
    std::string refused = "secret";
    EXPECT_EQ(request.createPinHash(refused, "0JT3fC1BgQ"), "");  // 7-byte salt
    EXPECT_TRUE(request.peerData.pinHash.empty());
    EXPECT_TRUE(request.cachedPinHash.empty());
}

TEST(RelayConnectorKeyHash, MatchesKnownAnswersAndBindsThePublicKey) {
    auto vectors = Load("sha512_keyhash.json");
    for (const auto& c : vectors["key_hash"]) {
        CRelayConnector::CPeerData data;
        data.publicKey = c["public_key"].get<std::string>();
        std::string secured = data.createKeyHash(FromHex(c["pin_hash_hex"].get<std::string>()));
        EXPECT_EQ(secured, c["secured"].get<std::string>()) << c["note"];
        EXPECT_EQ(secured.size(), 86u);
    }
    for (const auto& c : vectors["verify_data"]) {
        CRelayConnector::CPeerInfoResponce peer;
        peer.peerData.publicKey = c["public_key"].get<std::string>();
        peer.peerData.secured = c["secured"].get<std::string>();
        std::vector<uint8_t> pinHash = FromHex(c["pin_hash_hex"].get<std::string>());
        EXPECT_EQ(peer.verifyData(pinHash), c["result"].get<bool>()) << c["note"];
    }
}

TEST(RelayConnectorUrlData, DecodesKnownAnswersIncludingShortLongAndBrokenTexts) {
    for (const auto& c : Load("urldata.json")["decode"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        Request request;
        request.kind = CRelayConnector::kLoginServerLink;
        request.peerData.publicKey = "S1MJxoFjChSr46WW60OE4CFR9Zu26rSOhq4WAcF84iE=";
        request.dataKey = c["data_key"].get<std::string>();
        request.urlData = c["url_data"].get<std::string>();
        EXPECT_EQ(request.decodeUrlData(), c["result"].get<bool>());
        if (c["pin_hash_hex"].is_null()) {
            EXPECT_TRUE(request.cachedPinHash.empty());
            EXPECT_TRUE(request.peerData.pinHash.empty());
            continue;
        }
        std::vector<uint8_t> pinHash = FromHex(c["pin_hash_hex"].get<std::string>());
        EXPECT_EQ(request.cachedPinHash, pinHash);
        EXPECT_EQ(request.peerData.pinHash, pinHash);
        CRelayConnector::CPeerData check;
        check.publicKey = request.peerData.publicKey;
        EXPECT_EQ(request.peerData.secured, check.createKeyHash(pinHash));
        // No network name yet: a server-link login stays kind 2 until the data response names it.
        EXPECT_EQ(request.kind, CRelayConnector::kLoginServerLink);
    }
}

TEST(RelayConnectorUrlData, IsMadeOnceOnlyWhenAllowedAndOpensWithItsKey) {
    Request request;
    request.peerData.pinHash = FirstPinHash();
    request.dataKey = "Q7vK2mXp9LwT4sHd";
    EXPECT_FALSE(request.createUrlData());  // not a node that may create link data
    request.mayCreateUrlData = true;
    request.dataKey.clear();
    EXPECT_FALSE(request.createUrlData());
    EXPECT_TRUE(request.urlData.empty());

    request.dataKey = "Q7vK2mXp9LwT4sHd";
    ASSERT_TRUE(request.createUrlData());
    std::string first = request.urlData;
    EXPECT_EQ(first.size(), 107u);
    ASSERT_TRUE(request.createUrlData());
    EXPECT_EQ(request.urlData, first);

    Request opener;
    opener.urlData = first;
    opener.dataKey = request.dataKey;
    ASSERT_TRUE(opener.decodeUrlData());
    EXPECT_EQ(opener.cachedPinHash, FirstPinHash());
    opener.dataKey = "n3RbZ8cYqE1uJ6fA";
    ASSERT_TRUE(opener.decodeUrlData());  // a wrong key is not detected here
    EXPECT_NE(opener.cachedPinHash, FirstPinHash());
    EXPECT_EQ(opener.cachedPinHash.size(), 64u);
}

TEST(RelayConnectorSetSalt, MakesThePinHashOnceAndMovesToKindOne) {
    auto c = Load("argon2d_pinhash.json")["cases"][0];
    Request request;
    request.networkName = "net";
    request.peerData.publicKey = "S1MJxoFjChSr46WW60OE4CFR9Zu26rSOhq4WAcF84iE=";
    request.peerData.password = c["password"].get<std::string>();
    std::string salt = c["salt_pin"].get<std::string>();
    request.setSalt(salt);
    EXPECT_EQ(request.peerData.pinHash, FirstPinHash());
    EXPECT_EQ(request.cachedPinHash, FirstPinHash());
    EXPECT_EQ(request.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(request.peerData.secured,
              Load("sha512_keyhash.json")["key_hash"][0]["secured"].get<std::string>());

    // A held pin hash is kept, whatever salt comes.
    std::string otherSalt = "F4oc8CxqlMT5qTGNM81BJg";
    request.setSalt(otherSalt);
    EXPECT_EQ(request.peerData.pinHash, FirstPinHash());
}

TEST(RelayConnectorSetSalt, KeepsTheLoginStateWhenTheHashIsRefused) {
    Request request;
    request.networkName = "net";
    request.peerData.publicKey = "S1MJxoFjChSr46WW60OE4CFR9Zu26rSOhq4WAcF84iE=";
    request.peerData.password = "secret";
    std::string shortSalt = "0JT3fC1BgQ";
    request.setSalt(shortSalt);
    EXPECT_TRUE(request.peerData.pinHash.empty());
    EXPECT_TRUE(request.cachedPinHash.empty());
    EXPECT_EQ(request.kind, CRelayConnector::kLoginPassword);
    // "secured" then covers the public key alone.
    EXPECT_EQ(request.peerData.secured,
              Load("sha512_keyhash.json")["key_hash"][3]["secured"].get<std::string>());
}

TEST(RelayConnectorSetSalt, WithAHeldPinHashCopiesItAndNeedsANetworkNameForKindOne) {
    Request request;
    request.kind = CRelayConnector::kLoginServerLink;
    request.peerData.pinHash = FirstPinHash();
    std::string salt = "cT83NeXy0misvSsVk6ZvUg";
    request.setSalt(salt);
    EXPECT_EQ(request.cachedPinHash, FirstPinHash());
    EXPECT_EQ(request.kind, CRelayConnector::kLoginServerLink);
    request.networkName = "net";
    request.setSalt(salt);
    EXPECT_EQ(request.kind, CRelayConnector::kLoginPinHash);
}

TEST(RelayConnectorNames, VerifyNameAcceptsTheNameSetOnly) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"", true},          {"My Server-1", true}, {"a.b_c~d!e+f,g*h:i@j", true},
        {"x/y", false},      {"tab\t", false},      {std::string("nul\0", 4), false},
        {"\xc3\xbc", false}, {"50%", false},        {"quote\"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CRelayConnector::verifyName(c.name), c.ok) << c.name;
}
