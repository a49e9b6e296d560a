// The SRP group: the 4096-bit prime of RFC 5054 with generator 5, and the multiplier
// k = H(N | PAD(g)). Made once per process on first use and never changed.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <vector>

namespace backend_lib {

struct SrpGroup {
    BIGNUM* N;
    BIGNUM* g;
    BIGNUM* k;
    std::vector<uint8_t> nBytes;  // 512 bytes
    BN_MONT_CTX* montN;
};

const SrpGroup& srpGroup();

constexpr size_t kSrpNumberLen = 512;

}  // namespace backend_lib
