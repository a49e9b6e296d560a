// Drives the engine's receive path the way the relay and the node's ticks would, from a small
// program in each input. Arbitrary bytes alone never carry a valid MAC or tag and stop at the
// header checks, so the harness also seals what the fuzzer writes: packets encrypted by the
// peer around fuzzed content, handshake messages with fuzzed fields under valid MACs (and a
// valid cookie MAC once a tunnel under load hands one out), and replays and mutations of the
// messages that really crossed the wire. Ticks, the driven clock, send-counter jumps and small
// buffers reach the timers and the error paths.
//
// Three tunnels: A and B share a session; W holds A's keys and waits for an answer to an
// initiation that never arrived. The engines and the clock are made again for every input:
// sessions cannot age out for the rest of the run, a crashing input reproduces on its own, and
// the fuzzer's leak check sees every allocation of an input freed by its end. (Engines kept
// for a few dozen inputs ran twice as many inputs a second but defeated both.)
//
// Nothing may crash, read or write out of bounds, overrun the caller's buffer, or hand out a
// packet that the harness did not give a tunnel to send.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "Cookie.h"
#include "Messages.h"
#include "Tunnel.h"
#include "brenx_wg.h"

namespace {

namespace wg = brenx::wg;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCapacity = 65600;
constexpr int kMaxSteps = 64;
constexpr std::size_t kMaxHops = 8;
constexpr std::size_t kSentKept = 64;  // more than a queue and a few sessions' worth
constexpr std::size_t kWireKept = 16;
constexpr wg::Nanos kStart = 1000 * wg::kSecond;

wg::Nanos now = kStart;
wg::Nanos Now() { return now; }

enum Role { kA, kB, kW, kRoles };

// Fixed keys: a crash found once must reproduce.
brenx_wg_key FixedKey(uint8_t seed) {
    brenx_wg_key key{};
    for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    key.bytes[0] &= 248;
    key.bytes[31] = static_cast<uint8_t>((key.bytes[31] & 127) | 64);
    return key;
}

std::string Text(brenx_wg_key key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string out = text;
    brenx_wg_string_free(text);
    return out;
}

wg::Key EngineKey(brenx_wg_key key) {
    wg::Key out;
    std::memcpy(out.data(), key.bytes, out.size());
    return out;
}

// The input read as a program: out of bytes, every read gives zeros.
class Program {
public:
    Program(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Bytes Take(std::size_t n) {
        n = std::min(n, size_ - pos_);
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    uint64_t U64() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
        return value;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct WireMessage {
    Bytes bytes;
    Role to;
};

class Engines {
public:
    Engines() {
        now = kStart;
        brenx_wg_key a = FixedKey(1), b = FixedKey(2);
        brenx_wg_key a_public = brenx_wg_public_key(a), b_public = brenx_wg_public_key(b);
        std::string a_text = Text(a), b_text = Text(b);
        std::string a_public_text = Text(a_public), b_public_text = Text(b_public);
        tunnels_[kA] = brenx_wg_tunnel_new(a_text.c_str(), b_public_text.c_str(), nullptr, 40, 0);
        tunnels_[kB] = brenx_wg_tunnel_new(b_text.c_str(), a_public_text.c_str(), nullptr, 40, 1);
        tunnels_[kW] = brenx_wg_tunnel_new(a_text.c_str(), b_public_text.c_str(), nullptr, 0, 2);
        to_a_ = std::make_unique<wg::CookieMaker>(EngineKey(a_public));
        to_b_ = std::make_unique<wg::CookieMaker>(EngineKey(b_public));
        Bytes packet(60);
        packet[0] = 0x45, packet[3] = 60;
        Send(kA, packet);  // initiation, response, the packet: a live session
        if (Encrypt(kW, packet).kind != BRENX_WG_WRITE_TO_NETWORK) std::abort();
        Remember(Bytes(out_.begin(), out_.begin() + wg::initiation::kSize), kB);  // lost
    }
    ~Engines() {
        for (brenx_wg_tunnel* tunnel : tunnels_) brenx_wg_tunnel_free(tunnel);
    }

    void Run(Program& program) {
        for (int step = 0; step < kMaxSteps && !program.Done(); ++step) Step(program);
    }

private:
    static Role RoleOf(uint8_t op) { return static_cast<Role>((op >> 3 & 3) % kRoles); }
    static bool Flag(uint8_t op, int n) { return (op >> (5 + n) & 1) != 0; }
    // A's and W's messages go to B; B answers A, or W when asked.
    static Role Peer(Role role, bool to_w = false) { return role != kB ? kB : to_w ? kW : kA; }

    // One step: an op byte, then its operands. The op's low three bits pick the action, the
    // next two the tunnel (A, B, W; 3 is A), the top three are flags.
    //   0 datagram: length byte, bytes, as received from the relay
    //   1 send: length byte (times 8 with flag 0), packet; to W instead of A with flag 1
    //   2 tick; B's output to W with flag 0
    //   3 clock: amount byte in units of 20 ms, 1 s, 10 s or 1 min (flags 0 and 1)
    //   4 sealed fields: initiation, response, cookie reply or transport (flags 0 and 1),
    //     with a length byte for transport, then the message's bytes
    //   5 replay: ring index, offset and xor mask bytes; to the op's tunnel instead of the
    //     message's own with flag 0, new MACs with flag 1
    //   6 send counter: eight bytes, big-endian
    //   7 small buffer: capacity byte (times 16 with flag 0); encrypt a packet given by a
    //     length byte and bytes with flag 1, else tick; output to W with flag 2
    void Step(Program& program) {
        uint8_t op = program.Byte();
        Role role = RoleOf(op);
        switch (op & 7) {
            case 0:
                Deliver(program.Take(program.Byte()), role);
                break;
            case 1:
                Send(role, program.Take(program.Byte() * (Flag(op, 0) ? 8u : 1u)), Flag(op, 1));
                break;
            case 2:
                Exchange(role, Peer(role, Flag(op, 0)),
                         Check(brenx_wg_tick(tunnels_[role], out_.data(), kCapacity)));
                break;
            case 3:
                Advance(op, program.Byte());
                break;
            case 4:
                Reseal(op, role, program);
                break;
            case 5:
                Replay(op, program);
                break;
            case 6:
                wg::SetSendCounterForTesting(tunnels_[role], program.U64());
                break;
            default:
                SmallBuffer(op, role, program);
        }
    }

    void Advance(uint8_t op, uint8_t amount) {
        static constexpr wg::Nanos kUnits[] = {20 * wg::kMillisecond, wg::kSecond, 10 * wg::kSecond,
                                               60 * wg::kSecond};
        now += amount * kUnits[op >> 5 & 3];
    }

    brenx_wg_result Encrypt(Role role, const Bytes& packet) {
        Keep(packet);
        return Check(brenx_wg_encrypt(tunnels_[role], packet.data(),
                                      static_cast<uint32_t>(packet.size()), out_.data(),
                                      kCapacity));
    }

    void Send(Role role, const Bytes& packet, bool to_w = false) {
        Exchange(role, Peer(role, to_w), Encrypt(role, packet));
    }

    // Passes messages back and forth while the tunnels answer each other.
    void Exchange(Role from, Role to, brenx_wg_result result) {
        for (std::size_t hop = 0; hop < kMaxHops; ++hop) {
            if (result.kind != BRENX_WG_WRITE_TO_NETWORK) return;
            Bytes message(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(result.size));
            Remember(message, to);
            result = Receive(to, message);
            std::swap(from, to);
        }
    }

    void Deliver(const Bytes& message, Role to) { Exchange(to, Peer(to), Receive(to, message)); }

    brenx_wg_result Receive(Role to, const Bytes& message) {
        return Check(brenx_wg_decrypt(tunnels_[to], message.data(),
                                      static_cast<uint32_t>(message.size()), out_.data(),
                                      kCapacity));
    }

    // A handshake message or cookie reply of the right size whose fields the fuzzer wrote, with
    // the MACs made for the tunnel it goes to; or a transport message with fuzzed counter and
    // payload under the index of a live session.
    void Reseal(uint8_t op, Role to, Program& program) {
        static constexpr std::size_t kSizes[] = {wg::initiation::kSize, wg::response::kSize,
                                                 wg::cookie_reply::kSize, 0};
        int kind = op >> 5 & 3;
        std::size_t size =
            kSizes[kind] != 0 ? kSizes[kind] : wg::transport::kMinSize + program.Byte();
        Bytes message = program.Take(size);
        message.resize(size);
        wg::WriteHeader(message.data(), static_cast<wg::MessageType>(kind + 1));
        wg::CookieMaker& maker = to == kB ? *to_b_ : *to_a_;
        if (kind == 0) maker.AddMacs(message.data(), wg::initiation::kMac1, now);
        if (kind == 1) maker.AddMacs(message.data(), wg::response::kMac1, now);
        if (kind >= 2) {
            std::array<uint8_t, 4> index = KnownIndex(to, kind == 2);
            std::memcpy(message.data() + wg::kHeaderSize, index.data(), index.size());
        }
        brenx_wg_result result = Receive(to, message);
        // A tunnel under load answers with a cookie; later messages then carry a valid MAC2.
        if (result.kind == BRENX_WG_WRITE_TO_NETWORK && result.size == wg::cookie_reply::kSize &&
            out_[0] == static_cast<uint8_t>(wg::MessageType::kCookieReply)) {
            maker.ConsumeReply(out_.data(), now);
            return;
        }
        Exchange(to, Peer(to), result);
    }

    // An index the tunnel will recognise: for a cookie reply, the sender index of its own last
    // handshake message; for a transport message, the receiver index of the last one it got.
    std::array<uint8_t, 4> KnownIndex(Role role, bool own_handshake) const {
        std::array<uint8_t, 4> index{};
        for (const WireMessage& seen : wire_) {
            auto type = static_cast<wg::MessageType>(seen.bytes[wg::kTypeOffset]);
            bool handshake =
                type == wg::MessageType::kInitiation || type == wg::MessageType::kResponse;
            bool transport = type == wg::MessageType::kTransport;
            // Both layouts have the index this wants right after the header.
            if ((own_handshake && handshake && seen.to != role) ||
                (!own_handshake && transport && seen.to == role))
                std::memcpy(index.data(), seen.bytes.data() + wg::kHeaderSize, index.size());
        }
        return index;
    }

    // A message seen on the wire again, possibly changed in one byte, with fresh MACs, or to
    // another tunnel.
    void Replay(uint8_t op, Program& program) {
        if (wire_.empty()) return;
        const WireMessage& seen = wire_[program.Byte() % wire_.size()];
        Bytes message = seen.bytes;
        uint8_t at = program.Byte(), mask = program.Byte();
        message[at % message.size()] ^= mask;
        Role to = Flag(op, 0) ? RoleOf(op) : seen.to;
        wg::CookieMaker& maker = to == kB ? *to_b_ : *to_a_;
        if (Flag(op, 1) && message.size() == wg::initiation::kSize)
            maker.AddMacs(message.data(), wg::initiation::kMac1, now);
        if (Flag(op, 1) && message.size() == wg::response::kSize)
            maker.AddMacs(message.data(), wg::response::kMac1, now);
        Deliver(message, to);
    }

    // A caller buffer of the given size, exactly, so that the sanitizer sees any overrun.
    void SmallBuffer(uint8_t op, Role role, Program& program) {
        std::size_t capacity = program.Byte() * (Flag(op, 0) ? 16u : 1u);
        Bytes buffer(capacity);
        uint8_t* dst = capacity == 0 ? nullptr : buffer.data();
        auto cap = static_cast<uint32_t>(capacity);
        brenx_wg_result result;
        if (Flag(op, 1)) {
            Bytes packet = program.Take(program.Byte());
            Keep(packet);
            result = brenx_wg_encrypt(tunnels_[role], packet.data(),
                                      static_cast<uint32_t>(packet.size()), dst, cap);
        } else {
            result = brenx_wg_tick(tunnels_[role], dst, cap);
        }
        if (result.kind != BRENX_WG_ERROR && result.size > capacity) std::abort();
        if (result.kind == BRENX_WG_WRITE_TO_NETWORK) {
            std::memcpy(out_.data(), buffer.data(), result.size);
            Exchange(role, Peer(role, Flag(op, 2)), result);
        }
    }

    // Whatever comes out for the device must be a packet the harness gave a tunnel to send, cut
    // to the length its IP header gives; a header that claims more than was sent reaches into
    // the zero padding. Without the session keys nothing else can authenticate.
    brenx_wg_result Check(brenx_wg_result result) {
        if (result.kind != BRENX_WG_ERROR && result.size > kCapacity) std::abort();
        if (result.kind != BRENX_WG_WRITE_TO_TUNNEL_IPV4 &&
            result.kind != BRENX_WG_WRITE_TO_TUNNEL_IPV6)
            return result;
        for (const Bytes& packet : sent_)
            if (SentAs(packet, result.size)) return result;
        std::abort();
    }

    bool SentAs(const Bytes& packet, std::size_t size) const {
        std::size_t common = std::min(size, packet.size());
        if (size > wg::Session::SealedSize(packet.size()) - wg::transport::kMinSize) return false;
        if (std::memcmp(packet.data(), out_.data(), common) != 0) return false;
        return std::all_of(out_.begin() + static_cast<std::ptrdiff_t>(common),
                           out_.begin() + static_cast<std::ptrdiff_t>(size),
                           [](uint8_t byte) { return byte == 0; });
    }

    void Keep(const Bytes& packet) {
        if (sent_.size() == kSentKept) sent_.erase(sent_.begin());
        sent_.push_back(packet);
    }

    void Remember(const Bytes& message, Role to) {
        if (wire_.size() == kWireKept) wire_.erase(wire_.begin());
        wire_.push_back({message, to});
    }

    std::array<brenx_wg_tunnel*, kRoles> tunnels_{};
    std::unique_ptr<wg::CookieMaker> to_a_, to_b_;  // MACs for messages to A (and W), to B
    std::vector<Bytes> sent_;
    std::vector<WireMessage> wire_;
    Bytes out_ = Bytes(kCapacity);  // on the heap, so that an overrun is caught at its end
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wg::SetClockForTesting(&Now);
    Engines engines;
    Program program(data, size);
    engines.Run(program);
    return 0;
}
