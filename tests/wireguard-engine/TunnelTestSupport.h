// What the tunnel's tests share: two engines with fresh keys that talk to each other through
// the flat interface, on a clock the test moves, and the calls that wrap that interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "brenx_wg.h"
#include "wireguard-engine/WgTestSupport.h"

namespace brenx::wg::tunneltest {

using testing::Ipv4Packet;
using testing::Ipv6Packet;
using testing::KeyText;
using Message = std::vector<uint8_t>;

inline constexpr uint32_t kCapacity = 65600;

struct Result {
    int32_t kind;
    size_t size;
    Message data;
};

struct Keys {
    std::string private_text, public_text;
    static Keys Make() {
        brenx_wg_key key = brenx_wg_generate_private_key();
        return {KeyText(key), KeyText(brenx_wg_public_key(key))};
    }
};

using TunnelPtr = std::unique_ptr<brenx_wg_tunnel, decltype(&brenx_wg_tunnel_free)>;

inline TunnelPtr MakeTunnel(const Keys& own, const Keys& peer, uint16_t keepalive = 0) {
    return TunnelPtr(brenx_wg_tunnel_new(own.private_text.c_str(), peer.public_text.c_str(),
                                         nullptr, keepalive, 0),
                     &brenx_wg_tunnel_free);
}

inline Result Wrap(brenx_wg_result r, const uint8_t* buffer) {
    Result out{r.kind, r.size, {}};
    if (r.kind != BRENX_WG_ERROR && r.kind != BRENX_WG_DONE)
        out.data.assign(buffer, buffer + r.size);
    return out;
}

inline Result Encrypt(brenx_wg_tunnel* t, const Message& packet) {
    static uint8_t buffer[kCapacity];
    return Wrap(
        brenx_wg_encrypt(t, packet.data(), static_cast<uint32_t>(packet.size()), buffer, kCapacity),
        buffer);
}

inline Result Decrypt(brenx_wg_tunnel* t, const Message& message) {
    static uint8_t buffer[kCapacity];
    return Wrap(brenx_wg_decrypt(t, message.data(), static_cast<uint32_t>(message.size()), buffer,
                                 kCapacity),
                buffer);
}

inline Result Tick(brenx_wg_tunnel* t) {
    static uint8_t buffer[kCapacity];
    return Wrap(brenx_wg_tick(t, buffer, kCapacity), buffer);
}

inline ::testing::AssertionResult IsMessage(const Result& r, uint8_t type, size_t size = 0) {
    if (r.kind != BRENX_WG_WRITE_TO_NETWORK)
        return ::testing::AssertionFailure() << "kind " << r.kind << " size " << r.size;
    if (r.data.empty() || r.data[0] != type)
        return ::testing::AssertionFailure() << "type " << (r.data.empty() ? -1 : r.data[0]);
    if (size != 0 && r.size != size) return ::testing::AssertionFailure() << "size " << r.size;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IsError(const Result& r, int error) {
    if (r.kind == BRENX_WG_ERROR && r.size == static_cast<size_t>(error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kind " << r.kind << " size " << r.size;
}

// The test packets differ in length, so their lengths name them in a failure message.
inline std::vector<size_t> Lengths(const std::vector<Message>& packets) {
    std::vector<size_t> lengths;
    for (const Message& packet : packets) lengths.push_back(packet.size());
    return lengths;
}

inline constexpr uint8_t kInitiation = 1, kResponse = 2, kCookie = 3, kTransport = 4;
inline constexpr size_t kKeepaliveSize = 32;

class TwoEngines : public ::testing::Test {
protected:
    void SetUp() override {
        a_keys = Keys::Make();
        b_keys = Keys::Make();
        a = MakeTunnel(a_keys, b_keys);
        b = MakeTunnel(b_keys, a_keys);
        ASSERT_TRUE(a && b);
    }

    // The initiator sends first (a packet or, with none, waits for a tick); returns the
    // initiator's first transport message, already checked.
    Message Handshake(brenx_wg_tunnel* initiator, brenx_wg_tunnel* responder,
                      const Message& first = {}) {
        Result init = first.empty() ? Tick(initiator) : Encrypt(initiator, first);
        if (first.empty() && init.kind == BRENX_WG_DONE) {
            clock.AdvanceSeconds(1000);  // no keepalive configured: make one due via silence
            init = Encrypt(initiator, Ipv4Packet(60));
        }
        EXPECT_TRUE(IsMessage(init, kInitiation, 148));
        Result response = Decrypt(responder, init.data);
        EXPECT_TRUE(IsMessage(response, kResponse, 92));
        Result confirm = Decrypt(initiator, response.data);
        EXPECT_TRUE(IsMessage(confirm, kTransport));
        return confirm.data;
    }

    // Runs both nodes' ticks for the given time, 100 ms apart as the node does, delivering
    // whatever they send to each other; initiations, when asked for, get the seconds into the
    // run at which each was sent.
    void Pump(double seconds, std::vector<double>* initiations = nullptr) {
        for (int step = 1; step <= static_cast<int>(seconds * 10 + 0.5); ++step) {
            clock.AdvanceSeconds(0.1);
            for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
                Result r = Tick(from);
                for (int hops = 0; r.kind == BRENX_WG_WRITE_TO_NETWORK && hops < 8; ++hops) {
                    if (initiations != nullptr && r.data[0] == kInitiation)
                        initiations->push_back(step / 10.0);
                    r = Decrypt(to, r.data);
                    std::swap(from, to);
                }
            }
        }
    }

    void ExpectDelivered(brenx_wg_tunnel* from, brenx_wg_tunnel* to, const Message& packet) {
        Result sent = Encrypt(from, packet);
        ASSERT_TRUE(IsMessage(sent, kTransport));
        Result got = Decrypt(to, sent.data);
        ASSERT_EQ(got.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
        EXPECT_EQ(got.data, packet);
    }

    testing::ManualClock clock;
    Keys a_keys, b_keys;
    TunnelPtr a{nullptr, &brenx_wg_tunnel_free};
    TunnelPtr b{nullptr, &brenx_wg_tunnel_free};
};

}  // namespace brenx::wg::tunneltest
