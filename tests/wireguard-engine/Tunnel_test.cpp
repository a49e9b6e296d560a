// Two engines talking to each other through the flat interface, on a clock the test moves:
// handshakes, data, queued packets, timers, replays, tampering and load.
#include "Tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Clock.h"
#include "brenx_wg.h"
#include "wireguard-engine/WgTestSupport.h"

namespace brenx::wg {
namespace {

using testing::Ipv4Packet;
using testing::Ipv6Packet;
using testing::KeyText;
using Message = std::vector<uint8_t>;

constexpr uint32_t kCapacity = 65600;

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

TunnelPtr MakeTunnel(const Keys& own, const Keys& peer, uint16_t keepalive = 0) {
    return TunnelPtr(brenx_wg_tunnel_new(own.private_text.c_str(), peer.public_text.c_str(),
                                         nullptr, keepalive, 0),
                     &brenx_wg_tunnel_free);
}

Result Wrap(brenx_wg_result r, const uint8_t* buffer) {
    Result out{r.kind, r.size, {}};
    if (r.kind != BRENX_WG_ERROR && r.kind != BRENX_WG_DONE)
        out.data.assign(buffer, buffer + r.size);
    return out;
}

Result Encrypt(brenx_wg_tunnel* t, const Message& packet) {
    static uint8_t buffer[kCapacity];
    return Wrap(
        brenx_wg_encrypt(t, packet.data(), static_cast<uint32_t>(packet.size()), buffer, kCapacity),
        buffer);
}

Result Decrypt(brenx_wg_tunnel* t, const Message& message) {
    static uint8_t buffer[kCapacity];
    return Wrap(brenx_wg_decrypt(t, message.data(), static_cast<uint32_t>(message.size()), buffer,
                                 kCapacity),
                buffer);
}

Result Tick(brenx_wg_tunnel* t) {
    static uint8_t buffer[kCapacity];
    return Wrap(brenx_wg_tick(t, buffer, kCapacity), buffer);
}

::testing::AssertionResult IsMessage(const Result& r, uint8_t type, size_t size = 0) {
    if (r.kind != BRENX_WG_WRITE_TO_NETWORK)
        return ::testing::AssertionFailure() << "kind " << r.kind << " size " << r.size;
    if (r.data.empty() || r.data[0] != type)
        return ::testing::AssertionFailure() << "type " << (r.data.empty() ? -1 : r.data[0]);
    if (size != 0 && r.size != size) return ::testing::AssertionFailure() << "size " << r.size;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsError(const Result& r, int error) {
    if (r.kind == BRENX_WG_ERROR && r.size == static_cast<size_t>(error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kind " << r.kind << " size " << r.size;
}

// The test packets differ in length, so their lengths name them in a failure message.
std::vector<size_t> Lengths(const std::vector<Message>& packets) {
    std::vector<size_t> lengths;
    for (const Message& packet : packets) lengths.push_back(packet.size());
    return lengths;
}

constexpr uint8_t kInitiation = 1, kResponse = 2, kCookie = 3, kTransport = 4;
constexpr size_t kKeepaliveSize = 32;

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

TEST_F(TwoEngines, HandshakeFromEitherSideCarriesDataBothWays) {
    for (bool a_starts : {true, false}) {
        SetUp();
        brenx_wg_tunnel* x = a_starts ? a.get() : b.get();
        brenx_wg_tunnel* y = a_starts ? b.get() : a.get();
        Message first = Ipv4Packet(100, 1);
        Message confirm = Handshake(x, y, first);
        Result got = Decrypt(y, confirm);
        ASSERT_EQ(got.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
        EXPECT_EQ(got.data, first);
        ExpectDelivered(y, x, Ipv4Packet(1420, 2));
        ExpectDelivered(x, y, Ipv4Packet(21, 3));
        Message v6 = Ipv6Packet(300, 4);
        Result sent = Encrypt(x, v6);
        Result got6 = Decrypt(y, sent.data);
        EXPECT_EQ(got6.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV6);
        EXPECT_EQ(got6.data, v6);
    }
}

TEST_F(TwoEngines, QueuedPacketsComeOutInOrderOnePerCall) {
    std::vector<Message> packets;
    for (int i = 0; i < 20; ++i) packets.push_back(Ipv4Packet(40 + i, static_cast<uint8_t>(i)));
    Result init = Encrypt(a.get(), packets[0]);
    ASSERT_TRUE(IsMessage(init, kInitiation, 148));
    for (int i = 1; i < 20; ++i) EXPECT_EQ(Encrypt(a.get(), packets[i]).kind, BRENX_WG_DONE);
    Result response = Decrypt(b.get(), init.data);
    Result first = Decrypt(a.get(), response.data);
    ASSERT_TRUE(IsMessage(first, kTransport));
    // Only the newest 16 were kept: the first four are gone.
    std::vector<Message> delivered{Decrypt(b.get(), first.data).data};
    for (Result r = Tick(a.get()); r.kind == BRENX_WG_WRITE_TO_NETWORK; r = Tick(a.get()))
        delivered.push_back(Decrypt(b.get(), r.data).data);
    ASSERT_EQ(delivered.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(delivered[i], packets[4 + i]) << i;
}

TEST_F(TwoEngines, NewPacketsWaitBehindTheQueuedOnes) {
    std::vector<Message> packets;
    for (int i = 0; i < 5; ++i) packets.push_back(Ipv4Packet(40 + i, static_cast<uint8_t>(i)));
    Result init = Encrypt(a.get(), packets[0]);
    ASSERT_TRUE(IsMessage(init, kInitiation));
    for (int i = 1; i < 3; ++i) EXPECT_EQ(Encrypt(a.get(), packets[i]).kind, BRENX_WG_DONE);
    Result first = Decrypt(a.get(), Decrypt(b.get(), init.data).data);
    ASSERT_TRUE(IsMessage(first, kTransport));
    std::vector<Message> delivered{Decrypt(b.get(), first.data).data};
    // Sent while two still wait: each call sends one, oldest first.
    for (int i = 3; i < 5; ++i)
        delivered.push_back(Decrypt(b.get(), Encrypt(a.get(), packets[i]).data).data);
    for (Result r = Tick(a.get()); r.kind == BRENX_WG_WRITE_TO_NETWORK; r = Tick(a.get()))
        delivered.push_back(Decrypt(b.get(), r.data).data);
    EXPECT_EQ(delivered, packets);
}

// The responder fills its queue before the initiator's first data message confirms its keys;
// from then on a session exists, and every packet, queued or new, must arrive in order.
TEST_F(TwoEngines, ConfirmedResponderLosesNoneOfAFullQueue) {
    Result init = Encrypt(a.get(), Ipv4Packet(50, 100));
    Result response = Decrypt(b.get(), init.data);
    ASSERT_TRUE(IsMessage(response, kResponse));
    std::vector<Message> packets;
    for (size_t i = 0; i < kMaxQueuedPackets + 3; ++i) {
        packets.push_back(Ipv4Packet(40 + i, static_cast<uint8_t>(i)));
        if (i < kMaxQueuedPackets) {
            EXPECT_EQ(Encrypt(b.get(), packets.back()).kind, BRENX_WG_DONE);
        }
    }
    Result first = Decrypt(a.get(), response.data);
    ASSERT_EQ(Decrypt(b.get(), first.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);  // confirms
    std::vector<Message> delivered;
    for (size_t i = kMaxQueuedPackets; i < packets.size(); ++i)
        delivered.push_back(Decrypt(a.get(), Encrypt(b.get(), packets[i]).data).data);
    for (Result r = Tick(b.get()); r.kind == BRENX_WG_WRITE_TO_NETWORK; r = Tick(b.get()))
        delivered.push_back(Decrypt(a.get(), r.data).data);
    EXPECT_EQ(Lengths(delivered), Lengths(packets));
    EXPECT_TRUE(delivered == packets);
}

TEST_F(TwoEngines, PlainInitiatorConfirmsWithKeepaliveAndResponderReleasesItsQueue) {
    a = MakeTunnel(a_keys, b_keys, 40);
    Result init = Tick(a.get());  // persistent keepalive with no session: a handshake
    ASSERT_TRUE(IsMessage(init, kInitiation, 148));
    Result response = Decrypt(b.get(), init.data);
    ASSERT_TRUE(IsMessage(response, kResponse));
    // Unconfirmed, the responder holds its packets back and starts no handshake of its own.
    Message early = Ipv4Packet(64, 9);
    EXPECT_EQ(Encrypt(b.get(), early).kind, BRENX_WG_DONE);
    EXPECT_EQ(Tick(b.get()).kind, BRENX_WG_DONE);
    Result keepalive = Decrypt(a.get(), response.data);
    ASSERT_TRUE(IsMessage(keepalive, kTransport, kKeepaliveSize));
    Result released = Decrypt(b.get(), keepalive.data);
    ASSERT_TRUE(IsMessage(released, kTransport));
    Result got = Decrypt(a.get(), released.data);
    EXPECT_EQ(got.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(got.data, early);
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(80));
}

// The node makes each tunnel with a 40 s keepalive when it learns of the peer, and the two ends
// learn of each other at different moments: the first end's initiation finds nobody. Whichever
// end comes second, its first tick starts the handshake, so both can send within a second
// instead of waiting for a packet or the keepalive.
TEST_F(TwoEngines, PersistentKeepaliveStartsTheHandshakeAtTheFirstTick) {
    for (bool a_first : {true, false}) {
        SetUp();
        const char* order = a_first ? "a first" : "b first";
        TunnelPtr& early = a_first ? a : b;
        TunnelPtr& late = a_first ? b : a;
        early = a_first ? MakeTunnel(a_keys, b_keys, 40) : MakeTunnel(b_keys, a_keys, 40);
        late.reset();
        EXPECT_TRUE(IsMessage(Tick(early.get()), kInitiation)) << order;  // lost
        clock.AdvanceSeconds(2.5);                                        // between its retries
        late = a_first ? MakeTunnel(b_keys, a_keys, 40) : MakeTunnel(a_keys, b_keys, 40);
        Pump(1);
        ExpectDelivered(a.get(), b.get(), Ipv4Packet(60, 1));
        ExpectDelivered(b.get(), a.get(), Ipv4Packet(60, 2));
    }
}

TEST_F(TwoEngines, CrossedInitiationsSettleOnWorkingSessions) {
    a = MakeTunnel(a_keys, b_keys, 40);
    b = MakeTunnel(b_keys, a_keys, 40);
    clock.AdvanceSeconds(40);
    Result from_a = Tick(a.get()), from_b = Tick(b.get());
    ASSERT_TRUE(IsMessage(from_a, kInitiation));
    ASSERT_TRUE(IsMessage(from_b, kInitiation));
    // Each answers the other, which replaces its own pending initiation: the answers are stale.
    Result answer_b = Decrypt(b.get(), from_a.data), answer_a = Decrypt(a.get(), from_b.data);
    ASSERT_TRUE(IsMessage(answer_b, kResponse));
    ASSERT_TRUE(IsMessage(answer_a, kResponse));
    EXPECT_TRUE(IsError(Decrypt(a.get(), answer_b.data), BRENX_WG_ERR_UNEXPECTED_PACKET));
    EXPECT_TRUE(IsError(Decrypt(b.get(), answer_a.data), BRENX_WG_ERR_UNEXPECTED_PACKET));
    Pump(12);  // the retries sort it out
    ExpectDelivered(a.get(), b.get(), Ipv4Packet(90));
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(91));
}

// Both nodes keep every tunnel alive with a 40 s keepalive. On an idle tunnel those keepalives
// are the only traffic, and they count for renewal: each session is replaced well before the
// peer would reject it, so a packet after ten idle minutes goes out at once.
TEST_F(TwoEngines, PersistentKeepalivesRenewTheKeysOfAnIdleTunnel) {
    a = MakeTunnel(a_keys, b_keys, 40);
    b = MakeTunnel(b_keys, a_keys, 40);
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    constexpr double kIdle = 600;
    std::vector<double> handshakes{0};
    Pump(kIdle, &handshakes);
    handshakes.push_back(kIdle);
    const double renew_by = static_cast<double>(kRekeyOnReceiveTime / kSecond);
    for (size_t i = 1; i < handshakes.size(); ++i)
        EXPECT_LE(handshakes[i] - handshakes[i - 1], renew_by)
            << "keys made at " << handshakes[i - 1] << " s lasted until " << handshakes[i] << " s";
    ExpectDelivered(a.get(), b.get(), Ipv4Packet(60, 1));
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(60, 2));
}

TEST_F(TwoEngines, ReplayedAndReorderedTransportMessages) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    std::vector<Message> sent;
    for (int i = 0; i < 9000; ++i) sent.push_back(Encrypt(a.get(), Ipv4Packet(40)).data);
    const struct {
        int index;
        int32_t kind;
        int error;
    } steps[] = {
        {2, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {0, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},  // reordered, inside the window
        {1, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {1, BRENX_WG_ERROR, BRENX_WG_ERR_DUPLICATE_COUNTER},
        {8999, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {10, BRENX_WG_ERROR, BRENX_WG_ERR_INVALID_COUNTER},  // fell behind the window
        {2, BRENX_WG_ERROR, BRENX_WG_ERR_INVALID_COUNTER},
        {8999 - 2048, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},  // late, still inside
        {8999 - 2048, BRENX_WG_ERROR, BRENX_WG_ERR_DUPLICATE_COUNTER},
        {8998, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
    };
    for (const auto& step : steps) {
        Result r = Decrypt(b.get(), sent[step.index]);
        EXPECT_EQ(r.kind, step.kind) << "message " << step.index;
        if (step.error != 0) {
            EXPECT_TRUE(IsError(r, step.error)) << "message " << step.index;
        }
    }
}

TEST_F(TwoEngines, TamperedMessagesAreRefused) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    const struct {
        size_t at;
        int error;
    } initiation_cases[] = {{4, BRENX_WG_ERR_INVALID_MAC},   {8, BRENX_WG_ERR_INVALID_MAC},
                            {50, BRENX_WG_ERR_INVALID_MAC},  {100, BRENX_WG_ERR_INVALID_MAC},
                            {116, BRENX_WG_ERR_INVALID_MAC}, {131, BRENX_WG_ERR_INVALID_MAC}};
    for (const auto& c : initiation_cases) {
        Message bad = init.data;
        bad[c.at] ^= 0x04;
        EXPECT_TRUE(IsError(Decrypt(b.get(), bad), c.error)) << "initiation byte " << c.at;
    }
    Result response = Decrypt(b.get(), init.data);
    for (size_t at : {4, 12, 44, 60, 75}) {
        Message bad = response.data;
        bad[at] ^= 0x10;
        EXPECT_TRUE(IsError(Decrypt(a.get(), bad), BRENX_WG_ERR_INVALID_MAC)) << at;
    }
    Result confirm = Decrypt(a.get(), response.data);
    const struct {
        size_t at;
        int error;
    } transport_cases[] = {{4, BRENX_WG_ERR_WRONG_INDEX},
                           {8, BRENX_WG_ERR_INVALID_AEAD_TAG},   // counter, part of the nonce
                           {16, BRENX_WG_ERR_INVALID_AEAD_TAG},  // payload
                           {confirm.size - 1, BRENX_WG_ERR_INVALID_AEAD_TAG}};
    for (const auto& c : transport_cases) {
        Message bad = confirm.data;
        bad[c.at] ^= 0x01;
        EXPECT_TRUE(IsError(Decrypt(b.get(), bad), c.error)) << "transport byte " << c.at;
    }
    // A forged message must not have used up the counter of the real one.
    EXPECT_EQ(Decrypt(b.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
}

TEST_F(TwoEngines, MalformedHeadersAreRefused) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    Result response = Decrypt(b.get(), init.data);
    Result confirm = Decrypt(a.get(), response.data);
    Message cookie(64, 0);
    cookie[0] = kCookie;
    const struct {
        const char* name;
        Message message;
        int error;
    } cases[] = {
        {"too short for a header", {4, 0, 0}, BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"initiation one byte short", Message(init.data.begin(), init.data.end() - 1),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"response one byte long",
         [&] {
             auto m = response.data;
             m.push_back(0);
             return m;
         }(),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"cookie reply short", Message(cookie.begin(), cookie.end() - 1),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"transport shorter than a keepalive",
         Message(confirm.data.begin(), confirm.data.begin() + 31),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"unknown type",
         [&] {
             auto m = confirm.data;
             m[0] = 5;
             return m;
         }(),
         BRENX_WG_ERR_WRONG_PACKET_TYPE},
        {"type zero", Message(148, 0), BRENX_WG_ERR_WRONG_PACKET_TYPE},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(IsError(Decrypt(b.get(), c.message), c.error)) << c.name;
}

TEST_F(TwoEngines, ReservedBytesMustBeZero) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    Result response = Decrypt(b.get(), init.data);
    Message cookie(64, 0);
    cookie[0] = kCookie;
    Result confirm = Decrypt(a.get(), response.data);
    const struct {
        const char* name;
        Message message;
        brenx_wg_tunnel* to;
    } cases[] = {{"initiation", init.data, b.get()},
                 {"response", response.data, a.get()},
                 {"cookie reply", cookie, a.get()},
                 {"transport", confirm.data, b.get()}};
    for (const auto& c : cases)
        for (size_t at : {1, 2, 3}) {
            Message bad = c.message;
            bad[at] = 0x07;  // a tunnel id the relay forgot to clear
            EXPECT_TRUE(IsError(Decrypt(c.to, bad), BRENX_WG_ERR_RESERVED_BYTES_NOT_ZERO))
                << c.name << " byte " << at;
        }
    EXPECT_EQ(Decrypt(b.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
}

TEST_F(TwoEngines, WrongKeysGetNoSession) {
    Keys c_keys = Keys::Make();
    // C knows B's public key, so its MAC is right, but B expects A.
    TunnelPtr c = MakeTunnel(c_keys, b_keys);
    Result init = Encrypt(c.get(), Ipv4Packet(60));
    EXPECT_TRUE(IsError(Decrypt(b.get(), init.data), BRENX_WG_ERR_WRONG_KEY));
    // A tunnel made for the wrong peer key does not even pass the MAC.
    TunnelPtr confused = MakeTunnel(a_keys, c_keys);
    Result init2 = Encrypt(confused.get(), Ipv4Packet(60));
    EXPECT_TRUE(IsError(Decrypt(b.get(), init2.data), BRENX_WG_ERR_INVALID_MAC));
    // Transport messages of one pair mean nothing to another.
    TunnelPtr c2 = MakeTunnel(c_keys, b_keys), b_for_c = MakeTunnel(b_keys, c_keys);
    Message confirm = Handshake(c2.get(), b_for_c.get(), Ipv4Packet(50));
    EXPECT_TRUE(IsError(Decrypt(b.get(), confirm), BRENX_WG_ERR_WRONG_INDEX));
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    EXPECT_TRUE(IsError(Decrypt(b.get(), confirm), BRENX_WG_ERR_INVALID_AEAD_TAG));
}

TEST_F(TwoEngines, PresharedKeysMustMatch) {
    const std::string k1 = KeyText(brenx_wg_generate_private_key());
    const std::string k2 = KeyText(brenx_wg_generate_private_key());
    const struct {
        const char* name;
        const char* a_psk;
        const char* b_psk;
        bool works;
    } cases[] = {{"same key", k1.c_str(), k1.c_str(), true},
                 {"different keys", k1.c_str(), k2.c_str(), false},
                 {"only one side", k1.c_str(), nullptr, false}};
    for (const auto& c : cases) {
        TunnelPtr x(brenx_wg_tunnel_new(a_keys.private_text.c_str(), b_keys.public_text.c_str(),
                                        c.a_psk, 0, 0),
                    &brenx_wg_tunnel_free);
        TunnelPtr y(brenx_wg_tunnel_new(b_keys.private_text.c_str(), a_keys.public_text.c_str(),
                                        c.b_psk, 0, 0),
                    &brenx_wg_tunnel_free);
        ASSERT_TRUE(x && y) << c.name;
        clock.AdvanceSeconds(1);
        Result init = Encrypt(x.get(), Ipv4Packet(60));
        Result response = Decrypt(y.get(), init.data);
        ASSERT_TRUE(IsMessage(response, kResponse)) << c.name;  // the key only enters here
        Result confirm = Decrypt(x.get(), response.data);
        if (c.works) {
            EXPECT_TRUE(IsMessage(confirm, kTransport)) << c.name;
            EXPECT_EQ(Decrypt(y.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
        } else {
            EXPECT_TRUE(IsError(confirm, BRENX_WG_ERR_INVALID_AEAD_TAG)) << c.name;
        }
    }
    EXPECT_EQ(brenx_wg_tunnel_new(a_keys.private_text.c_str(), b_keys.public_text.c_str(),
                                  "not a key", 0, 0),
              nullptr);
}

TEST_F(TwoEngines, InitiationsNeedRisingTimestampsAndAreRateLimited) {
    Result first = Encrypt(a.get(), Ipv4Packet(60));
    clock.AdvanceSeconds(6);
    Result second = Tick(a.get());  // the retry: a new initiation, a later timestamp
    ASSERT_TRUE(IsMessage(second, kInitiation));
    EXPECT_TRUE(IsMessage(Decrypt(b.get(), second.data), kResponse));
    clock.AdvanceSeconds(1);
    const struct {
        const char* name;
        const Message& message;
    } refused[] = {{"replayed", second.data}, {"older", first.data}};
    for (const auto& c : refused)
        EXPECT_TRUE(IsError(Decrypt(b.get(), c.message), BRENX_WG_ERR_WRONG_TAI64N)) << c.name;
    // Two fresh initiations within 20 ms: the second is a flood.
    clock.AdvanceSeconds(6);
    Result third = Tick(a.get());
    clock.AdvanceSeconds(0.005);
    TunnelPtr a2 = MakeTunnel(a_keys, b_keys);
    Result fourth = Encrypt(a2.get(), Ipv4Packet(60));
    EXPECT_TRUE(IsMessage(Decrypt(b.get(), third.data), kResponse));
    EXPECT_TRUE(IsError(Decrypt(b.get(), fourth.data), BRENX_WG_ERR_UNDER_LOAD));
    clock.AdvanceSeconds(0.02);
    EXPECT_TRUE(IsMessage(Decrypt(b.get(), fourth.data), kResponse));
}

TEST_F(TwoEngines, RekeyAfterTimeMovesToNewSessionAndKeepsThePreviousReadable) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    Pump(100);
    Result young = Encrypt(a.get(), Ipv4Packet(70));
    EXPECT_FALSE(IsMessage(Tick(a.get()), kInitiation));
    clock.AdvanceSeconds(21);
    Result old = Encrypt(a.get(), Ipv4Packet(70, 1));
    ASSERT_TRUE(IsMessage(old, kTransport));  // still sent on the old keys
    Result init = Tick(a.get());
    ASSERT_TRUE(IsMessage(init, kInitiation));
    Result response = Decrypt(b.get(), init.data);
    Result keepalive = Decrypt(a.get(), response.data);
    ASSERT_TRUE(IsMessage(keepalive, kTransport, kKeepaliveSize));
    EXPECT_EQ(Decrypt(b.get(), keepalive.data).kind, BRENX_WG_DONE);
    Result fresh = Encrypt(a.get(), Ipv4Packet(70, 2));
    EXPECT_NE(std::memcmp(fresh.data.data() + 4, old.data.data() + 4, 4), 0) << "same index";
    EXPECT_EQ(Decrypt(b.get(), fresh.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    // Messages still in flight on the previous session are read.
    EXPECT_EQ(Decrypt(b.get(), old.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(Decrypt(b.get(), young.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(99));
}

TEST_F(TwoEngines, InitiatorRenewsAnOldSessionItOnlyReceivesOn) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    Pump(20);
    clock.AdvanceSeconds(140);  // idle: nothing renews a session nobody uses
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(5);  // 165 s: the responder keeps sending, only the initiator renews
    Result data = Encrypt(b.get(), Ipv4Packet(60));
    ASSERT_TRUE(IsMessage(data, kTransport));
    EXPECT_FALSE(IsMessage(Tick(b.get()), kInitiation));
    EXPECT_EQ(Decrypt(a.get(), data.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    Result init = Tick(a.get());
    ASSERT_TRUE(IsMessage(init, kInitiation));
    Result keepalive = Decrypt(a.get(), Decrypt(b.get(), init.data).data);
    EXPECT_EQ(Decrypt(b.get(), keepalive.data).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(20);  // the old keys would be rejected by now; the new ones work
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(61));
    ExpectDelivered(a.get(), b.get(), Ipv4Packet(62));
}

// Whichever side made the keys: past the message count for renewal the sender starts a new
// handshake, and at the hard limit it stops using the keys and holds its packets for the new ones.
TEST_F(TwoEngines, MessageLimitsRenewAndThenRetireTheSendingKeys) {
    for (bool initiator_sends : {true, false}) {
        SetUp();
        const char* role = initiator_sends ? "initiator sends" : "responder sends";
        Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
        brenx_wg_tunnel* sender = initiator_sends ? a.get() : b.get();
        brenx_wg_tunnel* receiver = initiator_sends ? b.get() : a.get();
        clock.AdvanceSeconds(1);  // a young session: only the count asks for new keys
        SetSendCounterForTesting(sender, kRekeyAfterMessages);
        ExpectDelivered(sender, receiver, Ipv4Packet(60, 1));
        Result init = Tick(sender);
        ASSERT_TRUE(IsMessage(init, kInitiation)) << role;
        SetSendCounterForTesting(sender, kRejectAfterMessages - 1);
        ExpectDelivered(sender, receiver, Ipv4Packet(60, 2));  // the last counter still goes
        Message held = Ipv4Packet(60, 3);
        EXPECT_EQ(Encrypt(sender, held).kind, BRENX_WG_DONE) << role;
        Result response = Decrypt(receiver, init.data);
        ASSERT_TRUE(IsMessage(response, kResponse)) << role;
        Result released = Decrypt(sender, response.data);
        ASSERT_TRUE(IsMessage(released, kTransport)) << role;
        Result got = Decrypt(receiver, released.data);
        EXPECT_EQ(got.data, held) << role;
    }
}

TEST_F(TwoEngines, SessionsAreRejectedAfterTheirTime) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    Result late = Encrypt(b.get(), Ipv4Packet(60));
    clock.AdvanceSeconds(180);
    EXPECT_TRUE(IsError(Decrypt(a.get(), late.data), BRENX_WG_ERR_CONNECTION_EXPIRED));
    // Neither side sends on the old keys: both need a new handshake first.
    EXPECT_TRUE(IsMessage(Encrypt(b.get(), Ipv4Packet(60)), kInitiation));
    EXPECT_TRUE(IsMessage(Encrypt(a.get(), Ipv4Packet(60)), kInitiation));
    // Long after, the keys are erased and the message is not even recognised.
    clock.AdvanceSeconds(400);
    Tick(a.get());
    EXPECT_TRUE(IsError(Decrypt(a.get(), late.data), BRENX_WG_ERR_WRONG_INDEX));
}

TEST_F(TwoEngines, HandshakeRetriesWithJitterThenGivesUp) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    ASSERT_TRUE(IsMessage(init, kInitiation));
    clock.AdvanceSeconds(4.9);
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(0.5);  // past 5 s plus the largest jitter
    Result retry = Tick(a.get());
    ASSERT_TRUE(IsMessage(retry, kInitiation));
    EXPECT_NE(retry.data, init.data);
    int retries = 1;
    Result r;
    for (int i = 0; i < 200; ++i) {
        clock.AdvanceSeconds(0.5);
        r = Tick(a.get());
        if (r.kind != BRENX_WG_WRITE_TO_NETWORK) {
            if (r.kind == BRENX_WG_ERROR) break;
            continue;
        }
        ++retries;
    }
    EXPECT_TRUE(IsError(r, BRENX_WG_ERR_CONNECTION_EXPIRED));
    EXPECT_GE(retries, 14);  // 90 s of retries 5 s apart plus jitter, seen at 0.5 s steps
    EXPECT_LE(retries, 18);
    // The queued packet went with the attempt: a later handshake delivers nothing old.
    clock.AdvanceSeconds(1);
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
    Message confirm = Handshake(a.get(), b.get(), Ipv4Packet(77, 7));
    Result got = Decrypt(b.get(), confirm);
    EXPECT_EQ(got.data, Ipv4Packet(77, 7));
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
}

TEST_F(TwoEngines, KeepalivesAndSilenceTimers) {
    a = MakeTunnel(a_keys, b_keys, 40);
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    // B received data and sent nothing: after 10 s it owes a keepalive.
    clock.AdvanceSeconds(9.9);
    EXPECT_EQ(Tick(b.get()).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(0.2);
    Result keepalive = Tick(b.get());
    ASSERT_TRUE(IsMessage(keepalive, kTransport, kKeepaliveSize));
    EXPECT_EQ(Decrypt(a.get(), keepalive.data).kind, BRENX_WG_DONE);
    EXPECT_EQ(Tick(b.get()).kind, BRENX_WG_DONE);
    // A's persistent keepalive: 40 s after the last thing it sent.
    clock.AdvanceSeconds(29.8);
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(0.3);
    Result persistent = Tick(a.get());
    ASSERT_TRUE(IsMessage(persistent, kTransport, kKeepaliveSize));
    EXPECT_EQ(Decrypt(b.get(), persistent.data).kind, BRENX_WG_DONE);
    // B sends data that is never answered: 15 s later it tries a new handshake.
    ASSERT_TRUE(IsMessage(Encrypt(b.get(), Ipv4Packet(60)), kTransport));
    clock.AdvanceSeconds(14.9);
    EXPECT_EQ(Tick(b.get()).kind, BRENX_WG_DONE);
    clock.AdvanceSeconds(0.2);
    EXPECT_TRUE(IsMessage(Tick(b.get()), kInitiation));
}

TEST_F(TwoEngines, ResponderUnderLoadAsksForCookie) {
    // Many tunnels holding A's keys flood B with valid initiations within one second.
    std::vector<TunnelPtr> senders;
    std::vector<Message> initiations;
    for (int i = 0; i < 12; ++i) {
        senders.push_back(MakeTunnel(a_keys, b_keys));
        initiations.push_back(Encrypt(senders.back().get(), Ipv4Packet(60)).data);
    }
    int cookies = 0;
    Result reply;
    for (const auto& init : initiations) {
        reply = Decrypt(b.get(), init);
        if (reply.kind == BRENX_WG_WRITE_TO_NETWORK && reply.data[0] == kCookie) ++cookies;
    }
    EXPECT_EQ(cookies, 12 - 8);
    ASSERT_TRUE(IsMessage(reply, kCookie, 64));
    brenx_wg_tunnel* last = senders.back().get();
    EXPECT_EQ(Decrypt(last, reply.data).kind, BRENX_WG_DONE);
    // The same cookie reply again (or one for another sender) changes nothing.
    EXPECT_TRUE(IsError(Decrypt(last, reply.data), BRENX_WG_ERR_UNEXPECTED_PACKET));
    // The reply is bound to the MAC of the message it answers.
    EXPECT_TRUE(IsError(Decrypt(senders[0].get(), reply.data), BRENX_WG_ERR_INVALID_AEAD_TAG));
    Message other_index = reply.data;
    other_index[4] ^= 1;
    EXPECT_TRUE(IsError(Decrypt(senders[1].get(), other_index), BRENX_WG_ERR_WRONG_INDEX));

    // Still under load 5 s later: the retry carries a valid MAC2 and is answered.
    clock.AdvanceSeconds(5.4);
    for (int i = 0; i < 9; ++i) {
        TunnelPtr t = MakeTunnel(a_keys, b_keys);
        Decrypt(b.get(), Encrypt(t.get(), Ipv4Packet(60)).data);
        clock.Advance(kMillisecond);
    }
    clock.AdvanceSeconds(0.025);  // clear of the per-peer initiation rate limit
    Message no_cookie = Encrypt(MakeTunnel(a_keys, b_keys).get(), Ipv4Packet(60)).data;
    EXPECT_TRUE(IsMessage(Decrypt(b.get(), no_cookie), kCookie));
    Result retry = Tick(last);
    ASSERT_TRUE(IsMessage(retry, kInitiation));
    Result response = Decrypt(b.get(), retry.data);
    ASSERT_TRUE(IsMessage(response, kResponse));
    Result confirm = Decrypt(last, response.data);
    ASSERT_TRUE(IsMessage(confirm, kTransport));
    EXPECT_EQ(Decrypt(b.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
}

TEST_F(TwoEngines, BufferAndPacketErrors) {
    uint8_t small[100];
    Message big = Ipv4Packet(200);
    brenx_wg_result r = brenx_wg_encrypt(a.get(), big.data(), 200, small, sizeof small);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    r = brenx_wg_decrypt(b.get(), init.data.data(), 148, small, 91);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    r = brenx_wg_decrypt(b.get(), init.data.data(), 148, nullptr, kCapacity);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Result response = Decrypt(b.get(), init.data);
    Message keepalive = Decrypt(a.get(), response.data).data;
    r = brenx_wg_decrypt(b.get(), keepalive.data(), 32, nullptr, 0);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Decrypt(b.get(), keepalive);
    // Decrypted payloads that are not IP packets of a length that fits are refused.
    Message not_ip = Ipv4Packet(60);
    not_ip[0] = 0x55;
    Message too_long = Ipv4Packet(60);
    too_long[3] = 65;  // beyond the padding too
    Message short_v6 = Ipv6Packet(8);
    short_v6[5] = 9;
    for (const Message& m : {not_ip, too_long, short_v6})
        EXPECT_TRUE(
            IsError(Decrypt(b.get(), Encrypt(a.get(), m).data), BRENX_WG_ERR_INVALID_PACKET));
    // A packet shorter than its padding comes out at its own length.
    Message tiny = Ipv4Packet(21);
    Result got = Decrypt(b.get(), Encrypt(a.get(), tiny).data);
    EXPECT_EQ(got.size, 21u);
    EXPECT_TRUE(IsError(Encrypt(a.get(), Message{}), BRENX_WG_ERR_INVALID_PACKET));
}

TEST_F(TwoEngines, QueuedPacketThatDoesNotFitTheBufferWaitsForTheNextCall) {
    Message packet = Ipv4Packet(1400, 5);
    Result init = Encrypt(a.get(), packet);
    ASSERT_TRUE(IsMessage(init, kInitiation));
    Result response = Decrypt(b.get(), init.data);
    ASSERT_TRUE(IsMessage(response, kResponse));
    uint8_t small[100];
    brenx_wg_result r = brenx_wg_decrypt(a.get(), response.data.data(),
                                         static_cast<uint32_t>(response.size), small, sizeof small);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    r = brenx_wg_tick(a.get(), nullptr, 0);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    // A new packet that would fit is refused rather than pushing the waiting one out.
    Message refused = Ipv4Packet(40, 6);
    r = brenx_wg_encrypt(a.get(), refused.data(), 40, small, sizeof small);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Result sent = Tick(a.get());
    ASSERT_TRUE(IsMessage(sent, kTransport));
    Result got = Decrypt(b.get(), sent.data);
    ASSERT_EQ(got.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    EXPECT_EQ(got.data, packet);
    EXPECT_EQ(Tick(a.get()).kind, BRENX_WG_DONE);
}

// A refused transport message leaves nothing of its plaintext in the caller's buffer.
TEST_F(TwoEngines, RefusedTransportMessagesLeaveNoPlaintextBehind) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    Message packet = Ipv4Packet(200, 0x5A);
    Message sent = Encrypt(a.get(), packet).data;
    Message bad_tag = sent;
    bad_tag.back() ^= 0x01;
    EXPECT_EQ(Decrypt(b.get(), sent).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    const struct {
        const char* name;
        const Message& message;
        int error;
    } cases[] = {{"bad tag", bad_tag, BRENX_WG_ERR_INVALID_AEAD_TAG},
                 {"replayed", sent, BRENX_WG_ERR_DUPLICATE_COUNTER}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(kCapacity, 0xEE);
        brenx_wg_result r =
            brenx_wg_decrypt(b.get(), c.message.data(), static_cast<uint32_t>(c.message.size()),
                             buffer.data(), kCapacity);
        EXPECT_TRUE(IsError({r.kind, r.size, {}}, c.error)) << c.name;
        auto payload =
            std::search(buffer.begin(), buffer.end(), packet.begin() + 20, packet.begin() + 60);
        EXPECT_TRUE(payload == buffer.end()) << c.name << ": plaintext left in the buffer";
    }
}

TEST_F(TwoEngines, DamagedMessagesNeverDeliverAndNeverHurt) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<uint8_t>(random()); };
    for (int i = 0; i < 3000; ++i) {
        Message message = Encrypt(a.get(), Ipv4Packet(20 + random() % 200)).data;
        Message damaged = message;
        switch (i % 3) {
            case 0:  // flipped bits past the header
                for (int n = 1 + random() % 3; n > 0; --n)
                    damaged[4 + random() % (damaged.size() - 4)] ^= 1 << (random() % 8);
                break;
            case 1:  // cut short or lengthened
                damaged.resize(random() % 2 ? random() % damaged.size()
                                            : damaged.size() + 1 + random() % 40);
                break;
            default:  // noise of every type and length behind a clean header
                damaged.resize(random() % 200);
                for (auto& b : damaged) b = byte();
                if (damaged.size() >= 4)
                    damaged[0] = 1 + random() % 4, damaged[1] = damaged[2] = damaged[3] = 0;
        }
        if (damaged == message) continue;
        Result r = Decrypt(b.get(), damaged);
        ASSERT_NE(r.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4) << "iteration " << i;
        ASSERT_NE(r.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV6) << "iteration " << i;
    }
    // The tunnel still works afterwards.
    ExpectDelivered(a.get(), b.get(), Ipv4Packet(90));
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(91));
}

std::vector<std::string> log_lines;

TEST_F(TwoEngines, LogLinesHaveTheFixedPrefixAndNoSecrets) {
    brenx_wg_set_log_hook([](const char* line) { log_lines.emplace_back(line); });
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    brenx_wg_set_log_hook(nullptr);
    Encrypt(a.get(), Ipv4Packet(50));
    ASSERT_GE(log_lines.size(), 3u);
    for (const std::string& line : log_lines) {
        ASSERT_GT(line.size(), 29u) << line;
        EXPECT_EQ(line[27], ' ') << line;
        EXPECT_EQ(line.back(), '\n') << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        for (const std::string& secret : {a_keys.private_text, b_keys.private_text})
            EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
    }
    size_t count = log_lines.size();
    TunnelPtr c = MakeTunnel(a_keys, b_keys);
    Encrypt(c.get(), Ipv4Packet(50));
    EXPECT_EQ(log_lines.size(), count) << "hook removed";
}

}  // namespace
}  // namespace brenx::wg
