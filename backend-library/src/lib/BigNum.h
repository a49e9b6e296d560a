// Owning wrappers for OpenSSL big numbers and the conversions the SRP steps need. Failures of
// the arithmetic itself (out of memory) end the process: a login value must never come out
// half-computed.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace backend_lib {

struct BigNumFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BigNumContextFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BigNum = std::unique_ptr<BIGNUM, BigNumFree>;
using BigNumContext = std::unique_ptr<BN_CTX, BigNumContextFree>;

BigNum newBigNum();
BigNumContext newBigNumContext();
BigNum bigNumFromBytes(const uint8_t* data, size_t len);

// Minimal big-endian bytes: no leading zero bytes, empty for zero.
std::vector<uint8_t> minimalBytes(const BIGNUM* bn);

// Ends the process unless an OpenSSL call succeeded.
void require(int rc);

}  // namespace backend_lib
