// One WireGuard tunnel to one peer: the handshake, up to three sessions (previous, current and
// the responder's unconfirmed next), the packets waiting for a session, and the timers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Clock.h"
#include "Cookie.h"
#include "NoiseHandshake.h"
#include "Session.h"
#include "Timers.h"
#include "brenx_wg.h"

namespace brenx::wg {

// Packets that wait for a handshake; beyond this the oldest go.
constexpr std::size_t kMaxQueuedPackets = 16;
// More handshake messages than this within a second put the tunnel under load: from then on
// a handshake message needs a valid cookie MAC before the expensive work is done.
constexpr unsigned kHandshakesBeforeLoad = 8;

class Tunnel {
public:
    // Null when the keys cannot make a handshake (a low-order peer key).
    static std::unique_ptr<Tunnel> Create(const Key& own_private, const Key& peer_public,
                                          const Key& preshared_key, uint16_t keepalive_seconds,
                                          uint32_t index);
    ~Tunnel();

    brenx_wg_result Encrypt(const uint8_t* packet, uint32_t size, uint8_t* dst, uint32_t capacity);
    brenx_wg_result Decrypt(const uint8_t* message, uint32_t size, uint8_t* dst, uint32_t capacity);
    brenx_wg_result Tick(uint8_t* dst, uint32_t capacity);

    // Test hook: moves the current session's send counter (no effect without a session).
    void SetSendCounterForTesting(uint64_t counter) {
        if (current_) current_->SetSendCounterForTesting(counter);
    }

private:
    struct Output {
        uint8_t* dst;
        uint32_t capacity;
    };

    Tunnel(const Key& own_private, const Key& peer_public, const Key& preshared_key,
           uint16_t keepalive_seconds, uint32_t index);

    // Handshake messages (TunnelHandshake.cpp).
    brenx_wg_result SendInitiation(Output out, Nanos now, bool retry);
    brenx_wg_result HandleInitiation(const uint8_t* message, Output out, Nanos now);
    brenx_wg_result HandleResponse(const uint8_t* message, Output out, Nanos now);
    brenx_wg_result HandleCookieReply(const uint8_t* message, Nanos now);
    bool UnderLoad(Nanos now);

    // Transport (Tunnel.cpp).
    brenx_wg_result HandleTransport(const uint8_t* message, uint32_t size, Output out, Nanos now);
    brenx_wg_result SendPacket(const uint8_t* packet, std::size_t size, Output out, Nanos now);
    brenx_wg_result SendQueuedOrKeepalive(Output out, Nanos now);
    brenx_wg_result SendQueuedThenEnqueue(const uint8_t* packet, uint32_t size, Output out,
                                          Nanos now);
    void Enqueue(const uint8_t* packet, uint32_t size);
    void AfterSent(Nanos now);
    void AfterReceived(const Session& session, Nanos now);
    bool CanSend(Nanos now) const { return current_ && current_->CanSend(now); }
    bool WaitingForConfirmation(Nanos now) const;
    bool ShouldInitiate(Nanos now) const;

    // Sessions (TunnelSessions.cpp).
    std::unique_ptr<Session>* FindSession(uint32_t local_index);
    void AddInitiatorSession(const SessionKeys& keys, Nanos now);
    void AddResponderSession(const SessionKeys& keys, Nanos now);
    void ConfirmNext();
    void ClearSessions();
    uint32_t NewIndex();

    // Timers (TunnelTimers.cpp).
    brenx_wg_result RunTimers(Output out, Nanos now);
    void EraseOldKeys(Nanos now);
    std::optional<brenx_wg_result> RetryHandshake(Output out, Nanos now);
    std::optional<brenx_wg_result> RunKeepalives(Output out, Nanos now);

    NoiseHandshake handshake_;
    CookieChecker checker_;
    CookieMaker maker_;
    Timers timers_;
    std::unique_ptr<Session> previous_;
    std::unique_ptr<Session> current_;
    std::unique_ptr<Session> next_;
    std::deque<std::vector<uint8_t>> queue_;
    uint32_t index_base_;
    uint32_t index_counter_ = 0;
    bool rekey_wanted_ = false;
    Nanos load_window_start_ = 0;
    unsigned load_count_ = 0;
};

// The same through the C handle, for the engine's own tests. Not part of the C interface.
void SetSendCounterForTesting(brenx_wg_tunnel* tunnel, uint64_t counter);

}  // namespace brenx::wg
