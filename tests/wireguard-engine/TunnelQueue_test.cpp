// Packets that wait for a session: they come out in order, one per call, and none of a full
// queue is lost when the keys are confirmed.
#include <gtest/gtest.h>

#include <vector>

#include "Tunnel.h"
#include "wireguard-engine/TunnelTestSupport.h"

namespace brenx::wg {
namespace {

using namespace tunneltest;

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

}  // namespace
}  // namespace brenx::wg
