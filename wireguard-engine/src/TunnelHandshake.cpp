// The tunnel's side of the handshake: when to send initiations, how received handshake
// messages and cookie replies change the tunnel, and the load that makes us ask for cookies.
#include "Log.h"
#include "Messages.h"
#include "Tunnel.h"

namespace brenx::wg {
namespace {

constexpr brenx_wg_result kDone = {BRENX_WG_DONE, 0};

brenx_wg_result Error(int error) { return {BRENX_WG_ERROR, static_cast<size_t>(error)}; }

brenx_wg_result Network(std::size_t size) { return {BRENX_WG_WRITE_TO_NETWORK, size}; }

}  // namespace

brenx_wg_result Tunnel::SendInitiation(Output out, Nanos now, bool retry) {
    if (out.capacity < initiation::kSize) return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    if (!handshake_.CreateInitiation(out.dst, NewIndex())) return Error(BRENX_WG_ERR_INTERNAL);
    maker_.AddMacs(out.dst, initiation::kMac1, now);
    timers_.HandshakeInitiated(now, retry);
    timers_.AnyAuthenticatedSent(now);
    rekey_wanted_ = false;
    Log(retry ? "Sending handshake initiation again" : "Sending handshake initiation");
    return Network(initiation::kSize);
}

bool Tunnel::UnderLoad(Nanos now) {
    if (now - load_window_start_ >= kSecond) {
        load_window_start_ = now;
        load_count_ = 0;
    }
    return ++load_count_ > kHandshakesBeforeLoad;
}

brenx_wg_result Tunnel::HandleInitiation(const uint8_t* message, Output out, Nanos now) {
    auto verdict = checker_.Check(message, initiation::kMac1, now);
    if (verdict == CookieChecker::Verdict::kBadMac1) return Error(BRENX_WG_ERR_INVALID_MAC);
    std::size_t needed = UnderLoad(now) && verdict != CookieChecker::Verdict::kMac2Valid
                             ? cookie_reply::kSize
                             : response::kSize;
    if (out.capacity < needed) return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    if (needed == cookie_reply::kSize) {
        checker_.MakeReply(message, initiation::kMac1, ReadLe32(message + initiation::kSender),
                           out.dst, now);
        return Network(cookie_reply::kSize);
    }
    if (HandshakeError error = handshake_.ConsumeInitiation(message, now); error != 0)
        return Error(error);
    SessionKeys keys;
    HandshakeError error = handshake_.CreateResponse(out.dst, NewIndex(), keys);
    if (error != 0) return Error(error);
    maker_.AddMacs(out.dst, response::kMac1, now);
    AddResponderSession(keys, now);
    keys.Clear();
    timers_.AnyAuthenticatedReceived();
    timers_.AnyAuthenticatedSent(now);
    Log("Received handshake initiation, sending response");
    return Network(response::kSize);
}

brenx_wg_result Tunnel::HandleResponse(const uint8_t* message, Output out, Nanos now) {
    auto verdict = checker_.Check(message, response::kMac1, now);
    if (verdict == CookieChecker::Verdict::kBadMac1) return Error(BRENX_WG_ERR_INVALID_MAC);
    bool cookie_needed = UnderLoad(now) && verdict != CookieChecker::Verdict::kMac2Valid;
    std::size_t needed = cookie_needed ? cookie_reply::kSize : transport::kMinSize;
    if (out.capacity < needed) return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    if (cookie_needed) {
        checker_.MakeReply(message, response::kMac1, ReadLe32(message + response::kSender), out.dst,
                           now);
        return Network(cookie_reply::kSize);
    }
    SessionKeys keys;
    if (HandshakeError error = handshake_.ConsumeResponse(message, keys); error != 0)
        return Error(error);
    AddInitiatorSession(keys, now);
    keys.Clear();
    timers_.HandshakeComplete();
    timers_.AnyAuthenticatedReceived();
    Log("Received handshake response, session established");
    return SendQueuedOrKeepalive(out, now);
}

brenx_wg_result Tunnel::HandleCookieReply(const uint8_t* message, Nanos now) {
    if (int error = maker_.ConsumeReply(message, now); error != 0) return Error(error);
    Log("Received cookie reply, the peer is under load");
    return kDone;
}

}  // namespace brenx::wg
