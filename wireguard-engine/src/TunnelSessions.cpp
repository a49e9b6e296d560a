// Rotation of the three sessions as handshakes finish and responders get confirmed.
#include "Tunnel.h"

namespace brenx::wg {

std::unique_ptr<Session>* Tunnel::FindSession(uint32_t local_index) {
    for (auto* slot : {&current_, &previous_, &next_})
        if (*slot && (*slot)->LocalIndex() == local_index) return slot;
    return nullptr;
}

// An initiator may send at once: the response proved the peer holds the keys.
void Tunnel::AddInitiatorSession(const SessionKeys& keys, Nanos now) {
    if (next_) {
        // The peer's own handshake was never confirmed; keep it only to read late messages.
        previous_ = std::move(next_);
        current_.reset();
    } else {
        previous_ = std::move(current_);
    }
    current_ = std::make_unique<Session>(keys, now);
    timers_.SessionDerived(now);
}

// A responder must not send on its keys until the initiator's first message arrives on them.
void Tunnel::AddResponderSession(const SessionKeys& keys, Nanos now) {
    next_ = std::make_unique<Session>(keys, now);
    previous_.reset();
    timers_.SessionDerived(now);
}

void Tunnel::ConfirmNext() {
    previous_ = std::move(current_);
    current_ = std::move(next_);
}

void Tunnel::ClearSessions() {
    previous_.reset();
    current_.reset();
    next_.reset();
}

// The tunnel's index fills the upper 24 bits, so that a node with many tunnels gets distinct
// indices; the lower 8 bits count, which keeps the three live sessions apart.
uint32_t Tunnel::NewIndex() {
    uint32_t index;
    do {
        index = (index_base_ << 8) | (index_counter_++ & 0xFF);
    } while (FindSession(index) != nullptr);
    return index;
}

}  // namespace brenx::wg
