// What tick() does: at most one message per call, the most urgent first.
#include "Log.h"
#include "Tunnel.h"

namespace brenx::wg {

brenx_wg_result Tunnel::RunTimers(Output out, Nanos now) {
    EraseOldKeys(now);
    if (auto result = RetryHandshake(out, now)) return *result;
    if (rekey_wanted_ && !timers_.InFlight()) return SendInitiation(out, now, false);
    if (!queue_.empty()) {
        if (CanSend(now)) return SendQueuedOrKeepalive(out, now);
        if (ShouldInitiate(now)) return SendInitiation(out, now, false);
    }
    if (auto result = RunKeepalives(out, now)) return *result;
    return {BRENX_WG_DONE, 0};
}

// Keys nobody renewed for three session lifetimes are of no use and only a risk if leaked.
void Tunnel::EraseOldKeys(Nanos now) {
    if (!timers_.ZeroKeysDue(now)) return;
    ClearSessions();
    handshake_.Reset();
    timers_.KeysZeroed();
    Log("Session keys erased after a long time without a new handshake");
}

std::optional<brenx_wg_result> Tunnel::RetryHandshake(Output out, Nanos now) {
    switch (timers_.RetryDue(now)) {
        case Timers::Retry::kNotYet:
            return std::nullopt;
        case Timers::Retry::kResend:
            return SendInitiation(out, now, true);
        case Timers::Retry::kGiveUp:
            break;
    }
    timers_.HandshakeAbandoned();
    handshake_.Reset();
    for (auto& packet : queue_) Wipe(packet.data(), packet.size());
    queue_.clear();
    Log("Handshake did not complete after %llu seconds, giving up",
        static_cast<unsigned long long>(kRekeyAttemptTime / kSecond));
    return brenx_wg_result{BRENX_WG_ERROR, BRENX_WG_ERR_CONNECTION_EXPIRED};
}

std::optional<brenx_wg_result> Tunnel::RunKeepalives(Output out, Nanos now) {
    if (timers_.KeepaliveDue(now) && CanSend(now)) return SendPacket(nullptr, 0, out, now);
    if (timers_.NewHandshakeDue(now) && !timers_.InFlight()) {
        timers_.ClearNewHandshake();
        Log("No answer to sent data, starting a new handshake");
        return SendInitiation(out, now, false);
    }
    if (timers_.PersistentKeepaliveDue(now)) {
        if (CanSend(now)) return SendPacket(nullptr, 0, out, now);
        if (ShouldInitiate(now)) return SendInitiation(out, now, false);
    }
    return std::nullopt;
}

}  // namespace brenx::wg
