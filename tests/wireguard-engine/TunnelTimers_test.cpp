// The timers of a tunnel on a clock the test moves: keepalives, renewal of keys by time and by
// message count, retries of the handshake and the end of old sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Tunnel.h"
#include "wireguard-engine/TunnelTestSupport.h"

namespace brenx::wg {
namespace {

using namespace tunneltest;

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

}  // namespace
}  // namespace brenx::wg
