#include "lib/Utf8.h"

namespace backend_lib {
namespace {

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that starts at text[i], or 0 when it is not valid.
size_t sequenceLength(const uint8_t* text, size_t len, size_t i) {
    uint8_t lead = text[i];
    if (lead < 0x80) return 1;
    size_t count;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + count > len || text[i + 1] < low || text[i + 1] > high) return 0;
    for (size_t k = 2; k < count; ++k)
        if (!isContinuation(text[i + k])) return 0;
    return count;
}

}  // namespace

bool isValidUtf8(const uint8_t* text, size_t len) {
    for (size_t i = 0; i < len;) {
        size_t n = sequenceLength(text, len, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace backend_lib
