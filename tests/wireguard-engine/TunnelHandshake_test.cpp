// Handshakes between two engines: from either side, crossed, with wrong or preshared keys,
// replayed initiations, and a responder under load that asks for a cookie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tunnel.h"
#include "wireguard-engine/TunnelTestSupport.h"

namespace brenx::wg {
namespace {

using namespace tunneltest;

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

}  // namespace
}  // namespace brenx::wg
