#include "lib/Base64.h"

#include <gtest/gtest.h>

#include "Vectors.h"
#include "brenx_backend.h"

using namespace backend_test;

namespace {

// Calls the exported encoder with the capacity its caller uses (len * 4 / 3 + 4).
std::string encodeViaLibrary(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data.size() * 4 / 3 + 4);
    uint64_t n = Brenx_Base64Encode(data.data(), data.size(), out.data(), out.size());
    return std::string(out.begin(), out.begin() + long(n));
}

std::optional<std::vector<uint8_t>> decodeViaLibrary(const std::string& text) {
    std::vector<uint8_t> out(text.size() + 1);
    uint64_t n = Brenx_Base64Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    out.data(), out.size());
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
}

TEST(BackendBase64, EncodesKnownAnswers) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["encode"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto input = fromHex(c["input_hex"]);
        EXPECT_EQ(encodeViaLibrary(input), c["text"].get<std::string>());
    }
}

// The ids the peer records carry are the texts of their 4 little-endian bytes.
TEST(BackendBase64, EncodesFourByteIds) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["four_byte_ids"]) {
        auto bytes = fromHex(c["bytes_hex"]);
        EXPECT_EQ(encodeViaLibrary(bytes), c["text"].get<std::string>()) << c["value"];
        EXPECT_EQ(decodeViaLibrary(c["text"]).value(), bytes) << c["value"];
    }
}

TEST(BackendBase64, DecodesKnownAnswers) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["decode_valid"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto decoded = decodeViaLibrary(c["text"]);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, fromHex(c["output_hex"]));
    }
}

TEST(BackendBase64, RefusesEveryInvalidTextWhole) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["decode_invalid"]) {
        std::string text = c["text"];
        SCOPED_TRACE(c["reason"].get<std::string>());
        EXPECT_FALSE(decodeViaLibrary(text).has_value());
        std::vector<uint8_t> internal{1, 2, 3};
        EXPECT_FALSE(backend_lib::decodeBase64Url(reinterpret_cast<const uint8_t*>(text.data()),
                                                  text.size(), internal));
        EXPECT_TRUE(internal.empty());
    }
}

TEST(BackendBase64, CopiesAtMostTheCapacity) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["library_capacity"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        uint64_t capacity = c["capacity"];
        std::vector<uint8_t> out(capacity + 8, 0xEE);  // guard bytes behind the capacity
        std::vector<uint8_t> expected;
        uint64_t n;
        if (c["function"] == "Brenx_Base64Encode") {
            auto input = fromHex(c["input_hex"]);
            n = Brenx_Base64Encode(input.data(), input.size(), out.data(), capacity);
            expected = bytesOf(c["output"]);
        } else {
            std::string text = c["text"];
            n = Brenx_Base64Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                   out.data(), capacity);
            expected = fromHex(c["output_hex"]);
        }
        EXPECT_EQ(n, c["result"].get<uint64_t>());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(n)), expected);
        for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

TEST(BackendBase64, StandardPaddedFormForTheAuthorizationHeader) {
    const auto vectors = loadVectors("base64url.json");
    for (const auto& c : vectors["standard_padded_encode"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        auto input = fromHex(c["input_hex"]);
        EXPECT_EQ(backend_lib::encodeBase64Standard(input.data(), input.size()),
                  c["text"].get<std::string>());
    }
}

TEST(BackendBase64, EveryByteValueSurvivesARoundTrip) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
    for (size_t len : {1u, 2u, 3u, 64u, 80u, 255u, 256u}) {
        std::vector<uint8_t> data(all.begin(), all.begin() + long(len));
        auto decoded = decodeViaLibrary(encodeViaLibrary(data));
        ASSERT_TRUE(decoded.has_value()) << len;
        EXPECT_EQ(*decoded, data) << len;
    }
}

}  // namespace
