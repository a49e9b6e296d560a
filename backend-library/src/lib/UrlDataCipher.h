// The cipher that lets a server link carry the pin hash: ChaCha20 keyed by an Argon2d
// derivation of the data key with the block's salt. It is its own inverse for a given salt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brenx_backend.h"

namespace backend_lib {

// One 64-byte ChaCha20 block with a 32-bit counter and 96-bit nonce.
void chacha20Block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                   uint8_t out[64]);

UrlDataBlock transformUrlData(const uint8_t* key, size_t keyLen, const UrlDataBlock& block);

}  // namespace backend_lib
