// The flat C interface over Tunnel and the key helpers. Nothing may throw across it: the only
// throwing calls are allocations, caught here.
#include <cstdlib>
#include <cstring>
#include <new>

#include "KeyText.h"
#include "Log.h"
#include "Tunnel.h"
#include "brenx_wg.h"

struct brenx_wg_tunnel {
    std::unique_ptr<brenx::wg::Tunnel> tunnel;
};

namespace {

constexpr brenx_wg_result kOutOfMemory = {BRENX_WG_ERROR, BRENX_WG_ERR_INTERNAL};

brenx::wg::Key FromRecord(const brenx_wg_key& key) {
    brenx::wg::Key out;
    std::memcpy(out.data(), key.bytes, out.size());
    return out;
}

brenx_wg_key ToRecord(const brenx::wg::Key& key) {
    brenx_wg_key out;
    std::memcpy(out.bytes, key.data(), key.size());
    return out;
}

template <typename Call>
brenx_wg_result Guarded(brenx_wg_tunnel* tunnel, Call call) {
    if (tunnel == nullptr) return {BRENX_WG_ERROR, BRENX_WG_ERR_UNEXPECTED_PACKET};
    try {
        return call(*tunnel->tunnel);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

}  // namespace

namespace brenx::wg {

void SetSendCounterForTesting(brenx_wg_tunnel* tunnel, uint64_t counter) {
    tunnel->tunnel->SetSendCounterForTesting(counter);
}

}  // namespace brenx::wg

extern "C" {

brenx_wg_tunnel* brenx_wg_tunnel_new(const char* own_private_key, const char* peer_public_key,
                                     const char* preshared_key, uint16_t keepalive_seconds,
                                     uint32_t index) {
    auto own = brenx::wg::KeyFromBase64(own_private_key);
    auto peer = brenx::wg::KeyFromBase64(peer_public_key);
    // No preshared key is the same as the all-zero one.
    auto preshared = preshared_key == nullptr ? std::optional<brenx::wg::Key>(brenx::wg::Key{})
                                              : brenx::wg::KeyFromBase64(preshared_key);
    brenx_wg_tunnel* result = nullptr;
    if (own && peer && preshared) {
        try {
            auto tunnel =
                brenx::wg::Tunnel::Create(*own, *peer, *preshared, keepalive_seconds, index);
            if (tunnel) result = new brenx_wg_tunnel{std::move(tunnel)};
        } catch (const std::bad_alloc&) {
        }
    }
    if (own) brenx::wg::Wipe(*own);
    if (preshared) brenx::wg::Wipe(*preshared);
    return result;
}

void brenx_wg_tunnel_free(brenx_wg_tunnel* tunnel) { delete tunnel; }

brenx_wg_result brenx_wg_encrypt(brenx_wg_tunnel* tunnel, const uint8_t* packet, uint32_t size,
                                 uint8_t* dst, uint32_t dst_capacity) {
    return Guarded(
        tunnel, [&](brenx::wg::Tunnel& t) { return t.Encrypt(packet, size, dst, dst_capacity); });
}

brenx_wg_result brenx_wg_decrypt(brenx_wg_tunnel* tunnel, const uint8_t* message, uint32_t size,
                                 uint8_t* dst, uint32_t dst_capacity) {
    return Guarded(
        tunnel, [&](brenx::wg::Tunnel& t) { return t.Decrypt(message, size, dst, dst_capacity); });
}

brenx_wg_result brenx_wg_tick(brenx_wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_capacity) {
    return Guarded(tunnel, [&](brenx::wg::Tunnel& t) { return t.Tick(dst, dst_capacity); });
}

void brenx_wg_set_log_hook(void (*hook)(const char* line)) { brenx::wg::SetLogHook(hook); }

brenx_wg_key brenx_wg_generate_private_key(void) {
    brenx::wg::Key key = brenx::wg::GeneratePrivateKey();
    brenx_wg_key out = ToRecord(key);
    brenx::wg::Wipe(key);
    return out;
}

brenx_wg_key brenx_wg_public_key(brenx_wg_key private_key) {
    brenx::wg::Key key = FromRecord(private_key);
    brenx_wg_key out = ToRecord(brenx::wg::X25519PublicKey(key));
    brenx::wg::Wipe(key);
    brenx::wg::Wipe(private_key.bytes, sizeof private_key.bytes);
    return out;
}

char* brenx_wg_key_to_base64(brenx_wg_key key) {
    try {
        std::string text = brenx::wg::KeyToBase64(FromRecord(key));
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
        brenx::wg::Wipe(text.data(), text.size());
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void brenx_wg_string_free(char* text) {
    if (text == nullptr) return;
    // The text may be a private key.
    brenx::wg::Wipe(text, std::strlen(text));
    std::free(text);
}

}  // extern "C"
