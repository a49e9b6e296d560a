// ChaCha20-Poly1305 with one long-lived OpenSSL context per key, and XChaCha20-Poly1305 for
// cookie replies (HChaCha20 written here, since OpenSSL 3.0 has no extended-nonce variant).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "CryptoPrimitives.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace brenx::wg {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kExtendedNonceSize = 24;

using Nonce = std::array<uint8_t, kNonceSize>;

// The nonce of a message numbered counter: four zero bytes, then the counter little-endian.
Nonce CounterNonce(uint64_t counter);

// Setting the key once and only changing the nonce per message keeps the per-packet cost
// down to the cipher itself.
class ChaChaPoly {
public:
    ChaChaPoly();
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly&) = delete;
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;

    bool SetKey(const Key& key);
    // Seals plain followed by padding zero bytes, writing size + padding + kTagSize bytes to out
    // (which may equal plain). The padding never needs a copy of the plaintext.
    bool Seal(const Nonce& nonce, const uint8_t* plain, std::size_t size, Bytes ad, uint8_t* out,
              std::size_t padding = 0);
    // sealed_size includes the tag; writes sealed_size - kTagSize bytes. False on a bad tag.
    bool Open(const Nonce& nonce, const uint8_t* sealed, std::size_t sealed_size, Bytes ad,
              uint8_t* out);

private:
    EVP_CIPHER_CTX* ctx_;
    bool keyed_ = false;
};

// One-shot forms for the handshake, which uses every key once.
bool AeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
bool AeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);

// The ChaCha20 core without the final addition, over a 16-byte nonce: the subkey of XChaCha20.
Key HChaCha20(const Key& key, const uint8_t nonce[16]);
bool XAeadSeal(const Key& key, const uint8_t nonce[kExtendedNonceSize], Bytes plain, Bytes ad,
               uint8_t* out);
bool XAeadOpen(const Key& key, const uint8_t nonce[kExtendedNonceSize], Bytes sealed, Bytes ad,
               uint8_t* out);

}  // namespace brenx::wg
