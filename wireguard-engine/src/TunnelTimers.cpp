// What tick() does: at most one message per call, the most urgent first.
#include "Log.h"
#include "Tunnel.h"

namespace brenx::wg {

brenx_wg_result Tunnel::RunTimers(Output out, Nanos now) {
    if (timers_.ZeroKeysDue(now)) {
        ClearSessions();
        handshake_.Reset();
        timers_.KeysZeroed();
        Log("Session keys erased after a long time without a new handshake");
    }
    switch (timers_.RetryDue(now)) {
        case Timers::Retry::kGiveUp: {
            timers_.HandshakeAbandoned();
            handshake_.Reset();
            for (auto& packet : queue_) Wipe(packet.data(), packet.size());
            queue_.clear();
            Log("Handshake did not complete after %llu seconds, giving up",
                static_cast<unsigned long long>(kRekeyAttemptTime / kSecond));
            return {BRENX_WG_ERROR, BRENX_WG_ERR_CONNECTION_EXPIRED};
        }
        case Timers::Retry::kResend:
            return SendInitiation(out, now, true);
        case Timers::Retry::kNotYet:
            break;
    }
    if (rekey_wanted_ && !timers_.InFlight()) return SendInitiation(out, now, false);
    if (!queue_.empty()) {
        if (CanSend(now)) return SendQueuedOrKeepalive(out, now);
        if (ShouldInitiate(now)) return SendInitiation(out, now, false);
    }
    if (timers_.KeepaliveDue(now) && CanSend(now)) return SendPacket(nullptr, 0, out, now);
    if (timers_.NewHandshakeDue(now) && !timers_.InFlight()) {
        timers_.ClearNewHandshake();
        Log("No answer to sent data, starting a new handshake");
        return SendInitiation(out, now, false);
    }
    if (timers_.PersistentKeepaliveDue(now)) {
        if (CanSend(now)) return SendPacket(nullptr, 0, out, now);
        if (!timers_.InFlight()) return SendInitiation(out, now, false);
    }
    return {BRENX_WG_DONE, 0};
}

}  // namespace brenx::wg
