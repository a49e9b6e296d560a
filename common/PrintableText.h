#pragma once

#include <string>
#include <string_view>

// Log lines carry names that come from outside: host names from DNS answers, peer names from
// the backend, server names, error texts of other programs. Written as they are, a newline in
// one would start a line that looks like our own, and an escape sequence would steer the
// terminal. Every line therefore goes out as one line of plain text: control bytes (C0 but the
// tab, DEL, and the C1 range U+0080..U+009F as UTF-8) and every byte that is not part of a
// well-formed UTF-8 sequence are written as \xNN (two upper-case hex digits); well-formed UTF-8
// stays as it is, so that names in other scripts remain readable.
std::string PrintableLine(std::string_view text);
