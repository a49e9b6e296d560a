#include "KeyText.h"

#include <cstring>

namespace brenx::wg {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kTextSize = 44;  // 32 bytes: ten full groups, then two bytes and one '='

int Sextet(char c) {
    const char* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    return at == nullptr ? -1 : static_cast<int>(at - kAlphabet);
}

}  // namespace

std::string KeyToBase64(const Key& key) {
    std::string text;
    text.reserve(kTextSize);
    for (std::size_t i = 0; i < key.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(key[i]) << 16;
        if (i + 1 < key.size()) group |= static_cast<uint32_t>(key[i + 1]) << 8;
        if (i + 2 < key.size()) group |= key[i + 2];
        std::size_t chars = i + 2 < key.size() ? 4 : key.size() - i + 1;
        for (std::size_t c = 0; c < 4; ++c)
            text += c < chars ? kAlphabet[(group >> (18 - 6 * c)) & 63] : '=';
    }
    return text;
}

std::optional<Key> KeyFromBase64(const char* text) {
    if (text == nullptr || std::strlen(text) != kTextSize || text[kTextSize - 1] != '=')
        return std::nullopt;
    Key key{};
    uint32_t bits = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < kTextSize; ++i) {
        int value = Sextet(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            key[out++] = static_cast<uint8_t>(bits >> 16);
            key[out++] = static_cast<uint8_t>(bits >> 8);
            key[out++] = static_cast<uint8_t>(bits);
            bits = 0;
        }
    }
    // 43 characters carry 258 bits: the last three sextets hold two bytes and two spare bits,
    // which must be zero for the text to be canonical.
    if ((bits & 3) != 0) return std::nullopt;
    key[out++] = static_cast<uint8_t>(bits >> 10);
    key[out++] = static_cast<uint8_t>(bits >> 2);
    return key;
}

}  // namespace brenx::wg
