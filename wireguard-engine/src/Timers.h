// The protocol's timers for one tunnel, kept as deadlines that tick() compares with the clock:
// handshake retries and giving up, passive and persistent keepalives, the new handshake after
// unanswered data, and wiping keys after long silence.
#pragma once

#include <cstdint>

#include "Clock.h"

namespace brenx::wg {

constexpr Nanos kRekeyAfterTime = 120 * kSecond;
constexpr Nanos kRekeyTimeout = 5 * kSecond;
constexpr Nanos kKeepaliveTimeout = 10 * kSecond;
constexpr Nanos kRekeyAttemptTime = 90 * kSecond;
constexpr Nanos kRekeyJitterMax = 333 * kMillisecond;
constexpr uint64_t kRekeyAfterMessages = 1ULL << 60;
// An initiator renews a session it still receives on before the responder would give it up.
constexpr Nanos kRekeyOnReceiveTime = 180 * kSecond - kKeepaliveTimeout - kRekeyTimeout;
constexpr Nanos kZeroKeysAfter = 3 * 180 * kSecond;

class Timers {
public:
    explicit Timers(Nanos persistent_keepalive);

    void HandshakeInitiated(Nanos now, bool retry);
    void HandshakeComplete() { in_flight_ = false; }
    void HandshakeAbandoned() { in_flight_ = false; }
    void SessionDerived(Nanos now) { last_session_ = now, have_session_ = true; }
    void AnyAuthenticatedSent(Nanos now);
    void DataSent(Nanos now);
    void AnyAuthenticatedReceived() { new_handshake_at_ = 0; }
    void DataReceived(Nanos now);
    void KeysZeroed() { have_session_ = false; }

    bool InFlight() const { return in_flight_; }
    enum class Retry { kNotYet, kResend, kGiveUp };
    Retry RetryDue(Nanos now) const;
    bool KeepaliveDue(Nanos now) const { return keepalive_at_ != 0 && now >= keepalive_at_; }
    bool PersistentKeepaliveDue(Nanos now) const;
    bool NewHandshakeDue(Nanos now) const;
    void ClearNewHandshake() { new_handshake_at_ = 0; }
    bool ZeroKeysDue(Nanos now) const;

private:
    Nanos persistent_keepalive_;
    Nanos last_sent_ = 0;
    // A tunnel with a persistent keepalive owes one from the start: its first tick makes the
    // handshake, instead of the peer waiting for a packet or a whole keepalive interval.
    bool sent_any_ = false;
    bool in_flight_ = false;
    Nanos attempts_started_ = 0;
    Nanos retry_at_ = 0;
    Nanos keepalive_at_ = 0;      // 0: no keepalive owed
    Nanos new_handshake_at_ = 0;  // 0: nothing unanswered
    Nanos last_session_ = 0;
    bool have_session_ = false;
};

}  // namespace brenx::wg
