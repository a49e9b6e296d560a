#include "lib/Base64.h"

#include <array>

namespace backend_lib {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeUrlDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kUrlAlphabet[i])] = int8_t(i);
    return table;
}
constexpr auto kUrlDecode = makeUrlDecodeTable();

// Writes whole 3-byte groups and then the 1 or 2 trailing bytes as 2 or 3 characters.
std::string encode(const uint8_t* data, size_t len, const char* alphabet, bool pad) {
    std::string text;
    text.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 63];
    }
    size_t rest = len - i;
    if (rest == 0) return text;
    uint32_t group = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    if (rest == 2) text += alphabet[(group >> 6) & 63];
    if (pad) text.append(3 - rest, '=');
    return text;
}

}  // namespace

std::string encodeBase64Url(const uint8_t* data, size_t len) {
    return encode(data, len, kUrlAlphabet, false);
}

std::string encodeBase64Standard(const uint8_t* data, size_t len) {
    return encode(data, len, kStandardAlphabet, true);
}

bool decodeBase64Url(const uint8_t* text, size_t len, std::vector<uint8_t>& out) {
    out.clear();
    if (len % 4 == 1) return false;
    out.reserve(len / 4 * 3 + 2);
    uint32_t bits = 0;
    int bitCount = 0;
    for (size_t i = 0; i < len; ++i) {
        int8_t value = kUrlDecode[text[i]];
        if (value == kInvalid) {
            out.clear();
            return false;
        }
        bits = (bits << 6) | uint32_t(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(uint8_t(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    // What is left over carries no data and must be zero, so every text has one reading.
    if (bits != 0) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace backend_lib
