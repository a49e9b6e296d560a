// SHA-512 over one buffer or over a concatenation of pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace backend_lib {

using Digest512 = std::array<uint8_t, 64>;

Digest512 sha512(std::initializer_list<std::span<const uint8_t>> pieces);

}  // namespace backend_lib
