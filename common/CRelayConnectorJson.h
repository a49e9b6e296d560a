#pragma once

// JSON helpers shared by the connector's own sources; keeps the heavy JSON header out of
// CRelayConnector.h.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace RelayConnectorJson {

// Nesting beyond this in a backend answer is refused: copying and dumping JSON recurse once per
// level, so a deeply nested answer would overflow the exchange thread's stack. The peer API's own
// answers nest four levels.
constexpr int kMaxAnswerDepth = 128;

// A backend answer parsed; a discarded value when it is not JSON or nests too deeply. Never
// throws a parse error.
nlohmann::json ParseAnswer(const std::vector<char>& body);

// The low `bits` bits of a JSON number or boolean as the backend's integer fields are read: a
// boolean is 0 or 1, an integer keeps its low bits, a floating value is truncated toward zero
// first. False for any other type (and for a floating value that is not finite).
bool LowBits(const nlohmann::json& value, unsigned bits, uint64_t& out);

// Compact text with non-ASCII kept as UTF-8; invalid UTF-8 raises the library's type error.
std::string Dump(const nlohmann::json& value);

}  // namespace RelayConnectorJson
