#include "ChaChaPoly.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace brenx::wg {
namespace {

const EVP_CIPHER* Cipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) std::abort();
    return cipher;
}

bool AddAd(EVP_CIPHER_CTX* ctx, Bytes ad) {
    int written = 0;
    return ad.empty() ||
           EVP_CipherUpdate(ctx, nullptr, &written, ad.data(), static_cast<int>(ad.size())) == 1;
}

bool Crypt(EVP_CIPHER_CTX* ctx, const uint8_t* in, std::size_t size, uint8_t* out) {
    int written = 0;
    if (size == 0) return true;
    if (size > INT_MAX) return false;
    return EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1;
}

uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
}

}  // namespace

Nonce CounterNonce(uint64_t counter) {
    Nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

ChaChaPoly::ChaChaPoly() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) std::abort();
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaChaPoly::SetKey(const Key& key) {
    keyed_ = EVP_CipherInit_ex(ctx_, Cipher(), nullptr, key.data(), nullptr, 1) == 1;
    return keyed_;
}

bool ChaChaPoly::Seal(const Nonce& nonce, const uint8_t* plain, std::size_t size, Bytes ad,
                      uint8_t* out, std::size_t padding) {
    static const uint8_t kZeros[kTagSize] = {};
    if (padding > sizeof kZeros) return false;
    int written = 0;
    std::size_t total = size + padding;
    return keyed_ && EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
           AddAd(ctx_, ad) && Crypt(ctx_, plain, size, out) &&
           Crypt(ctx_, kZeros, padding, out + size) &&
           EVP_CipherFinal_ex(ctx_, out + total, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + total) == 1;
}

bool ChaChaPoly::Open(const Nonce& nonce, const uint8_t* sealed, std::size_t sealed_size, Bytes ad,
                      uint8_t* out) {
    if (!keyed_ || sealed_size < kTagSize) return false;
    std::size_t size = sealed_size - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, sealed + size, kTagSize);  // out may overlap the tag's bytes
    int written = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
              AddAd(ctx_, ad) && Crypt(ctx_, sealed, size, out) &&
              EVP_CipherFinal_ex(ctx_, out + size, &written) == 1;
    // The cipher writes the plaintext before the tag is checked: a refused message must not
    // leave it in the caller's buffer.
    if (!ok) Wipe(out, size);
    return ok;
}

bool AeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
    ChaChaPoly aead;
    return aead.SetKey(key) &&
           aead.Seal(CounterNonce(counter), plain.data(), plain.size(), ad, out);
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
    ChaChaPoly aead;
    return aead.SetKey(key) &&
           aead.Open(CounterNonce(counter), sealed.data(), sealed.size(), ad, out);
}

Key HChaCha20(const Key& key, const uint8_t nonce[16]) {
    uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce + 4 * i);
    for (int round = 0; round < 10; ++round) {
        QuarterRound(x, 0, 4, 8, 12), QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14), QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15), QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13), QuarterRound(x, 3, 4, 9, 14);
    }
    Key subkey{};
    for (int i = 0; i < 4; ++i) Store32(subkey.data() + 4 * i, x[i]);
    for (int i = 0; i < 4; ++i) Store32(subkey.data() + 16 + 4 * i, x[12 + i]);
    Wipe(x, sizeof x);
    return subkey;
}

namespace {

Nonce TailNonce(const uint8_t nonce[kExtendedNonceSize]) {
    Nonce out{};
    std::memcpy(out.data() + 4, nonce + 16, 8);
    return out;
}

}  // namespace

bool XAeadSeal(const Key& key, const uint8_t nonce[kExtendedNonceSize], Bytes plain, Bytes ad,
               uint8_t* out) {
    Key subkey = HChaCha20(key, nonce);
    ChaChaPoly aead;
    bool ok =
        aead.SetKey(subkey) && aead.Seal(TailNonce(nonce), plain.data(), plain.size(), ad, out);
    Wipe(subkey);
    return ok;
}

bool XAeadOpen(const Key& key, const uint8_t nonce[kExtendedNonceSize], Bytes sealed, Bytes ad,
               uint8_t* out) {
    Key subkey = HChaCha20(key, nonce);
    ChaChaPoly aead;
    bool ok =
        aead.SetKey(subkey) && aead.Open(TailNonce(nonce), sealed.data(), sealed.size(), ad, out);
    Wipe(subkey);
    return ok;
}

}  // namespace brenx::wg
