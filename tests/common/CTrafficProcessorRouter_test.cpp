// The router between the device and the peers: where each packet goes, what is dropped, and the
// rule that a peer without the server flag speaks only for its own VPN address.

#include <gtest/gtest.h>

#include "CWireguardCrypto.h"
#include "IpParser.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/Ipv4UdpPacket.h"
#include "common/NatTestSupport.h"
#include "common/ScriptedRelay.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace {

using brenx_test::MemoryVpn;

std::string NewPublicKey() {
    CWireguardCrypto::Key privateKey = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key publicKey = CWireguardCrypto::GetPublicKey(privateKey);
    return CWireguardCrypto::KeyToBase64(publicKey);
}

CTrafficProcessor::peerParameters Listed(uint32_t id, bool server) {
    CTrafficProcessor::peerParameters p;
    p.name = server ? "lab" : "peer-" + std::to_string(id);
    p.publicKey = NewPublicKey();
    p.verified = p.live = true;
    p.server = server;
    p.id = id;
    return p;
}

// A node with id 2 and a device in memory, on a scripted relay, whose peers are the servers 1
// and 4 and the client 3; fresh tunnels for every case, so that each delivery to a peer starts
// with a handshake initiation that names the peer's tunnel id. The peers' own timers are held:
// a tunnel's first tick would start a handshake of its own.
class Router : public ::testing::Test {
protected:
    void Setup(bool isServer) {
        Access::SetName(*mEngine, isServer ? "lab" : "node-2", isServer);
        Access::RegenerateKeys(*mEngine);
        Access::SetRelayLink(*mEngine, mRelay.Address(), 1, 2, isServer);
        ASSERT_TRUE(Access::ReInit(*mEngine));
        Access::SetDevice(*mEngine, mVpn);
    }
    void FreshPeers() {
        Access::SetPeers(*mEngine,
                         {{1, Listed(1, true)}, {3, Listed(3, false)}, {4, Listed(4, true)}}, true);
        mRelay.Drain();
    }
    // The tunnel id of the next handshake initiation the relay gets.
    int NextInitiationTunnel() {
        Bytes datagram;
        sockaddr_in from{};
        if (!mRelay.ReceiveStartingWith({1}, datagram, from)) return -1;
        return datagram[1] << 16 | datagram[2] << 8 | datagram[3];
    }

    EngineHarness mEngine;
    ScriptedRelay mRelay;
    std::shared_ptr<MemoryVpn> mVpn = std::make_shared<MemoryVpn>();
};

TEST_F(Router, DevicePacketsGoToTheirPeerOrTheLowestExitServer) {
    Setup(false);
    struct Case {
        const char* to;
        int tunnel;  // the peer it goes to; 0: the own device
    } cases[] = {{"172.30.0.3", 3}, {"172.30.0.4", 4},  {"192.0.2.1", 1},
                 {"172.30.0.0", 1}, {"172.30.0.77", 1}, {"172.30.0.2", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        FreshPeers();
        size_t written = mVpn->WrittenCount();
        EXPECT_TRUE(Access::Route(*mEngine, 0, Ipv4Udp("172.30.0.2", c.to, 16)));
        if (c.tunnel == 0) {
            EXPECT_EQ(mVpn->WrittenCount(), written + 1);
        } else {
            EXPECT_EQ(NextInitiationTunnel(), c.tunnel);
        }
    }
}

TEST_F(Router, BroadcastMulticastAndUnparsablePacketsGoNowhere) {
    Setup(false);
    FreshPeers();
    struct Case {
        Bytes packet;
        bool result;
    } cases[] = {{Ipv4Udp("172.30.0.2", "172.30.255.255", 8), true},
                 {Ipv4Udp("172.30.0.2", "224.0.0.251", 8), true},
                 {Ipv4Udp("172.30.0.2", "255.255.255.255", 8), true},
                 {Ipv4Udp("172.30.0.2", "0.0.0.0", 8), true},
                 {Bytes{0x45, 0, 0}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Access::Route(*mEngine, 0, c.packet), c.result);
    }
    EXPECT_EQ(mVpn->WrittenCount(), 0u);
    EXPECT_EQ(mEngine.Log().Count("IP packet cannot be parsed: "), 1u);
}

TEST_F(Router, PeerWithoutServerFlagSpeaksOnlyForItsOwnAddress) {
    Setup(false);
    FreshPeers();
    struct Case {
        unsigned peer;
        const char* from;
        bool delivered;
    } cases[] = {{3, "172.30.0.3", true},   // a client for itself
                 {3, "172.30.0.4", false},  // a client posing as another node
                 {3, "192.0.2.9", false},   // a client posing as the outside world
                 {1, "192.0.2.9", true},    // the exit server brings answers from outside
                 {4, "172.30.0.3", true}};
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.peer) + " " + c.from);
        size_t written = mVpn->WrittenCount();
        EXPECT_TRUE(Access::Route(*mEngine, c.peer, Ipv4Udp(c.from, "172.30.0.2", 16)));
        EXPECT_EQ(mVpn->WrittenCount(), written + (c.delivered ? 1 : 0));
        if (!c.delivered) ++dropped;
        EXPECT_EQ(Access::DroppedBySender(*mEngine), dropped);
    }
}

TEST_F(Router, ServerForwardsBetweenPeersAndHandsTheRestToItsExits) {
    Setup(true);
    FreshPeers();
    // From client 3 to the node 4: encrypted again for 4.
    EXPECT_TRUE(Access::Route(*mEngine, 3, Ipv4Udp("172.30.0.3", "172.30.0.4", 16)));
    EXPECT_EQ(NextInitiationTunnel(), 4);
    struct Case {
        unsigned char protocol;
        const char* to;
        uint8_t port;
        bool result;
        uint64_t flows;
    } cases[] = {// The UDP NAT opens a flow (to the VPN DNS address, behind which no DNS server is
                 // set here: the flow gets no socket and nothing leaves this host).
                 {17, "172.30.255.254", 53, true, 1},
                 // The VPN DNS address is the exit's on the DNS port only.
                 {17, "172.30.255.254", 9, false, 1},
                 // Nothing goes into the server host itself, nor into the VPN network that no
                 // node holds.
                 {17, "127.0.0.1", 9, false, 1},
                 {17, "172.30.0.9", 9, false, 1},
                 // The TCP NAT takes it, and drops a segment without SYN of a flow it never saw.
                 {6, "192.0.2.1", 9, false, 1},
                 {17, "240.0.0.1", 9, true, 1},
                 {1, "192.0.2.1", 9, false, 1},
                 {47, "192.0.2.1", 9, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " " + c.to + ":" + std::to_string(c.port));
        Bytes packet = Ipv4Udp("172.30.0.3", c.to, 16, 0, c.protocol);
        packet[23] = c.port;  // the discard port, not DNS, unless the case says otherwise
        EXPECT_EQ(Access::Route(*mEngine, 3, packet), c.result);
        EXPECT_EQ(Access::SocketsNeeded(*mEngine), c.flows);
    }
    EXPECT_EQ(mVpn->WrittenCount(), 0u);
}

TEST_F(Router, StopPacketFromAPeerIsLogged) {
    Setup(true);
    FreshPeers();
    Bytes stop = Ipv4Udp("172.30.0.3", "192.0.2.1", 3, 0, 255);
    // Protocol 255 carries its payload right behind the IP header.
    stop.resize(20 + 11);
    const char text[] = "brenx stop";
    std::copy(text, text + 11, stop.begin() + 20);
    stop[3] = static_cast<unsigned char>(stop.size());
    // Header checksum again for the new length.
    stop[10] = stop[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(stop[i] << 8 | stop[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    stop[10] = static_cast<unsigned char>(~sum >> 8);
    stop[11] = static_cast<unsigned char>(~sum);
    EXPECT_TRUE(Access::Route(*mEngine, 0, stop));
    EXPECT_EQ(mEngine.Log().Count("Stop packet processed"), 0u);
    const BurstTimer burst;
    EXPECT_TRUE(Access::Route(*mEngine, 3, stop));
    EXPECT_EQ(mEngine.Log().Count("Stop packet processed"), 1u);
    // A peer repeating it does not repeat the line each time.
    for (int i = 0; i < 200; ++i) Access::Route(*mEngine, 3, stop);
    const size_t printed = CountLimited(mEngine.Log(), "Stop packet processed").printed;
    EXPECT_LE(printed, burst.MostLimitedLines());
}

// A whole packet given new addresses: both checksums are recomputed here from scratch; two
// addresses of different families leave the packet untouched and deliver nothing.
TEST_F(Router, PacketIsReaddressedInPlaceBeforeItIsDelivered) {
    Setup(false);
    auto to = Access::V4("172.30.0.2", 4000);
    auto from = Access::V4("198.51.100.7", 443);
    Bytes packet =
        nat_test::Ipv4Tcp("172.30.0.9", 1000, "192.0.2.1", 80, nat_test::kSyn, {}, {'h', 'i'});
    ASSERT_TRUE(Access::SendDataPacketToDevice(*mEngine, to, from, IpParser::kProtocolTcp, packet));
    Bytes written;
    ASSERT_TRUE(mVpn->TakeWritten(written));
    EXPECT_EQ(written, packet);
    nat_test::Segment segment = nat_test::Read(written);
    EXPECT_EQ(segment.from, "198.51.100.7");
    EXPECT_EQ(segment.fromPort, 443);
    EXPECT_EQ(segment.to, "172.30.0.2");
    EXPECT_EQ(segment.toPort, 4000);
    EXPECT_TRUE(segment.checksumsValid);

    TaskProcessor::sockaddr_union v6{};
    v6.sin6.sin6_family = AF_INET6;
    Bytes before = packet;
    const size_t delivered = mVpn->WrittenCount();
    EXPECT_FALSE(Access::SendDataPacketToDevice(*mEngine, to, v6, IpParser::kProtocolTcp, packet));
    EXPECT_FALSE(
        Access::SendDataPacketToDevice(*mEngine, v6, from, IpParser::kProtocolTcp, packet));
    EXPECT_EQ(packet, before);
    Bytes cut(packet.begin(), packet.begin() + 12);
    EXPECT_FALSE(Access::SendDataPacketToDevice(*mEngine, to, from, IpParser::kProtocolTcp, cut));
    EXPECT_EQ(mVpn->WrittenCount(), delivered);
}

// Packets that have nowhere to go, one after the other: each kind of line is printed now and
// then, not once a packet.
TEST_F(Router, FloodOfUndeliverablePacketsPrintsAFewLinesPerKind) {
    Setup(false);
    FreshPeers();
    Bytes truncated = Ipv4Udp("172.30.0.3", "172.30.0.2", 16);
    truncated.resize(12);
    struct Case {
        unsigned fromPeer;
        Bytes packet;
        const char* text;
        bool noPeers;
    } cases[] = {
        {3, truncated, "IP packet cannot be parsed: ", false},
        {3, Ipv4Udp("172.30.0.9", "172.30.0.2", 16), "with a source not its own dropped", false},
        {0, Ipv4Udp("172.30.0.2", "192.0.2.1", 16), "VPN session cannot be found for", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.noPeers) Access::SetPeers(*mEngine, {});
        const BurstTimer burst;
        for (int i = 0; i < 200; ++i) Access::Route(*mEngine, c.fromPeer, c.packet);
        LimitedLines lines = CountLimited(mEngine.Log(), c.text);
        EXPECT_GE(lines.printed, 1u);
        EXPECT_LE(lines.printed, burst.MostLimitedLines());
    }
}

}  // namespace
