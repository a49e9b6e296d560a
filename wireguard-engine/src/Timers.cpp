#include "Timers.h"

#include "CryptoPrimitives.h"

namespace brenx::wg {
namespace {

// Spreads retries so that two peers that keep losing each other's initiations fall out of
// step.
Nanos Jitter() {
    uint8_t random[4];
    RandomBytes(random);
    uint32_t value = static_cast<uint32_t>(random[0]) | random[1] << 8 | random[2] << 16 |
                     static_cast<uint32_t>(random[3]) << 24;
    return static_cast<Nanos>(value) % (kRekeyJitterMax + 1);
}

}  // namespace

Timers::Timers(Nanos persistent_keepalive) : persistent_keepalive_(persistent_keepalive) {}

void Timers::HandshakeInitiated(Nanos now, bool retry) {
    if (!retry || !in_flight_) attempts_started_ = now;
    in_flight_ = true;
    retry_at_ = now + kRekeyTimeout + Jitter();
}

void Timers::AnyAuthenticatedSent(Nanos now) {
    last_sent_ = now;
    sent_any_ = true;
    keepalive_at_ = 0;
}

void Timers::DataSent(Nanos now) {
    if (new_handshake_at_ == 0) new_handshake_at_ = now + kKeepaliveTimeout + kRekeyTimeout;
}

void Timers::DataReceived(Nanos now) {
    if (keepalive_at_ == 0) keepalive_at_ = now + kKeepaliveTimeout;
}

Timers::Retry Timers::RetryDue(Nanos now) const {
    if (!in_flight_ || now < retry_at_) return Retry::kNotYet;
    return now - attempts_started_ >= kRekeyAttemptTime ? Retry::kGiveUp : Retry::kResend;
}

bool Timers::PersistentKeepaliveDue(Nanos now) const {
    if (persistent_keepalive_ == 0) return false;
    return !sent_any_ || now - last_sent_ >= persistent_keepalive_;
}

bool Timers::NewHandshakeDue(Nanos now) const {
    return new_handshake_at_ != 0 && now >= new_handshake_at_;
}

bool Timers::ZeroKeysDue(Nanos now) const {
    return have_session_ && now - last_session_ >= kZeroKeysAfter;
}

}  // namespace brenx::wg
