#include "lib/BigNum.h"

#include <cstdlib>

namespace backend_lib {

void require(int rc) {
    if (rc != 1) std::abort();
}

BigNum newBigNum() {
    BigNum bn(BN_secure_new());
    if (!bn) std::abort();
    return bn;
}

BigNumContext newBigNumContext() {
    BigNumContext ctx(BN_CTX_secure_new());
    if (!ctx) std::abort();
    return ctx;
}

BigNum bigNumFromBytes(const uint8_t* data, size_t len) {
    BigNum bn = newBigNum();
    static const uint8_t kZero = 0;
    if (BN_bin2bn(len ? data : &kZero, int(len), bn.get()) == nullptr) std::abort();
    return bn;
}

std::vector<uint8_t> minimalBytes(const BIGNUM* bn) {
    std::vector<uint8_t> bytes(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    return bytes;
}

}  // namespace backend_lib
