#include "lib/UrlDataCipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Vectors.h"
#include "brenx_backend.h"

using namespace backend_test;

namespace {

UrlDataBlock makeBlock(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& payload) {
    UrlDataBlock block{};
    fillField(block.salt, salt);
    fillField(block.payload, payload);
    return block;
}

std::vector<uint8_t> blockBytes(const UrlDataBlock& block) {
    std::vector<uint8_t> bytes = fieldBytes(block.salt);
    auto payload = fieldBytes(block.payload);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::optional<std::vector<uint8_t>> decodeText(const std::string& text) {
    std::vector<uint8_t> out(text.size());
    uint64_t n = Brenx_Base64Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    out.data(), out.size());
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
}

TEST(BackendUrlDataCipher, ChaCha20BlocksMatchKnownAnswers) {
    const auto vectors = loadVectors("urldata.json");
    for (const auto& c : vectors["chacha20_block"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto key = fromHex(c["key_hex"]);
        auto nonce = fromHex(c["nonce_hex"]);
        uint8_t out[64];
        backend_lib::chacha20Block(key.data(), nonce.data(), c["counter"].get<uint32_t>(), out);
        EXPECT_EQ(fieldBytes(out), fromHex(c["keystream_hex"]));
    }
}

// With a fixed salt the transform gives the published URL data, and applying it again with
// the same key gives the pin hash back.
TEST(BackendUrlDataCipher, FixedSaltGivesTheKnownUrlData) {
    const auto vectors = loadVectors("urldata.json");
    for (const auto& c : vectors["encode"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        std::string key = c["data_key"];
        auto keyBytes = bytesOf(key);
        UrlDataBlock clear = makeBlock(fromHex(c["salt_hex"]), fromHex(c["pin_hash_hex"]));
        UrlDataBlock sealed = Brenx_DecryptUrlData(keyBytes.data(), keyBytes.size(), clear);
        EXPECT_EQ(blockBytes(sealed), decodeText(c["url_data"]).value());
        UrlDataBlock opened = Brenx_DecryptUrlData(keyBytes.data(), keyBytes.size(), sealed);
        EXPECT_EQ(fieldBytes(opened.payload), fromHex(c["decoded_pin_hash_hex"]));
        EXPECT_EQ(fieldBytes(opened.salt), fromHex(c["salt_hex"]));
    }
}

// URL data of other lengths reaches the cipher cut or zero-filled to 80 bytes.
TEST(BackendUrlDataCipher, DecodesCutAndZeroFilledBlocks) {
    const auto vectors = loadVectors("urldata.json");
    for (const auto& c : vectors["decode"]) {
        auto bytes = decodeText(c["url_data"]);
        if (!bytes || !c["result"].get<bool>()) continue;
        SCOPED_TRACE(c["note"].get<std::string>());
        bytes->resize(80, 0);
        UrlDataBlock block{};
        std::memcpy(&block, bytes->data(), 80);
        auto keyBytes = bytesOf(c["data_key"]);
        UrlDataBlock opened = Brenx_DecryptUrlData(keyBytes.data(), keyBytes.size(), block);
        EXPECT_EQ(fieldBytes(opened.payload), fromHex(c["pin_hash_hex"]));
    }
}

TEST(BackendUrlDataCipher, EncryptDrawsAFreshSaltAndDecryptInvertsIt) {
    const std::string key = "Q7vK2mXp9LwT4sHd";
    auto keyBytes = bytesOf(key);
    std::vector<uint8_t> pin(64);
    for (size_t i = 0; i < pin.size(); ++i) pin[i] = uint8_t(i * 7 + 1);
    UrlDataBlock clear = makeBlock(std::vector<uint8_t>(16, 0xAB), pin);

    UrlDataBlock first = Brenx_EncryptUrlData(keyBytes.data(), keyBytes.size(), clear);
    UrlDataBlock second = Brenx_EncryptUrlData(keyBytes.data(), keyBytes.size(), clear);
    EXPECT_NE(fieldBytes(first.salt), fieldBytes(second.salt));
    EXPECT_NE(fieldBytes(first.salt), std::vector<uint8_t>(16, 0xAB));
    EXPECT_NE(fieldBytes(first.payload), fieldBytes(second.payload));
    EXPECT_NE(fieldBytes(first.payload), pin);

    UrlDataBlock opened = Brenx_DecryptUrlData(keyBytes.data(), keyBytes.size(), first);
    EXPECT_EQ(fieldBytes(opened.payload), pin);
    EXPECT_EQ(fieldBytes(opened.salt), fieldBytes(first.salt));

    auto wrongKey = bytesOf("n3RbZ8cYqE1uJ6fA");
    UrlDataBlock wrong = Brenx_DecryptUrlData(wrongKey.data(), wrongKey.size(), first);
    EXPECT_NE(fieldBytes(wrong.payload), pin);
}

}  // namespace
