// The Argon2d derivation behind the pin hash and the URL-data key: version 0x13, 32 MiB,
// 2 passes, 1 lane, 64 bytes, no secret and no associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace backend_lib {

constexpr uint32_t kArgon2Passes = 2;
constexpr uint32_t kArgon2MemoryKiB = 32768;
constexpr uint32_t kArgon2Lanes = 1;
constexpr size_t kArgon2MinSaltLen = 8;

// Empty when the inputs are refused (a salt under 8 bytes).
std::optional<std::array<uint8_t, 64>> deriveArgon2d(const uint8_t* password, size_t passwordLen,
                                                     const uint8_t* salt, size_t saltLen);

}  // namespace backend_lib
