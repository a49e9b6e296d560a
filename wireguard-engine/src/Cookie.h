// MAC1, MAC2 and cookie replies: the cheap checks that let a busy responder refuse handshake
// work until the initiator proves it receives our replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Clock.h"
#include "CryptoPrimitives.h"

namespace brenx::wg {

constexpr Nanos kCookieSecretLifetime = 120 * kSecond;
// A cookie is used for a little less than the secret lives, allowing for the trip back.
constexpr Nanos kCookieUsableTime = kCookieSecretLifetime - 5 * kSecond;

// The responder's side: checks the MACs of received handshake messages, answers with cookies.
class CookieChecker {
public:
    enum class Verdict { kBadMac1, kMac1Only, kMac2Valid };

    explicit CookieChecker(const Key& own_public);
    ~CookieChecker();

    // mac1_offset is where the message's mac1 starts; mac2 follows it.
    Verdict Check(const uint8_t* message, std::size_t mac1_offset, Nanos now);
    // A cookie reply for the handshake message, addressed to receiver_index.
    void MakeReply(const uint8_t* message, std::size_t mac1_offset, uint32_t receiver_index,
                   uint8_t* reply, Nanos now);

private:
    Mac CurrentCookie(Nanos now);

    Hash mac1_key_{};
    Hash cookie_key_{};
    Key secret_{};
    Nanos secret_birth_ = 0;
    bool have_secret_ = false;
};

// The initiator's side (and the responder's for its responses): MACs on outgoing handshake
// messages, and cookies taken from the peer's replies.
class CookieMaker {
public:
    explicit CookieMaker(const Key& peer_public);
    ~CookieMaker();

    void AddMacs(uint8_t* message, std::size_t mac1_offset, Nanos now);
    // 0 or a brenx_wg_error. Only a reply to the last message we sent is taken.
    int ConsumeReply(const uint8_t* reply, Nanos now);
    // The sender index of the last handshake message (cookie replies must name it).
    uint32_t last_sender = 0;

private:
    Hash mac1_key_{};
    Hash cookie_key_{};
    Mac cookie_{};
    Nanos cookie_birth_ = 0;
    bool have_cookie_ = false;
    Mac last_mac1_{};
    bool have_last_mac1_ = false;
};

}  // namespace brenx::wg
