// The client side of the login. It follows the SRP-6a formulas with this protocol's own
// choices: u = H(A | B) on minimal bytes (no padding), K = S itself (not hashed) and
// M1 = H(A | B | K).
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/Base64.h"
#include "lib/BigNum.h"
#include "lib/Sha512.h"
#include "lib/SrpGroup.h"
#include "lib/SrpSteps.h"

namespace backend_lib {
namespace {

constexpr uint8_t kColon = ':';

// g^e mod N for a secret exponent e.
BigNum powerOfG(const BIGNUM* e, BN_CTX* ctx) {
    const SrpGroup& group = srpGroup();
    BigNum r = newBigNum();
    require(BN_mod_exp_mont_consttime(r.get(), group.g, e, group.N, ctx, group.montN));
    return r;
}

template <size_t N>
void putText(const std::string& text, uint8_t (&field)[N], uint64_t& len) {
    // Every number here is below N or is a digest, so its text always fits the field.
    if (text.size() > N) std::abort();
    std::memcpy(field, text.data(), text.size());
    len = text.size();
}

// x = H(s | H(I | ":" | P)).
BigNum passwordExponent(const SrpClientStep2Input& input) {
    Digest512 inner = sha512(
        {{input.user, input.user_len}, {&kColon, 1}, {input.password, sizeof input.password}});
    Digest512 x = sha512({{input.salt, sizeof input.salt}, inner});
    return bigNumFromBytes(x.data(), x.size());
}

// S = ((B - k·v) mod N)^(a + u·x) mod N, the shared secret of the client.
BigNum clientSecret(const BIGNUM* B, const BIGNUM* v, const BIGNUM* a, const BIGNUM* u,
                    const BIGNUM* x, BN_CTX* ctx) {
    const SrpGroup& group = srpGroup();
    BigNum kv = newBigNum(), base = newBigNum(), ux = newBigNum(), exponent = newBigNum();
    require(BN_mod_mul(kv.get(), group.k, v, group.N, ctx));
    require(BN_mod_sub(base.get(), B, kv.get(), group.N, ctx));
    require(BN_mul(ux.get(), u, x, ctx));
    require(BN_add(exponent.get(), a, ux.get()));
    BigNum S = newBigNum();
    require(
        BN_mod_exp_mont_consttime(S.get(), base.get(), exponent.get(), group.N, ctx, group.montN));
    return S;
}

void addClientProof(const SrpClientStep2Input& input, const BIGNUM* B, const BIGNUM* v,
                    const BIGNUM* x, BN_CTX* ctx, SrpClientStep2Result& result) {
    BigNum a = bigNumFromBytes(input.step1.a, sizeof input.step1.a);
    std::vector<uint8_t> aPub = minimalBytes(powerOfG(a.get(), ctx).get());
    std::vector<uint8_t> bPub = minimalBytes(B);
    Digest512 uDigest = sha512({aPub, bPub});
    BigNum u = bigNumFromBytes(uDigest.data(), uDigest.size());
    std::vector<uint8_t> K = minimalBytes(clientSecret(B, v, a.get(), u.get(), x, ctx).get());
    Digest512 m1 = sha512({aPub, bPub, K});
    // M2 = H(A | M1 | K) would only check a server proof, which this protocol never sends.
    putText(encodeBase64Url(m1.data(), m1.size()), result.client_proof, result.client_proof_len);
    result.has_client_proof = 1;
}

}  // namespace

SrpClientStep1Result srpClientStep1(const uint8_t a[BRENX_SRP_SECRET_SIZE]) {
    SrpClientStep1Result result{};
    std::memcpy(result.a, a, sizeof result.a);
    BigNumContext ctx = newBigNumContext();
    BigNum secret = bigNumFromBytes(a, BRENX_SRP_SECRET_SIZE);
    std::vector<uint8_t> A = minimalBytes(powerOfG(secret.get(), ctx.get()).get());
    putText(encodeBase64Url(A.data(), A.size()), result.a_pub, result.a_pub_len);
    return result;
}

SrpClientStep2Result srpClientStep2(const SrpClientStep2Input& input) {
    // A record that claims more than its field holds is a broken caller, not bad input.
    if (input.user_len > sizeof input.user || input.b_pub_len > sizeof input.b_pub) std::abort();
    SrpClientStep2Result result{};
    result.input = input;

    BigNumContext ctx = newBigNumContext();
    BigNum x = passwordExponent(input);
    BigNum v = powerOfG(x.get(), ctx.get());
    std::vector<uint8_t> vBytes = minimalBytes(v.get());
    putText(encodeBase64Url(vBytes.data(), vBytes.size()), result.verifier, result.verifier_len);
    if (input.has_b_pub == 0) return result;

    std::vector<uint8_t> bBytes;
    if (!decodeBase64Url(input.b_pub, input.b_pub_len, bBytes)) return result;
    BigNum B = bigNumFromBytes(bBytes.data(), bBytes.size());
    BigNum reduced = newBigNum();
    require(BN_nnmod(reduced.get(), B.get(), srpGroup().N, ctx.get()));
    if (BN_is_zero(reduced.get())) return result;

    addClientProof(input, B.get(), v.get(), x.get(), ctx.get(), result);
    return result;
}

}  // namespace backend_lib
