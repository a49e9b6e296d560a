// The server side of the login, for a counterpart of the client steps; nothing in the node
// calls it.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/BigNum.h"
#include "lib/Sha512.h"
#include "lib/SrpGroup.h"
#include "lib/SrpSteps.h"

namespace backend_lib {
namespace {

constexpr char kBadAPub[] = "SRP processing error: illegal_parameter: bad 'a_pub' value";
constexpr char kBadProof[] = "SRP verification error: bad_record_mac: incorrect 'client'  proof";

// B = (k·v mod N + g^b mod N) mod N.
BigNum serverPublic(const BIGNUM* v, const BIGNUM* b, BN_CTX* ctx) {
    const SrpGroup& group = srpGroup();
    BigNum kv = newBigNum(), gb = newBigNum(), B = newBigNum();
    require(BN_mod_mul(kv.get(), group.k, v, group.N, ctx));
    require(BN_mod_exp_mont_consttime(gb.get(), group.g, b, group.N, ctx, group.montN));
    require(BN_mod_add(B.get(), kv.get(), gb.get(), group.N, ctx));
    return B;
}

// S = ((A · (v^u mod N)) mod N)^b mod N.
BigNum serverSecret(const BIGNUM* A, const BIGNUM* v, const BIGNUM* u, const BIGNUM* b,
                    BN_CTX* ctx) {
    const SrpGroup& group = srpGroup();
    BigNum vu = newBigNum(), base = newBigNum(), S = newBigNum();
    require(BN_mod_exp(vu.get(), v, u, group.N, ctx));
    require(BN_mod_mul(base.get(), A, vu.get(), group.N, ctx));
    require(BN_mod_exp_mont_consttime(S.get(), base.get(), b, group.N, ctx, group.montN));
    return S;
}

SrpServerStep2Result failure(const char* text) {
    SrpServerStep2Result result{};
    result.failed = 1;
    std::memcpy(result.data, text, std::min(std::strlen(text), sizeof result.data));
    return result;
}

}  // namespace

SrpServerStep1Result srpServerStep1(const SrpServerStep1Input& input,
                                    const uint8_t b[BRENX_SRP_SECRET_SIZE]) {
    SrpServerStep1Result result{};
    std::memcpy(result.b, b, sizeof result.b);
    BigNumContext ctx = newBigNumContext();
    BigNum v = bigNumFromBytes(input.verifier, sizeof input.verifier);
    BigNum secret = bigNumFromBytes(b, BRENX_SRP_SECRET_SIZE);
    std::vector<uint8_t> B = minimalBytes(serverPublic(v.get(), secret.get(), ctx.get()).get());
    std::memcpy(result.b_pub, B.data(), B.size());
    return result;
}

SrpServerStep2Result srpServerStep2(const SrpServerStep2Input& input) {
    BigNumContext ctx = newBigNumContext();
    BigNum v = bigNumFromBytes(input.verifier, sizeof input.verifier);
    BigNum b = bigNumFromBytes(input.b, sizeof input.b);
    BigNum A = bigNumFromBytes(input.a_pub, sizeof input.a_pub);
    BigNum B = serverPublic(v.get(), b.get(), ctx.get());

    BigNum reducedA = newBigNum();
    require(BN_nnmod(reducedA.get(), A.get(), srpGroup().N, ctx.get()));
    if (BN_is_zero(reducedA.get())) return failure(kBadAPub);

    std::vector<uint8_t> aBytes = minimalBytes(A.get()), bBytes = minimalBytes(B.get());
    Digest512 uDigest = sha512({aBytes, bBytes});
    BigNum u = bigNumFromBytes(uDigest.data(), uDigest.size());
    std::vector<uint8_t> K =
        minimalBytes(serverSecret(A.get(), v.get(), u.get(), b.get(), ctx.get()).get());
    Digest512 expected = sha512({aBytes, bBytes, K});
    if (CRYPTO_memcmp(expected.data(), input.client_proof, expected.size()) != 0)
        return failure(kBadProof);

    Digest512 m2 = sha512({aBytes, expected, K});
    SrpServerStep2Result result{};
    std::memcpy(result.data + kSrpNumberLen, m2.data(), m2.size());
    return result;
}

}  // namespace backend_lib
