// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>

namespace backend_lib {

bool isValidUtf8(const uint8_t* text, size_t len);

}  // namespace backend_lib
