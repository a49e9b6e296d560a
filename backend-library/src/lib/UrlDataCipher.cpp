#include "lib/UrlDataCipher.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/Argon2Derivation.h"

namespace backend_lib {
namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* chacha20Algorithm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;

}  // namespace

void chacha20Block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                   uint8_t out[64]) {
    // OpenSSL takes the counter as the first 4 IV bytes, little-endian, then the nonce.
    uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = uint8_t(counter >> (8 * i));
    std::memcpy(iv + 4, nonce, kNonceLen);
    static const uint8_t kZeros[64] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || chacha20Algorithm() == nullptr ||
        EVP_EncryptInit_ex2(ctx.get(), chacha20Algorithm(), key, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &len, kZeros, sizeof kZeros) != 1 || len != 64)
        std::abort();
}

UrlDataBlock transformUrlData(const uint8_t* key, size_t keyLen, const UrlDataBlock& block) {
    UrlDataBlock result = block;
    // The salt is always 16 bytes, so the derivation cannot refuse it.
    auto derived = deriveArgon2d(key, keyLen, block.salt, sizeof block.salt);
    if (!derived) std::abort();
    uint8_t keystream[64];
    chacha20Block(derived->data(), derived->data() + kKeyLen, 0, keystream);
    for (size_t i = 0; i < sizeof result.payload; ++i) result.payload[i] ^= keystream[i];
    return result;
}

}  // namespace backend_lib
