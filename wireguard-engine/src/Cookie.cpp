#include "Cookie.h"

#include <cstring>

#include "ChaChaPoly.h"
#include "Messages.h"
#include "brenx_wg.h"

namespace brenx::wg {
namespace {

constexpr char kMac1Label[] = "mac1----";
constexpr char kCookieLabel[] = "cookie--";

Hash LabelledKey(const char* label, const Key& key) {
    return Blake2s({Bytes(reinterpret_cast<const uint8_t*>(label), 8), key});
}

}  // namespace

CookieChecker::CookieChecker(const Key& own_public)
    : mac1_key_(LabelledKey(kMac1Label, own_public)),
      cookie_key_(LabelledKey(kCookieLabel, own_public)) {}

CookieChecker::~CookieChecker() { Wipe(secret_); }

Mac CookieChecker::CurrentCookie(Nanos now) {
    if (!have_secret_ || now - secret_birth_ >= kCookieSecretLifetime) {
        RandomBytes(secret_);
        secret_birth_ = now;
        have_secret_ = true;
    }
    // A cookie normally binds the sender's address; the engine never sees addresses (every
    // message arrives through the relay), so it binds the secret alone, per tunnel.
    return KeyedBlake2s(secret_, Bytes());
}

CookieChecker::Verdict CookieChecker::Check(const uint8_t* message, std::size_t mac1_offset,
                                            Nanos now) {
    Mac mac1 = KeyedBlake2s(mac1_key_, Bytes(message, mac1_offset));
    if (!ConstantTimeEqual(mac1.data(), message + mac1_offset, kMacSize)) return Verdict::kBadMac1;
    Mac cookie = CurrentCookie(now);
    Mac mac2 = KeyedBlake2s(cookie, Bytes(message, mac1_offset + kMacSize));
    bool mac2_ok = ConstantTimeEqual(mac2.data(), message + mac1_offset + kMacSize, kMacSize);
    return mac2_ok ? Verdict::kMac2Valid : Verdict::kMac1Only;
}

void CookieChecker::MakeReply(const uint8_t* message, std::size_t mac1_offset,
                              uint32_t receiver_index, uint8_t* reply, Nanos now) {
    WriteHeader(reply, MessageType::kCookieReply);
    WriteLe32(reply + cookie_reply::kReceiver, receiver_index);
    RandomBytes(std::span<uint8_t>(reply + cookie_reply::kNonce, kExtendedNonceSize));
    Mac cookie = CurrentCookie(now);
    XAeadSeal(cookie_key_, reply + cookie_reply::kNonce, cookie,
              Bytes(message + mac1_offset, kMacSize), reply + cookie_reply::kCookie);
    Wipe(cookie);
}

CookieMaker::CookieMaker(const Key& peer_public)
    : mac1_key_(LabelledKey(kMac1Label, peer_public)),
      cookie_key_(LabelledKey(kCookieLabel, peer_public)) {}

CookieMaker::~CookieMaker() { Wipe(cookie_); }

void CookieMaker::AddMacs(uint8_t* message, std::size_t mac1_offset, Nanos now) {
    uint8_t* mac1 = message + mac1_offset;
    uint8_t* mac2 = mac1 + kMacSize;
    last_mac1_ = KeyedBlake2s(mac1_key_, Bytes(message, mac1_offset));
    std::memcpy(mac1, last_mac1_.data(), kMacSize);
    have_last_mac1_ = true;
    last_sender = ReadLe32(message + 4);
    if (have_cookie_ && now - cookie_birth_ < kCookieUsableTime) {
        Mac value = KeyedBlake2s(cookie_, Bytes(message, mac1_offset + kMacSize));
        std::memcpy(mac2, value.data(), kMacSize);
    } else {
        std::memset(mac2, 0, kMacSize);
    }
}

int CookieMaker::ConsumeReply(const uint8_t* reply, Nanos now) {
    if (!have_last_mac1_) return BRENX_WG_ERR_UNEXPECTED_PACKET;
    if (ReadLe32(reply + cookie_reply::kReceiver) != last_sender) return BRENX_WG_ERR_WRONG_INDEX;
    Mac cookie{};
    if (!XAeadOpen(cookie_key_, reply + cookie_reply::kNonce,
                   Bytes(reply + cookie_reply::kCookie, kMacSize + kTagSize), last_mac1_,
                   cookie.data()))
        return BRENX_WG_ERR_INVALID_AEAD_TAG;
    cookie_ = cookie;
    cookie_birth_ = now;
    have_cookie_ = true;
    // One reply per message: a second copy of it must not refresh the cookie's age.
    have_last_mac1_ = false;
    Wipe(cookie);
    return 0;
}

}  // namespace brenx::wg
