// Log text made printable: every known answer below is written by hand from the UTF-8
// definition (RFC 3629, section 4: the byte ranges of well-formed sequences), not taken from
// the code under test.

#include "PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EveryLineStaysOneLineOfWellFormedText) {
    struct Case {
        const char* what;
        std::string text;
        std::string printed;
    } cases[] = {
        // Plain text and the tab stay.
        {"ASCII", "host.example.org:443", "host.example.org:443"},
        {"space and tab", "a b\tc", "a b\tc"},
        {"backslash", "a\\b", "a\\b"},
        // C0 controls and DEL.
        {"newline", "name\nnext", "name\\x0Anext"},
        {"carriage return", "a\rb", "a\\x0Db"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"vertical tab, unit separator", "\x0B\x1F", "\\x0B\\x1F"},
        {"escape sequence", "\x1B[2J", "\\x1B[2J"},
        {"OSC with BEL", "\x1B]0;pwned\x07", "\\x1B]0;pwned\\x07"},
        {"DEL", "a\x7F", "a\\x7F"},
        {"forged line", "x\n2026-01-01 00:00:00.0000 [M] FORGED",
         "x\\x0A2026-01-01 00:00:00.0000 [M] FORGED"},
        // Well-formed sequences of each length, at the edges of their ranges.
        {"U+00A0, first after C1", "\xC2\xA0", "\xC2\xA0"},
        {"U+00E9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"U+07FF", "\xDF\xBF", "\xDF\xBF"},
        {"U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"U+20AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"U+D7FF, below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"U+E000, above the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {"U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"U+1F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        // C1 controls as UTF-8: each byte written.
        {"U+0080", "\xC2\x80", "\\xC2\\x80"},
        {"U+0085 NEL", "a\xC2\x85z", "a\\xC2\\x85z"},
        {"U+009B CSI", "\xC2\x9B[31m", "\\xC2\\x9B[31m"},
        {"U+009F", "\xC2\x9F", "\\xC2\\x9F"},
        // Bytes that never stand in UTF-8.
        {"stray continuation", "\x80z\xBF", "\\x80z\\xBF"},
        {"C0 and C1 leads", "\xC0\xAF\xC1\xBF", "\\xC0\\xAF\\xC1\\xBF"},
        {"F5..FF", "\xF5\x80\x80\x80\xFE\xFF", "\\xF5\\x80\\x80\\x80\\xFE\\xFF"},
        {"raw C1 byte (Latin-1)", "\x9B[2J", "\\x9B[2J"},
        // Overlong forms, surrogates, beyond U+10FFFF.
        {"overlong NUL", "\xC0\x80", "\\xC0\\x80"},
        {"overlong slash, three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"overlong U+07FF, three bytes", "\xE0\x9F\xBF", "\\xE0\\x9F\\xBF"},
        {"overlong slash, four bytes", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
        {"overlong U+FFFF, four bytes", "\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},
        {"U+D800", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"U+DFFF", "\xED\xBF\xBF", "\\xED\\xBF\\xBF"},
        {"U+110000", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        // Sequences cut short, at the end of the line and before other text.
        {"lead at the end", "a\xC3", "a\\xC3"},
        {"two of three at the end", "a\xE2\x82", "a\\xE2\\x82"},
        {"three of four at the end", "\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
        {"cut before ASCII", "\xE2\x82z", "\\xE2\\x82z"},
        {"cut before a whole sequence", "\xE2\xE2\x82\xAC", "\\xE2\xE2\x82\xAC"},
        {"cut by a newline", "\xE2\n\x82", "\\xE2\\x0A\\x82"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PrintableLine(c.text), c.printed);
    }
}

}  // namespace
