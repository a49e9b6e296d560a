// The primitives under the handshake: BLAKE2s hashing and MACs, the key derivation chain,
// X25519, the random source and constant-time comparison. Everything comes from OpenSSL 3;
// algorithms are fetched once per process because fetching is the expensive part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace brenx::wg {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kMacSize = 16;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256 as the hash.
Hash HmacBlake2s(Bytes key, Bytes data);
// Keyed BLAKE2s with a 16-byte output (the MAC of handshake messages and cookies).
Mac KeyedBlake2s(Bytes key, Bytes data);
// The HKDF-style chain: out[i] = HMAC(HMAC(ck, input), out[i-1] || i+1) for up to three outputs.
void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2 = nullptr,
         Hash* out3 = nullptr);

// X25519(private, public). False when the result is the all-zero point, which happens only
// for low-order public keys and must end the handshake.
bool X25519(Key& shared, const Key& private_key, const Key& public_key);
Key X25519PublicKey(const Key& private_key);
// A fresh private key from the OS random source, clamped as X25519 expects.
Key GeneratePrivateKey();

void RandomBytes(std::span<uint8_t> out);
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, std::size_t size);
void Wipe(void* data, std::size_t size);

template <std::size_t N>
void Wipe(std::array<uint8_t, N>& data) {
    Wipe(data.data(), N);
}

}  // namespace brenx::wg
