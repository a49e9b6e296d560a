// Keys as standard padded Base64 text (44 characters for 32 bytes), the form peers exchange.
#pragma once

#include <optional>
#include <string>

#include "CryptoPrimitives.h"

namespace brenx::wg {

std::string KeyToBase64(const Key& key);
// Empty unless text is exactly the padded Base64 of 32 bytes.
std::optional<Key> KeyFromBase64(const char* text);

}  // namespace brenx::wg
