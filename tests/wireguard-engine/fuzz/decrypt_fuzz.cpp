// Feeds arbitrary datagrams to the engine's decrypt, as the relay would: to a tunnel that has
// a live session (so transport messages reach the session and replay window), to one waiting
// for a handshake response, and to a fresh one. The first input byte picks the tunnel and how
// far the driven clock moves before the call, so that the timers run too. Nothing may crash,
// read or write out of bounds, or hand out a packet that the peer did not send.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "brenx_wg.h"

namespace {

constexpr uint32_t kCapacity = 65600;

brenx::wg::Nanos now = 1000 * brenx::wg::kSecond;
brenx::wg::Nanos Now() { return now; }

std::string Text(brenx_wg_key key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string out = text;
    brenx_wg_string_free(text);
    return out;
}

struct Engines {
    brenx_wg_tunnel* live = nullptr;     // session established with `peer`
    brenx_wg_tunnel* waiting = nullptr;  // has sent an initiation, waits for the response
    brenx_wg_tunnel* peer = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kCapacity);
};

// Fixed keys: a crash found once must reproduce.
brenx_wg_key FixedKey(uint8_t seed) {
    brenx_wg_key key{};
    for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    key.bytes[0] &= 248;
    key.bytes[31] = static_cast<uint8_t>((key.bytes[31] & 127) | 64);
    return key;
}

brenx_wg_result Call(brenx_wg_tunnel* t, const std::vector<uint8_t>& in,
                     std::vector<uint8_t>& out) {
    return brenx_wg_decrypt(t, in.data(), static_cast<uint32_t>(in.size()), out.data(), kCapacity);
}

Engines& Setup() {
    static Engines* engines = [] {
        brenx::wg::SetClockForTesting(&Now);
        auto* e = new Engines;
        brenx_wg_key a = FixedKey(1), b = FixedKey(2);
        std::string a_private = Text(a), a_public = Text(brenx_wg_public_key(a));
        std::string b_private = Text(b), b_public = Text(brenx_wg_public_key(b));
        e->live = brenx_wg_tunnel_new(a_private.c_str(), b_public.c_str(), nullptr, 40, 0);
        e->peer = brenx_wg_tunnel_new(b_private.c_str(), a_public.c_str(), nullptr, 40, 1);
        e->waiting = brenx_wg_tunnel_new(a_private.c_str(), b_public.c_str(), nullptr, 0, 2);
        std::vector<uint8_t> packet(60), message(kCapacity), reply(kCapacity);
        packet[0] = 0x45, packet[3] = 60;
        brenx_wg_result r = brenx_wg_encrypt(e->live, packet.data(), 60, message.data(), kCapacity);
        message.resize(r.size);
        r = Call(e->peer, message, reply);
        reply.resize(r.size);
        r = Call(e->live, reply, message);  // the first packet, on the new session
        if (r.kind != BRENX_WG_WRITE_TO_NETWORK) std::abort();
        brenx_wg_encrypt(e->waiting, packet.data(), 60, message.data(), kCapacity);
        return e;
    }();
    return *engines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Engines& e = Setup();
    if (size == 0) return 0;
    brenx_wg_tunnel* targets[] = {e.live, e.waiting, e.peer};
    brenx_wg_tunnel* target = targets[(data[0] & 3) % 3];
    now += static_cast<brenx::wg::Nanos>(data[0] >> 2) * 50 * brenx::wg::kMillisecond;
    std::vector<uint8_t> message(data + 1, data + size);
    brenx_wg_result r = Call(target, message, e.buffer);
    // Without the session keys nothing can authenticate, so no packet may come out.
    if (r.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV4 || r.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV6)
        std::abort();
    if (r.kind != BRENX_WG_ERROR && r.size > kCapacity) std::abort();
    brenx_wg_tick(target, e.buffer.data(), kCapacity);
    return 0;
}
