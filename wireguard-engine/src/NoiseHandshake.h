// The Noise IKpsk2 handshake between the own static key and the one peer's static key: making
// and reading initiations and responses, and deriving the transport keys. MACs and cookies are
// the cookie module's; timing and sessions are the tunnel's.
#pragma once

#include <cstdint>

#include "Clock.h"
#include "CryptoPrimitives.h"
#include "brenx_wg.h"

namespace brenx::wg {

constexpr Nanos kInitiationInterval = kSecond / 50;  // flood limit: 50 initiations per second

// What a finished handshake gives a session.
struct SessionKeys {
    Key send{};
    Key receive{};
    uint32_t local_index = 0;
    uint32_t remote_index = 0;
    bool initiator = false;

    void Clear();
};

// 0 for success, otherwise a brenx_wg_error.
using HandshakeError = int;

class NoiseHandshake {
public:
    // preshared_key all zero when the peers agreed on none.
    NoiseHandshake(const Key& own_private, const Key& peer_public, const Key& preshared_key);
    ~NoiseHandshake();
    NoiseHandshake(const NoiseHandshake&) = delete;
    NoiseHandshake& operator=(const NoiseHandshake&) = delete;

    // False when the keys cannot work together (a low-order peer key).
    bool Usable() const { return usable_; }
    const Key& OwnPublic() const { return own_public_; }
    const Key& PeerPublic() const { return peer_public_; }

    // Fills an initiation up to its MACs and waits for the response. False only when the
    // crypto library fails.
    bool CreateInitiation(uint8_t* message, uint32_t sender_index);
    // On success the peer is waiting for our response; failures change nothing.
    HandshakeError ConsumeInitiation(const uint8_t* message, Nanos now);
    // Fills a response up to its MACs for the initiation just consumed.
    HandshakeError CreateResponse(uint8_t* message, uint32_t sender_index, SessionKeys& keys);
    // Checks the response against the pending initiation and derives the keys.
    HandshakeError ConsumeResponse(const uint8_t* message, SessionKeys& keys);

    bool AwaitingResponse() const { return state_ == State::kInitiationSent; }
    uint32_t PendingIndex() const { return local_index_; }
    // Forgets any handshake in progress and every ephemeral secret.
    void Reset();

private:
    enum class State { kNone, kInitiationSent, kInitiationConsumed };

    struct OpenedInitiation;
    HandshakeError OpenInitiation(const uint8_t* message, OpenedInitiation& opened) const;
    void DeriveKeys(const Hash& chaining_key, bool initiator, SessionKeys& keys) const;

    bool usable_ = false;
    Key own_private_{};
    Key own_public_{};
    Key peer_public_{};
    Key static_shared_{};
    Key preshared_key_{};
    Hash initial_chaining_{};
    Hash initial_hash_to_peer_{};  // the hash after mixing the responder key (the peer's)
    Hash initial_hash_to_us_{};    // the same when we are the responder

    State state_ = State::kNone;
    Hash hash_{};
    Hash chaining_{};
    Key ephemeral_private_{};
    Key remote_ephemeral_{};
    uint32_t local_index_ = 0;
    uint32_t remote_index_ = 0;
    uint8_t latest_timestamp_[12] = {};
    Nanos last_initiation_consumed_ = 0;
    bool consumed_any_ = false;
};

}  // namespace brenx::wg
