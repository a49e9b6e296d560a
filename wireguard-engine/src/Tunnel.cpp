#include "Tunnel.h"

#include "Log.h"
#include "Messages.h"

namespace brenx::wg {
namespace {

constexpr brenx_wg_result kDone = {BRENX_WG_DONE, 0};

brenx_wg_result Error(int error) { return {BRENX_WG_ERROR, static_cast<size_t>(error)}; }

// The IP header says how long the packet is; what follows it is padding.
constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv4TotalLengthOffset = 2;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kIpv6PayloadLengthOffset = 4;

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

brenx_wg_result IpPacket(const uint8_t* payload, std::size_t size) {
    if (size == 0) return Error(BRENX_WG_ERR_INVALID_PACKET);
    std::size_t length = 0;
    int32_t kind = 0;
    switch (payload[0] >> 4) {
        case 4:
            if (size < kIpv4HeaderSize) return Error(BRENX_WG_ERR_INVALID_PACKET);
            length = ReadBe16(payload + kIpv4TotalLengthOffset);
            kind = BRENX_WG_WRITE_TO_TUNNEL_IPV4;
            if (length < kIpv4HeaderSize) return Error(BRENX_WG_ERR_INVALID_PACKET);
            break;
        case 6:
            if (size < kIpv6HeaderSize) return Error(BRENX_WG_ERR_INVALID_PACKET);
            length = kIpv6HeaderSize + ReadBe16(payload + kIpv6PayloadLengthOffset);
            kind = BRENX_WG_WRITE_TO_TUNNEL_IPV6;
            break;
        default:
            return Error(BRENX_WG_ERR_INVALID_PACKET);
    }
    if (length > size) return Error(BRENX_WG_ERR_INVALID_PACKET);
    return {kind, length};
}

}  // namespace

std::unique_ptr<Tunnel> Tunnel::Create(const Key& own_private, const Key& peer_public,
                                       const Key& preshared_key, uint16_t keepalive_seconds,
                                       uint32_t index) {
    std::unique_ptr<Tunnel> tunnel(
        new Tunnel(own_private, peer_public, preshared_key, keepalive_seconds, index));
    if (!tunnel->handshake_.Usable()) return nullptr;
    return tunnel;
}

Tunnel::Tunnel(const Key& own_private, const Key& peer_public, const Key& preshared_key,
               uint16_t keepalive_seconds, uint32_t index)
    : handshake_(own_private, peer_public, preshared_key),
      checker_(handshake_.OwnPublic()),
      maker_(peer_public),
      timers_(keepalive_seconds * kSecond),
      index_base_(index & 0xFFFFFF) {}

Tunnel::~Tunnel() {
    for (auto& packet : queue_) Wipe(packet.data(), packet.size());
}

brenx_wg_result Tunnel::Encrypt(const uint8_t* packet, uint32_t size, uint8_t* dst,
                                uint32_t capacity) {
    if (packet == nullptr || size == 0) return Error(BRENX_WG_ERR_INVALID_PACKET);
    if (dst == nullptr || Session::SealedSize(size) > capacity)
        return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    Nanos now = MonotonicNow();
    if (CanSend(now)) {
        if (queue_.empty()) return SendPacket(packet, size, {dst, capacity}, now);
        return SendQueuedThenEnqueue(packet, size, {dst, capacity}, now);
    }
    Enqueue(packet, size);
    if (!ShouldInitiate(now)) return kDone;
    return SendInitiation({dst, capacity}, now, false);
}

brenx_wg_result Tunnel::Decrypt(const uint8_t* message, uint32_t size, uint8_t* dst,
                                uint32_t capacity) {
    if (message == nullptr || size < kHeaderSize)
        return Error(BRENX_WG_ERR_INCORRECT_PACKET_LENGTH);
    if (!ReservedBytesZero(message)) return Error(BRENX_WG_ERR_RESERVED_BYTES_NOT_ZERO);
    if (dst == nullptr) return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    Nanos now = MonotonicNow();
    Output out{dst, capacity};
    switch (static_cast<MessageType>(message[kTypeOffset])) {
        case MessageType::kInitiation:
            if (size != initiation::kSize) break;
            return HandleInitiation(message, out, now);
        case MessageType::kResponse:
            if (size != response::kSize) break;
            return HandleResponse(message, out, now);
        case MessageType::kCookieReply:
            if (size != cookie_reply::kSize) break;
            return HandleCookieReply(message, now);
        case MessageType::kTransport:
            if (size < transport::kMinSize) break;
            return HandleTransport(message, size, out, now);
        default:
            return Error(BRENX_WG_ERR_WRONG_PACKET_TYPE);
    }
    return Error(BRENX_WG_ERR_INCORRECT_PACKET_LENGTH);
}

brenx_wg_result Tunnel::Tick(uint8_t* dst, uint32_t capacity) {
    return RunTimers({dst, dst == nullptr ? 0 : capacity}, MonotonicNow());
}

brenx_wg_result Tunnel::HandleTransport(const uint8_t* message, uint32_t size, Output out,
                                        Nanos now) {
    std::unique_ptr<Session>* slot = FindSession(ReadLe32(message + transport::kReceiver));
    if (slot == nullptr) return Error(BRENX_WG_ERR_WRONG_INDEX);
    Session& session = **slot;
    if (session.Expired(now)) return Error(BRENX_WG_ERR_CONNECTION_EXPIRED);
    if (out.capacity < size - transport::kMinSize)
        return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    std::size_t payload_size = 0;
    if (int error = session.Open(message, size, out.dst, payload_size); error != 0)
        return Error(error);
    timers_.AnyAuthenticatedReceived();
    if (slot == &next_) {
        ConfirmNext();
        timers_.HandshakeComplete();
        Log("Session confirmed by the peer's first message");
    }
    AfterReceived(session, now);
    if (payload_size == 0)
        return CanSend(now) && !queue_.empty() ? SendQueuedOrKeepalive(out, now) : kDone;
    timers_.DataReceived(now);
    return IpPacket(out.dst, payload_size);
}

// Keepalives count here like data, as the protocol's renewal rules say: on a tunnel kept open
// only by them, the keys must still be renewed before the peer rejects them.
void Tunnel::AfterReceived(const Session& session, Nanos now) {
    if (session.Initiator() && &session == current_.get() &&
        now - session.Birth() >= kRekeyOnReceiveTime && !timers_.InFlight())
        rekey_wanted_ = true;
}

brenx_wg_result Tunnel::SendPacket(const uint8_t* packet, std::size_t size, Output out, Nanos now) {
    if (Session::SealedSize(size) > out.capacity)
        return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    std::size_t written = current_->Seal(packet, size, out.dst);
    if (written == 0) return Error(BRENX_WG_ERR_INTERNAL);
    timers_.AnyAuthenticatedSent(now);
    // Only data waits for an answer; a keepalive expects none.
    if (size != 0) timers_.DataSent(now);
    AfterSent(now);
    return {BRENX_WG_WRITE_TO_NETWORK, written};
}

// A keepalive counts as much as data: with the persistent keepalive alone, an idle tunnel's
// initiator renews its keys here before they grow too old to use.
void Tunnel::AfterSent(Nanos now) {
    const Session& session = *current_;
    // Only the initiator renews by age (both sides at once would collide), but either side
    // renews keys that have carried too many messages: only the sender knows the count.
    bool old = session.Initiator() && now - session.Birth() >= kRekeyAfterTime;
    bool worn = session.SendCounter() >= kRekeyAfterMessages;
    if ((old || worn) && !timers_.InFlight()) rekey_wanted_ = true;
}

// The first queued packet, or an empty message when nothing waits: either way the peer learns
// that our session works.
brenx_wg_result Tunnel::SendQueuedOrKeepalive(Output out, Nanos now) {
    if (queue_.empty()) return SendPacket(nullptr, 0, out, now);
    // A packet that does not fit this buffer stays queued for a later call.
    if (Session::SealedSize(queue_.front().size()) > out.capacity)
        return Error(BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL);
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    brenx_wg_result result = SendPacket(packet.data(), packet.size(), out, now);
    Wipe(packet.data(), packet.size());
    return result;
}

// Packets that waited for the handshake still go first and the new one joins the end of the
// line. The oldest leaves before the new one is taken, so a full queue loses nothing once a
// session exists. When the oldest does not fit the caller's buffer the new one is refused
// with that error instead of pushing a waiting packet out.
brenx_wg_result Tunnel::SendQueuedThenEnqueue(const uint8_t* packet, uint32_t size, Output out,
                                              Nanos now) {
    brenx_wg_result sent = SendQueuedOrKeepalive(out, now);
    if (sent.kind == BRENX_WG_WRITE_TO_NETWORK) Enqueue(packet, size);
    return sent;
}

void Tunnel::Enqueue(const uint8_t* packet, uint32_t size) {
    if (queue_.size() == kMaxQueuedPackets) {
        Wipe(queue_.front().data(), queue_.front().size());
        queue_.pop_front();
    }
    queue_.emplace_back(packet, packet + size);
}

bool Tunnel::WaitingForConfirmation(Nanos now) const {
    return next_ && now - next_->Birth() < kRekeyTimeout;
}

// A new handshake for waiting packets, unless one is under way or the peer has just made one
// that its next message will confirm.
bool Tunnel::ShouldInitiate(Nanos now) const {
    return !timers_.InFlight() && !WaitingForConfirmation(now);
}

}  // namespace brenx::wg
