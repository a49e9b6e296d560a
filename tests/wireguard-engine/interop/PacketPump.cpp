#include "PacketPump.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "DriverLines.h"

namespace interop {
namespace {

using Clock = std::chrono::steady_clock;

// The node gives the engine buffers of this size; the driver does the same.
constexpr uint32_t kBufferSize = 65600;
constexpr auto kTickInterval = std::chrono::milliseconds(100);
// Bounds the work per wake-up so that ticks keep their pace under a flood.
constexpr int kBatch = 64;
// Queued packets come out one per call after a handshake completes; more than this many at once
// means the engine keeps answering with something that is not a follow-up.
constexpr int kMaxFollowUps = 256;

constexpr uint64_t kErrorsPrinted = 20;
// The first byte of every WireGuard message says what it is.
constexpr uint8_t kHandshakeInitiation = 1;

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

PacketPump::PacketPump(brenx_wg_tunnel* tunnel, const PumpEndpoints& endpoints)
    : tunnel_(tunnel), endpoints_(endpoints), in_(kBufferSize), out_(kBufferSize) {}

int PacketPump::Run(const volatile sig_atomic_t& stop) {
    auto nextTick = Clock::now() + kTickInterval;
    while (!stop) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        pollfd fds[2] = {{endpoints_.tunFd, POLLIN, 0}, {endpoints_.udpFd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(std::max<long>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) DrainTun();
        if (ready > 0 && (fds[1].revents & POLLIN)) DrainUdp();
        if (Clock::now() >= nextTick) {
            Tick();
            nextTick = Clock::now() + kTickInterval;
        }
    }
    return 0;
}

void PacketPump::DrainTun() {
    for (int i = 0; i < kBatch; ++i) {
        ssize_t n = read(endpoints_.tunFd, in_.data(), in_.size());
        if (n <= 0) return;
        OnTunPacket(static_cast<uint32_t>(n));
    }
}

void PacketPump::DrainUdp() {
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(endpoints_.udpFd, in_.data(), in_.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;
        // Only the configured peer speaks to this tunnel.
        if (!SameEndpoint(from, endpoints_.peer)) {
            ++dropped_;
            continue;
        }
        OnDatagram(static_cast<uint32_t>(n));
    }
}

void PacketPump::OnTunPacket(uint32_t size) {
    if (!endpoints_.routes.Routes(in_.data(), size)) {
        ++dropped_;
        return;
    }
    Apply(brenx_wg_encrypt(tunnel_, in_.data(), size, out_.data(), kBufferSize), "encrypt");
}

void PacketPump::OnDatagram(uint32_t size) {
    brenx_wg_result result = brenx_wg_decrypt(tunnel_, in_.data(), size, out_.data(), kBufferSize);
    bool answered = result.kind == BRENX_WG_WRITE_TO_NETWORK;
    Apply(result, "decrypt");
    if (answered) FlushFollowUps();
}

// After a handshake message the engine may hold packets queued while no session existed; they
// come out one per call, so ask until it has nothing more rather than waiting for the ticks.
void PacketPump::FlushFollowUps() {
    for (int i = 0; i < kMaxFollowUps; ++i) {
        if (!Apply(brenx_wg_tick(tunnel_, out_.data(), kBufferSize), "tick")) return;
    }
}

void PacketPump::Tick() { Apply(brenx_wg_tick(tunnel_, out_.data(), kBufferSize), "tick"); }

bool PacketPump::Apply(brenx_wg_result result, const char* operation) {
    switch (result.kind) {
        case BRENX_WG_WRITE_TO_NETWORK:
            SendToPeer(static_cast<uint32_t>(result.size));
            return true;
        case BRENX_WG_WRITE_TO_TUNNEL_IPV4:
        case BRENX_WG_WRITE_TO_TUNNEL_IPV6:
            WriteToTun(static_cast<uint32_t>(result.size));
            return true;
        case BRENX_WG_ERROR: {
            uint64_t& seen = errors_[result.size < errors_.size() ? result.size : 0];
            // The first few of each kind tell the story; the summary counts the rest.
            if (++seen <= kErrorsPrinted) {
                std::fprintf(stderr, "driver: %s error %zu\n", operation, result.size);
            }
            return false;
        }
        default:
            return false;
    }
}

void PacketPump::SendToPeer(uint32_t size) {
    // Handshake messages are few and tell the tests how the two sides found their session.
    if (size > 0 && out_[0] == kHandshakeInitiation) {
        std::fprintf(stderr, "%s\n", kInitiationSentLine);
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&endpoints_.peer);
    if (sendto(endpoints_.udpFd, out_.data(), size, 0, peer, sizeof endpoints_.peer) < 0) {
        ++dropped_;  // a full socket buffer loses the datagram, as a network would
        return;
    }
    ++sentToPeer_;
}

void PacketPump::WriteToTun(uint32_t size) {
    if (write(endpoints_.tunFd, out_.data(), size) < 0) {
        ++dropped_;
        return;
    }
    ++writtenToTun_;
}

void PacketPump::PrintSummary() const {
    std::fprintf(stderr, "driver: %llu sent to peer, %llu written to tun, %llu dropped\n",
                 static_cast<unsigned long long>(sentToPeer_),
                 static_cast<unsigned long long>(writtenToTun_),
                 static_cast<unsigned long long>(dropped_));
    for (size_t code = 0; code < errors_.size(); ++code) {
        if (errors_[code]) {
            std::fprintf(stderr, "driver: error %zu seen %llu times\n", code,
                         static_cast<unsigned long long>(errors_[code]));
        }
    }
}

}  // namespace interop
