// SRP-6a over the group of SrpGroup.h with H = SHA-512. Numbers are hashed and encoded as
// their minimal big-endian bytes; the steps that draw a random secret take it as an argument
// here so that their arithmetic stands apart from the random source.
#pragma once

#include <cstdint>

#include "brenx_backend.h"

namespace backend_lib {

SrpClientStep1Result srpClientStep1(const uint8_t a[BRENX_SRP_SECRET_SIZE]);
SrpClientStep2Result srpClientStep2(const SrpClientStep2Input& input);

SrpServerStep1Result srpServerStep1(const SrpServerStep1Input& input,
                                    const uint8_t b[BRENX_SRP_SECRET_SIZE]);
SrpServerStep2Result srpServerStep2(const SrpServerStep2Input& input);

}  // namespace backend_lib
