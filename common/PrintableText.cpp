#include "PrintableText.h"

#include <cstdint>

namespace {

constexpr unsigned char kTab = 0x09, kDelete = 0x7F;

void AppendEscaped(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are none
// (a stray continuation byte, a lead byte that no sequence may have, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short). The table of well-formed
// sequences is the one of the UTF-8 definition: the second byte's range depends on the lead.
size_t WellFormedLength(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) return 1;
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong three-byte forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (InRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong four-byte forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;  // 80..C1 and F5..FF never lead a sequence
    }
    if (text.size() - at < length) return 0;
    if (!InRange(byte(1), low, high)) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!InRange(byte(i), 0x80, 0xBF)) return 0;
    return length;
}

// U+0080..U+009F, the C1 controls: C2 80..C2 9F.
bool IsC1Control(std::string_view text, size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xC2 &&
           InRange(static_cast<unsigned char>(text[at + 1]), 0x80, 0x9F);
}

}  // namespace

std::string PrintableLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        auto byte = static_cast<unsigned char>(text[at]);
        size_t length = WellFormedLength(text, at);
        bool control = (byte < 0x20 && byte != kTab) || byte == kDelete ||
                       (length == 2 && IsC1Control(text, at));
        if (length == 0 || control) {
            // Each byte on its own: the next one may begin a well-formed sequence.
            size_t count = length == 0 ? 1 : length;
            for (size_t i = 0; i < count; ++i)
                AppendEscaped(out, static_cast<unsigned char>(text[at + i]));
            at += count;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}
