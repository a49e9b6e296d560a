// Throughput of the WireGuard engine against the bare AEAD it is built on, and handshake rate.
// Prints figures only: speed is watched here, never asserted in tests.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brenx_wg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPacketSize = 1420;
constexpr uint32_t kCapacity = 65600;
constexpr int kPackets = 100000;
constexpr int kHandshakes = 2000;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string KeyText(brenx_wg_key key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string out = text;
    brenx_wg_string_free(text);
    return out;
}

struct Pair {
    brenx_wg_tunnel* a;
    brenx_wg_tunnel* b;
};

Pair MakePair(const brenx_wg_key& ka, const brenx_wg_key& kb) {
    std::string a_private = KeyText(ka), b_private = KeyText(kb);
    std::string a_public = KeyText(brenx_wg_public_key(ka)),
                b_public = KeyText(brenx_wg_public_key(kb));
    return {brenx_wg_tunnel_new(a_private.c_str(), b_public.c_str(), nullptr, 0, 0),
            brenx_wg_tunnel_new(b_private.c_str(), a_public.c_str(), nullptr, 0, 0)};
}

// Runs a full handshake; false when any step does not give what the protocol expects.
bool Handshake(Pair pair, const std::vector<uint8_t>& packet, uint8_t* m1, uint8_t* m2) {
    brenx_wg_result r = brenx_wg_encrypt(pair.a, packet.data(), kPacketSize, m1, kCapacity);
    if (r.kind != BRENX_WG_WRITE_TO_NETWORK) return false;
    r = brenx_wg_decrypt(pair.b, m1, static_cast<uint32_t>(r.size), m2, kCapacity);
    if (r.kind != BRENX_WG_WRITE_TO_NETWORK) return false;
    r = brenx_wg_decrypt(pair.a, m2, static_cast<uint32_t>(r.size), m1, kCapacity);
    if (r.kind != BRENX_WG_WRITE_TO_NETWORK) return false;
    r = brenx_wg_decrypt(pair.b, m1, static_cast<uint32_t>(r.size), m2, kCapacity);
    return r.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV4;
}

std::vector<uint8_t> Packet() {
    std::vector<uint8_t> packet(kPacketSize);
    packet[0] = 0x45;
    packet[2] = kPacketSize >> 8;
    packet[3] = kPacketSize & 0xFF;
    for (uint32_t i = 20; i < kPacketSize; ++i) packet[i] = static_cast<uint8_t>(i);
    return packet;
}

// The engine's transport path: encrypt on one tunnel, decrypt on the other.
double EngineRate(Pair pair, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> message(kCapacity), plain(kCapacity);
    auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
        brenx_wg_result r =
            brenx_wg_encrypt(pair.a, packet.data(), kPacketSize, message.data(), kCapacity);
        r = brenx_wg_decrypt(pair.b, message.data(), static_cast<uint32_t>(r.size), plain.data(),
                             kCapacity);
        if (r.kind != BRENX_WG_WRITE_TO_TUNNEL_IPV4) {
            std::fprintf(stderr, "engine round trip failed at %d\n", i);
            return 0;
        }
    }
    return kPackets * double(kPacketSize) / Seconds(start);
}

// The same bytes through OpenSSL's ChaCha20-Poly1305 alone, with reused contexts: the ceiling.
double RawRate(const std::vector<uint8_t>& packet) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    uint8_t key[32] = {1, 2, 3}, nonce[12] = {}, tag[16];
    EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr);
    std::vector<uint8_t> sealed(kPacketSize + 16), plain(kPacketSize + 16);
    int n = 0;
    bool ok = true;
    auto start = Clock::now();
    for (uint64_t i = 0; i < kPackets; ++i) {
        std::memcpy(nonce + 4, &i, 8);
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(enc, sealed.data(), &n, packet.data(), kPacketSize);
        EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_DecryptUpdate(dec, plain.data(), &n, sealed.data(), kPacketSize);
        ok = ok && EVP_DecryptFinal_ex(dec, plain.data() + n, &n) == 1;
    }
    double rate = kPackets * double(kPacketSize) / Seconds(start);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    if (!ok) std::fprintf(stderr, "raw round trip failed\n");
    return rate;
}

double HandshakeRate(const brenx_wg_key& ka, const brenx_wg_key& kb,
                     const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> m1(kCapacity), m2(kCapacity);
    double busy = 0;
    for (int i = 0; i < kHandshakes; ++i) {
        // A fresh pair each time: the responder's flood limit allows one initiation per 20 ms
        // per peer, which would otherwise be what this measures.
        Pair pair = MakePair(ka, kb);
        auto start = Clock::now();
        bool ok = Handshake(pair, packet, m1.data(), m2.data());
        busy += Seconds(start);
        brenx_wg_tunnel_free(pair.a);
        brenx_wg_tunnel_free(pair.b);
        if (!ok) {
            std::fprintf(stderr, "handshake %d failed\n", i);
            return 0;
        }
    }
    return kHandshakes / busy;
}

}  // namespace

int main() {
    brenx_wg_key ka = brenx_wg_generate_private_key(), kb = brenx_wg_generate_private_key();
    std::vector<uint8_t> packet = Packet();
    Pair pair = MakePair(ka, kb);
    std::vector<uint8_t> m1(kCapacity), m2(kCapacity);
    if (!Handshake(pair, packet, m1.data(), m2.data())) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
    }
    // Alternating rounds, best of each: other work on the machine only ever slows a round down.
    double raw = 0, engine = 0;
    for (int round = 0; round < 5; ++round) {
        raw = std::max(raw, RawRate(packet));
        engine = std::max(engine, EngineRate(pair, packet));
    }
    std::printf("packets of %u bytes, %d per run, encrypt + decrypt on one core\n", kPacketSize,
                kPackets);
    std::printf("raw ChaCha20-Poly1305: %8.1f MB/s\n", raw / 1e6);
    std::printf("engine tunnel pair:    %8.1f MB/s\n", engine / 1e6);
    std::printf("engine / raw:          %8.2f (goal at least 0.80)\n", engine / raw);
    std::printf("handshakes per second: %8.0f (initiation, response, first packet)\n",
                HandshakeRate(ka, kb, packet));
    brenx_wg_tunnel_free(pair.a);
    brenx_wg_tunnel_free(pair.b);
    return 0;
}
