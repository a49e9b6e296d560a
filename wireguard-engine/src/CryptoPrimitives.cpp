#include "CryptoPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brenx::wg {
namespace {

// The process keeps these for its whole life; a failed fetch means a broken OpenSSL
// installation, which no caller could recover from.
template <typename T>
T* Require(T* algorithm) {
    if (algorithm == nullptr) std::abort();
    return algorithm;
}

const EVP_MD* Blake2sMd() {
    static EVP_MD* md = Require(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
    return md;
}

EVP_MAC* HmacAlgorithm() {
    static EVP_MAC* mac = Require(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac;
}

EVP_MAC* Blake2sMacAlgorithm() {
    static EVP_MAC* mac = Require(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
    return mac;
}

// An empty key must still be a valid pointer for the MAC providers.
const uint8_t* NonNull(Bytes bytes) {
    static const uint8_t kEmpty = 0;
    return bytes.empty() ? &kEmpty : bytes.data();
}

bool RunMac(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key, Bytes data, uint8_t* out,
            std::size_t out_size) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
    if (ctx == nullptr) return false;
    std::size_t written = 0;
    bool ok = EVP_MAC_init(ctx, NonNull(key), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, NonNull(data), data.size()) == 1 &&
              EVP_MAC_final(ctx, out, &written, out_size) == 1 && written == out_size;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

EVP_PKEY* RawKey(const Key& key, bool is_private) {
    return is_private
               ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size())
               : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
}

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) {
    Hash out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1;
    for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, NonNull(part), part.size()) == 1;
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) std::abort();
    return out;
}

Hash HmacBlake2s(Bytes key, Bytes data) {
    static char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    Hash out{};
    if (!RunMac(HmacAlgorithm(), params, key, data, out.data(), out.size())) std::abort();
    return out;
}

Mac KeyedBlake2s(Bytes key, Bytes data) {
    std::size_t size = kMacSize;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                 OSSL_PARAM_construct_end()};
    Mac out{};
    if (!RunMac(Blake2sMacAlgorithm(), params, key, data, out.data(), out.size())) std::abort();
    return out;
}

void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
    Hash prk = HmacBlake2s(chaining_key, input);
    uint8_t block[kHashSize + 1];
    block[0] = 1;
    Hash t = HmacBlake2s(prk, Bytes(block, 1));
    *out1 = t;
    Hash* rest[] = {out2, out3};
    for (uint8_t i = 0; i < 2 && rest[i] != nullptr; ++i) {
        std::memcpy(block, t.data(), kHashSize);
        block[kHashSize] = static_cast<uint8_t>(i + 2);
        t = HmacBlake2s(prk, Bytes(block, sizeof block));
        *rest[i] = t;
    }
    Wipe(prk);
    Wipe(t);
    Wipe(block, sizeof block);
}

bool X25519(Key& shared, const Key& private_key, const Key& public_key) {
    EVP_PKEY* own = RawKey(private_key, true);
    EVP_PKEY* peer = RawKey(public_key, false);
    EVP_PKEY_CTX* ctx =
        own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
    std::size_t size = shared.size();
    // OpenSSL refuses to derive the all-zero point, so a low-order key fails here.
    bool ok = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, shared.data(), &size) == 1 && size == shared.size();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    static const Key kZero{};
    if (ok && ConstantTimeEqual(shared.data(), kZero.data(), kKeySize)) ok = false;
    if (!ok) Wipe(shared);
    return ok;
}

Key X25519PublicKey(const Key& private_key) {
    Key out{};
    EVP_PKEY* own = RawKey(private_key, true);
    std::size_t size = out.size();
    if (own == nullptr || EVP_PKEY_get_raw_public_key(own, out.data(), &size) != 1) std::abort();
    EVP_PKEY_free(own);
    return out;
}

Key GeneratePrivateKey() {
    Key key{};
    RandomBytes(key);
    key[0] &= 248;
    key[31] = static_cast<uint8_t>((key[31] & 127) | 64);
    return key;
}

// Straight from the kernel's random source: keys must not depend on a user-space generator's
// state surviving fork() or a bad seed.
void RandomBytes(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) std::abort();  // no randomness: nothing safe is left to do
        done += static_cast<std::size_t>(got);
    }
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, std::size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}

void Wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace brenx::wg
