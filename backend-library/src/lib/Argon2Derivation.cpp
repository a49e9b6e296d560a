#include "lib/Argon2Derivation.h"

#include <argon2.h>

#include <limits>

namespace backend_lib {

std::optional<std::array<uint8_t, 64>> deriveArgon2d(const uint8_t* password, size_t passwordLen,
                                                     const uint8_t* salt, size_t saltLen) {
    constexpr size_t kMaxLen = std::numeric_limits<uint32_t>::max();
    if (saltLen < kArgon2MinSaltLen || saltLen > kMaxLen || passwordLen > kMaxLen)
        return std::nullopt;
    // libargon2 wants a non-null pointer even for an empty password.
    static const uint8_t kEmpty = 0;
    std::array<uint8_t, 64> hash{};
    int rc = argon2d_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes,
                              passwordLen ? password : &kEmpty, passwordLen, salt, saltLen,
                              hash.data(), hash.size());
    if (rc != ARGON2_OK) return std::nullopt;
    return hash;
}

}  // namespace backend_lib
