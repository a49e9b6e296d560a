// Known answers for the engine's primitives, typed from the published documents named at each
// table, plus HMAC-BLAKE2s and keyed BLAKE2s against Python's hashlib as a second
// implementation.
#include "CryptoPrimitives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ChaChaPoly.h"
#include "wireguard-engine/WgTestSupport.h"

namespace brenx::wg {
namespace {

using testing::Hex;
using testing::ToHex;

Key KeyOf(const std::string& hex) {
    Key key{};
    auto bytes = Hex(hex);
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

// The RFC 8439 section 2.8.2 plaintext, also used by the XChaCha20 draft's appendix A.3.1.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct X25519Case {
    const char* source;
    const char* scalar;
    const char* point;
    const char* result;
};

TEST(CryptoPrimitives, X25519MatchesRfc7748) {
    const X25519Case cases[] = {
        {"RFC 7748 5.2 first vector",
         "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"RFC 7748 6.1 Alice with Bob's public key",
         "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"RFC 7748 6.1 Bob with Alice's public key",
         "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        Key shared{};
        ASSERT_TRUE(X25519(shared, KeyOf(c.scalar), KeyOf(c.point))) << c.source;
        EXPECT_EQ(ToHex(shared.data(), shared.size()), c.result) << c.source;
    }
    // RFC 7748 6.1: the public keys of Alice and Bob.
    Key alice =
        X25519PublicKey(KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    EXPECT_EQ(ToHex(alice.data(), alice.size()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Key bob =
        X25519PublicKey(KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(ToHex(bob.data(), bob.size()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(CryptoPrimitives, X25519RefusesLowOrderPoints) {
    Key own = GeneratePrivateKey();
    // The points of order 1, 2 (as 0 and 1) and one of order 8 (its u-coordinate is public
    // knowledge, listed with the other small-order points in the Curve25519 literature).
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        Key shared{};
        EXPECT_FALSE(X25519(shared, own, KeyOf(point))) << point;
    }
}

TEST(CryptoPrimitives, GeneratedPrivateKeysAreClampedAndDistinct) {
    Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
    EXPECT_NE(a, b);
    for (const Key& k : {a, b}) {
        EXPECT_EQ(k[0] & 7, 0);
        EXPECT_EQ(k[31] & 0xC0, 0x40);
    }
}

TEST(CryptoPrimitives, Blake2sMatchesRfc7693) {
    // RFC 7693 appendix B: BLAKE2s-256("abc"), also split over two parts.
    const char* expected = "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982";
    const uint8_t abc[] = {'a', 'b', 'c'};
    Hash whole = Blake2s({Bytes(abc, 3)});
    Hash split = Blake2s({Bytes(abc, 1), Bytes(abc + 1, 2)});
    EXPECT_EQ(ToHex(whole.data(), whole.size()), expected);
    EXPECT_EQ(ToHex(split.data(), split.size()), expected);
}

std::string Python(const std::string& script) {
    std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(CryptoPrimitives, MacsMatchPythonHashlib) {
    struct Case {
        std::string key_hex, data_hex;
    };
    const Case cases[] = {{"", ""},
                          {"000102030405060708090a0b0c0d0e0f", "616263"},
                          {std::string(64, 'a'), std::string(300, '5')},
                          {std::string(130, '7'), "00"}};  // longer than a block: hashed first
    for (const auto& c : cases) {
        auto key = Hex(c.key_hex), data = Hex(c.data_hex);
        Hash hmac = HmacBlake2s(key, data);
        EXPECT_EQ(ToHex(hmac.data(), hmac.size()),
                  Python("import hmac,hashlib;print(hmac.new(bytes.fromhex('" + c.key_hex +
                         "'),bytes.fromhex('" + c.data_hex + "'),hashlib.blake2s).hexdigest())"))
            << c.key_hex;
        // Keyed BLAKE2s takes 1 to 32 key bytes (the engine's keys are 16 or 32).
        if (key.empty() || key.size() > 32) continue;
        Mac mac = KeyedBlake2s(key, data);
        EXPECT_EQ(ToHex(mac.data(), mac.size()),
                  Python("import hashlib;print(hashlib.blake2s(bytes.fromhex('" + c.data_hex +
                         "'),digest_size=16,key=bytes.fromhex('" + c.key_hex + "')).hexdigest())"))
            << c.key_hex;
    }
}

TEST(CryptoPrimitives, ChaChaPolyMatchesRfc8439) {
    // RFC 8439 section 2.8.2.
    Key key = KeyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Nonce nonce{};
    auto nonce_bytes = Hex("070000004041424344454647");
    std::memcpy(nonce.data(), nonce_bytes.data(), nonce.size());
    auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
        "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558"
        "5808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    ChaChaPoly aead;
    ASSERT_TRUE(aead.SetKey(key));
    std::vector<uint8_t> sealed(kSunscreen.size() + kTagSize);
    // Twice on the same context: reusing it must not carry state between messages.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(aead.Seal(nonce, reinterpret_cast<const uint8_t*>(kSunscreen.data()),
                              kSunscreen.size(), ad, sealed.data()));
        EXPECT_EQ(ToHex(sealed.data(), sealed.size()), expected);
    }
    std::vector<uint8_t> opened(kSunscreen.size());
    ASSERT_TRUE(aead.Open(nonce, sealed.data(), sealed.size(), ad, opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
    for (std::size_t at : {std::size_t{0}, kSunscreen.size() - 1, sealed.size() - 1}) {
        auto tampered = sealed;
        tampered[at] ^= 0x01;
        EXPECT_FALSE(aead.Open(nonce, tampered.data(), tampered.size(), ad, opened.data())) << at;
    }
    auto other_ad = ad;
    other_ad[0] ^= 1;
    EXPECT_FALSE(aead.Open(nonce, sealed.data(), sealed.size(), other_ad, opened.data()));
}

TEST(CryptoPrimitives, HChaCha20MatchesXChaChaDraft) {
    // draft-irtf-cfrg-xchacha-03 section 2.2.1.
    Key key = KeyOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto nonce = Hex("000000090000004a0000000031415927");
    Key subkey = HChaCha20(key, nonce.data());
    EXPECT_EQ(ToHex(subkey.data(), subkey.size()),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(CryptoPrimitives, XChaChaPolyMatchesXChaChaDraft) {
    // draft-irtf-cfrg-xchacha-03 appendix A.3.1.
    Key key = KeyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
        "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
        "383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    Bytes plain(reinterpret_cast<const uint8_t*>(kSunscreen.data()), kSunscreen.size());
    std::vector<uint8_t> sealed(plain.size() + kTagSize);
    ASSERT_TRUE(XAeadSeal(key, nonce.data(), plain, ad, sealed.data()));
    EXPECT_EQ(ToHex(sealed.data(), sealed.size()), expected);
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE(XAeadOpen(key, nonce.data(), sealed, ad, opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
    sealed[5] ^= 0x80;
    EXPECT_FALSE(XAeadOpen(key, nonce.data(), sealed, ad, opened.data()));
}

}  // namespace
}  // namespace brenx::wg
