// The exit of a server, inside a namespace of the test's own: flows addressed into the server
// host itself (its loopback net, "this network", and by the namespace's routes every other
// address it holds) or to where it has no route are refused before any socket is made, an
// ordinary destination is carried, and the VPN DNS address still reaches the configured DNS
// server although that one listens on loopback.

#include <errno.h>
#include <net/if.h>

#include <functional>

#include "CWireguardCrypto.h"
#include "ExitFlowLimits.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"
#include "common/RouteTestSupport.h"

namespace {

using namespace nat_test;

constexpr uint16_t kPort = 7000;
constexpr const char* kDevice = "172.30.0.3";
constexpr const char* kVpnDns = "172.30.255.254";
constexpr const char* kLocalResolver = "127.0.0.53";

enum class Fate {
    Refused,  // a reset for a SYN, nothing for a datagram; one line; no socket
    Dropped,  // neither carried nor answered, for a reason of its own
    Carried,  // reaches the namespace's listener or DNS server
};

struct Case {
    const char* to;
    uint16_t port;
    Fate tcp;
    Fate udp;
};

// Carried cases last: the catch-all listener must see nothing before them.
const Case kCases[] = {
    {"127.0.0.1", kPort, Fate::Refused, Fate::Refused},
    {"127.1.2.3", kPort, Fate::Refused, Fate::Refused},
    {"0.1.2.3", kPort, Fate::Refused, Fate::Refused},
    // The router drops the unspecified address as a destination before any exit sees it.
    {"0.0.0.0", kPort, Fate::Dropped, Fate::Dropped},
    // DNS over TCP is not carried at all; over UDP it goes to the configured server.
    {kVpnDns, 53, Fate::Dropped, Fate::Carried},
    {kDestination, kPort, Fate::Carried, Fate::Carried},
};

std::string RefusedLine(const char* protocol, const Case& c) {
    return std::string(protocol) + " " + c.to + ":" + std::to_string(c.port) +
           " from localhost refused";
}

// Bound to every address of the namespace: whatever reaches its host on the port arrives here.
int CatchAllOn(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    auto any = Access::V4("0.0.0.0", port);
    if (bind(fd, &any.sa, sizeof(sockaddr_in)) != 0 || (type == SOCK_STREAM && listen(fd, 8))) {
        close(fd);
        return -1;
    }
    return fd;
}

int CatchAll(int type) { return CatchAllOn(type, kPort); }

using Exit = NatInNamespace;

TEST_F(Exit, TcpIntoTheServerHostIsAnsweredWithAResetAndOpensNothing) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        int listener = CatchAll(SOCK_STREAM);
        ASSERT_GE(listener, 0);
        uint16_t sourcePort = 41000;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.to);
            Access::ForgetHeldLines(*engine);
            ++sourcePort;
            uint64_t flowsBefore = Access::SocketsNeeded(*engine);
            bool result =
                Access::Route(*engine, 0, Ipv4Tcp(kDevice, sourcePort, c.to, c.port, kSyn));
            EXPECT_EQ(engine.Log().Count(RefusedLine("TCP", c)), c.tcp == Fate::Refused ? 1u : 0u);
            if (c.tcp == Fate::Carried) {
                EXPECT_TRUE(result);
                EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore + 1);
                // The SYN goes on to the host, and the exit connects to the destination.
                Bytes written;
                ASSERT_TRUE(vpn.TakeWritten(written));
                EXPECT_EQ(Read(written).to, kOwnAddress);
                ASSERT_TRUE(Readable(listener));
                int accepted = accept(listener, nullptr, nullptr);
                ASSERT_GE(accepted, 0);
                sockaddr_in reached{};
                socklen_t length = sizeof(reached);
                getsockname(accepted, reinterpret_cast<sockaddr*>(&reached), &length);
                char text[INET_ADDRSTRLEN];
                EXPECT_STREQ(inet_ntop(AF_INET, &reached.sin_addr, text, sizeof(text)),
                             kDestination);
                close(accepted);
                continue;
            }
            if (c.tcp == Fate::Refused) {
                EXPECT_FALSE(result);
            }
            EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore);
            EXPECT_TRUE(Access::TcpSessions(*engine).empty());
            if (c.tcp == Fate::Dropped) {
                EXPECT_EQ(vpn.WrittenCount(), 0u);
                continue;
            }
            // What a host that refuses the connection answers (RFC 793, reset generation): no
            // sequence number, the SYN acknowledged, from the address the device called.
            Bytes written;
            ASSERT_TRUE(vpn.TakeWritten(written));
            ASSERT_EQ(written.size(), 40u);
            Segment reset = Read(written);
            EXPECT_EQ(reset.from, c.to);
            EXPECT_EQ(reset.fromPort, c.port);
            EXPECT_EQ(reset.to, kDevice);
            EXPECT_EQ(reset.toPort, sourcePort);
            EXPECT_EQ(reset.flags, kRst | kAck);
            EXPECT_EQ(reset.sequence, 0u);
            EXPECT_EQ(reset.acknowledgment, 0x12000001u);
            EXPECT_TRUE(reset.checksumsValid);
        }
        // Nothing but the carried flow ever reached the host's listener.
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        close(listener);
        // A SYN as stacks send it, with options, here with data too: the reset acknowledges the
        // SYN and the data, not the options.
        Bytes mss{2, 4, 0x05, 0xB4}, data{'a', 'b', 'c'};
        EXPECT_FALSE(Access::Route(*engine, 0,
                                   Ipv4Tcp(kDevice, 41999, "127.0.0.1", kPort, kSyn, mss, data)));
        Bytes written;
        ASSERT_TRUE(vpn.TakeWritten(written));
        EXPECT_EQ(Read(written).acknowledgment, 0x12000004u);
        EXPECT_TRUE(Read(written).checksumsValid);
        // Segments other than an opening SYN end without an answer or a line.
        size_t lines = engine.Log().Count("");
        for (uint8_t flags : {kAck, kRst, kFin, uint8_t(kSyn | kAck)})
            EXPECT_FALSE(
                Access::Route(*engine, 0, Ipv4Tcp(kDevice, 42000, "127.0.0.1", kPort, flags)));
        EXPECT_EQ(vpn.WrittenCount(), 0u);
        EXPECT_EQ(engine.Log().Count(""), lines);
    });
}

TEST_F(Exit, UdpIntoTheServerHostGetsNoSocketWhileTheVpnDnsAddressStillWorks) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        UdpSocket resolver(kLocalResolver, 53);
        ASSERT_TRUE(resolver.Bound());
        Access::SetDnsServer(*engine, kLocalResolver);
        int catchAll = CatchAll(SOCK_DGRAM);
        ASSERT_GE(catchAll, 0);
        uint16_t sourcePort = 43000;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.to);
            Access::ForgetHeldLines(*engine);
            ++sourcePort;
            uint64_t flowsBefore = Access::SocketsNeeded(*engine);
            Bytes payload =
                c.port == 53 ? DnsQuery(0x4242, "exit.test", 1) : Bytes(c.to, c.to + strlen(c.to));
            bool result =
                Access::Route(*engine, 0, UdpPacket(kDevice, sourcePort, c.to, c.port, payload));
            EXPECT_EQ(engine.Log().Count(RefusedLine("UDP", c)), c.udp == Fate::Refused ? 1u : 0u);
            if (c.udp != Fate::Carried) {
                EXPECT_EQ(result, c.udp == Fate::Dropped);
                EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore);
                EXPECT_TRUE(Access::UdpSessions(*engine).empty());
                continue;
            }
            EXPECT_TRUE(result);
            EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore + 1);
            if (c.port != 53) {
                ASSERT_TRUE(Readable(catchAll));
                Bytes received(64);
                ssize_t got = recv(catchAll, received.data(), received.size(), 0);
                ASSERT_GT(got, 0);
                received.resize(static_cast<size_t>(got));
                EXPECT_EQ(received, payload);
                continue;
            }
            // The query reaches the resolver on loopback, and its answer comes back from the
            // address the device asked.
            Bytes query;
            sockaddr_in from{};
            ASSERT_TRUE(resolver.Receive(query, from));
            EXPECT_EQ(query, payload);
            Bytes response = DnsResponse(0x4242, "exit.test", 1, "192.0.2.77");
            resolver.SendTo(response, from);
            Bytes written;
            ASSERT_TRUE(vpn.TakeWritten(written));
            Datagram answer = ReadDatagram(written);
            EXPECT_EQ(answer.from, kVpnDns);
            EXPECT_EQ(answer.fromPort, 53);
            EXPECT_EQ(answer.to, kDevice);
            EXPECT_EQ(answer.toPort, sourcePort);
            EXPECT_EQ(answer.payload, response);
        }
        // Nothing but the carried datagram ever reached the host's socket.
        char byte;
        EXPECT_EQ(recv(catchAll, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        close(catchAll);
    });
}

// Addresses of the VPN network that no node holds: a socket of the exit that sent there would
// come back through the server's device as a new flow, and so on without end. The VPN DNS
// address is the exit's on the DNS port only.
struct VpnCase {
    const char* to;
    uint16_t port;
};
const VpnCase kUnheld[] = {
    {"172.30.5.5", 9999},  // a node that is offline or never was
    {"172.30.0.0", 9999},  // host part 0
    {"172.30.0.3", 80},    // a client not among the peers
    {kVpnDns, kPort},      // the VPN DNS address on another port
    {kVpnDns, 5353},      {kVpnDns, 123},
};

std::string VpnRefusedLine(const char* protocol, const VpnCase& c) {
    return std::string(protocol) + " " + c.to + ":" + std::to_string(c.port) +
           " from localhost refused - no node of the VPN network holds it";
}

TEST_F(Exit, TcpIntoTheVpnNetworkThatNoNodeHoldsIsResetAndOpensNothing) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        uint16_t sourcePort = 44000;
        for (const VpnCase& c : kUnheld) {
            SCOPED_TRACE(std::string(c.to) + ":" + std::to_string(c.port));
            ++sourcePort;
            uint64_t flowsBefore = Access::SocketsNeeded(*engine);
            size_t linesBefore = engine.Log().Count(" from localhost refused - no node");
            EXPECT_FALSE(
                Access::Route(*engine, 0, Ipv4Tcp("172.30.0.2", sourcePort, c.to, c.port, kSyn)));
            EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore);
            EXPECT_TRUE(Access::TcpSessions(*engine).empty());
            // At most one such line a second, however many flows are refused.
            EXPECT_LE(engine.Log().Count(" from localhost refused - no node"), linesBefore + 1);
            Bytes written;
            ASSERT_TRUE(vpn.TakeWritten(written));
            Segment reset = Read(written);
            EXPECT_EQ(reset.from, c.to);
            EXPECT_EQ(reset.fromPort, c.port);
            EXPECT_EQ(reset.to, "172.30.0.2");
            EXPECT_EQ(reset.toPort, sourcePort);
            EXPECT_EQ(reset.flags, kRst | kAck);
            EXPECT_EQ(reset.acknowledgment, 0x12000001u);
            EXPECT_TRUE(reset.checksumsValid);
        }
        EXPECT_EQ(engine.Log().Count(VpnRefusedLine("TCP", kUnheld[0])), 1u);
        // Other segments of such a flow end without an answer.
        for (uint8_t flags : {kAck, kRst, kFin, uint8_t(kSyn | kAck)})
            EXPECT_FALSE(
                Access::Route(*engine, 0, Ipv4Tcp("172.30.0.2", 45000, "172.30.5.5", 80, flags)));
        EXPECT_EQ(vpn.WrittenCount(), 0u);
    });
}

TEST_F(Exit, UdpToTheVpnDnsAddressGoesToTheDnsServerOnPort53OnlyAndUnheldAddressesGetNoSocket) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        // The DNS server listens on loopback, as a local stub resolver does; services of the
        // host bound to the wildcard address listen on the other ports of the table.
        UdpSocket resolver(kLocalResolver, 53);
        ASSERT_TRUE(resolver.Bound());
        Access::SetDnsServer(*engine, kLocalResolver);
        std::vector<int> services;
        for (uint16_t port : {kPort, uint16_t(5353), uint16_t(123), uint16_t(9999), uint16_t(80)})
            services.push_back(CatchAllOn(SOCK_DGRAM, port));
        for (int fd : services) ASSERT_GE(fd, 0);
        uint16_t sourcePort = 46000;
        for (const VpnCase& c : kUnheld) {
            SCOPED_TRACE(std::string(c.to) + ":" + std::to_string(c.port));
            ++sourcePort;
            uint64_t flowsBefore = Access::SocketsNeeded(*engine);
            Access::Route(*engine, 0, UdpPacket("172.30.0.2", sourcePort, c.to, c.port, Text("x")));
            EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore);
            EXPECT_TRUE(Access::UdpSessions(*engine).empty());
            EXPECT_EQ(vpn.WrittenCount(), 0u);
        }
        EXPECT_EQ(engine.Log().Count(VpnRefusedLine("UDP", kUnheld[0])), 1u);
        // Port 53 of the VPN DNS address still reaches the DNS server, and the answer comes back.
        Bytes query = DnsQuery(0x5151, "exit.test", 1);
        EXPECT_TRUE(Access::Route(*engine, 0, UdpPacket("172.30.0.2", 47000, kVpnDns, 53, query)));
        Bytes received;
        sockaddr_in from{};
        ASSERT_TRUE(resolver.Receive(received, from));
        EXPECT_EQ(received, query);
        resolver.SendTo(DnsResponse(0x5151, "exit.test", 1, "192.0.2.77"), from);
        Bytes written;
        ASSERT_TRUE(vpn.TakeWritten(written));
        EXPECT_EQ(ReadDatagram(written).from, kVpnDns);
        // None of the host's other services heard anything.
        for (int fd : services) {
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
            close(fd);
        }
    });
}

CTrafficProcessor::peerParameters ClientPeer(uint32_t id) {
    CTrafficProcessor::peerParameters p;
    p.name = "peer-" + std::to_string(id);
    CWireguardCrypto::Key key = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key publicKey = CWireguardCrypto::GetPublicKey(key);
    p.publicKey = CWireguardCrypto::KeyToBase64(publicKey);
    p.verified = p.live = true;
    p.id = id;
    return p;
}

TEST_F(Exit, AClientAtItsFlowLimitIsRefusedWhileAnotherStillGetsNewFlows) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        Access::RegenerateKeys(*engine);
        ASSERT_TRUE(Access::SetPeers(*engine, {{3, ClientPeer(3)}}, true));
        // The destination accepts every connection and answers every datagram's port: flows
        // stay open and hold their sockets.
        int listener = CatchAll(SOCK_STREAM), datagrams = CatchAll(SOCK_DGRAM);
        ASSERT_GE(listener, 0);
        ASSERT_GE(datagrams, 0);
        // Descriptors: a TCP flow holds two, a UDP flow one.
        Access::SetExitFlowLimits(*engine, 4, 7);
        auto tcp = [&](unsigned from, uint16_t port) {
            const char* address = from == 0 ? "172.30.0.2" : "172.30.0.3";
            return Access::Route(*engine, from, Ipv4Tcp(address, port, kDestination, kPort, kSyn));
        };
        auto udp = [&](unsigned from, uint16_t port) {
            const char* address = from == 0 ? "172.30.0.2" : "172.30.0.3";
            return Access::Route(*engine, from,
                                 UdpPacket(address, port, kDestination, kPort, Text("u")));
        };
        Bytes written;
        // The device's first two TCP flows fill its share.
        for (uint16_t port : {50001, 50002}) {
            EXPECT_TRUE(tcp(0, port));
            ASSERT_TRUE(vpn.TakeWritten(written));
            EXPECT_EQ(Read(written).to, kOwnAddress);  // on to the host's stack
        }
        EXPECT_EQ(Access::ExitDescriptorsUsed(*engine), 4u);
        // Over it: a SYN is reset as a refusing destination would, a datagram dropped, and
        // neither opens anything.
        uint64_t flowsBefore = Access::SocketsNeeded(*engine);
        EXPECT_FALSE(tcp(0, 50003));
        ASSERT_TRUE(vpn.TakeWritten(written));
        Segment reset = Read(written);
        EXPECT_EQ(reset.flags, kRst | kAck);
        EXPECT_EQ(reset.from, kDestination);
        EXPECT_EQ(reset.toPort, 50003);
        EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore);
        EXPECT_FALSE(udp(0, 50004));
        EXPECT_EQ(vpn.WrittenCount(), 0u);
        EXPECT_TRUE(Access::UdpSessions(*engine).empty());
        EXPECT_EQ(Access::TcpSessions(*engine).size(), 2u);
        EXPECT_EQ(engine.Log().Count("from localhost refused - the client's flow limit is reached"),
                  1u);
        // The peer still gets new flows, up to what is left of the exit as a whole.
        EXPECT_TRUE(tcp(3, 51001));
        EXPECT_TRUE(udp(3, 51002));
        EXPECT_EQ(Access::ExitDescriptorsUsed(*engine), 7u);
        EXPECT_EQ(Access::UdpSessions(*engine).size(), 1u);
        EXPECT_EQ(Access::TcpSessions(*engine).size(), 3u);
        EXPECT_FALSE(udp(3, 51003));
        EXPECT_EQ(Access::UdpSessions(*engine).size(), 1u);
        // A closed flow gives its share back: the device opens a new one.
        for (const auto& session : Access::TcpSessions(*engine))
            if (ntohs(session->deviceSource.sin.sin_port) == 50001) Access::Close(*engine, session);
        EXPECT_EQ(Access::ExitDescriptorsUsed(*engine), 5u);
        while (vpn.WrittenCount() > 0) vpn.TakeWritten(written);
        EXPECT_TRUE(tcp(0, 50005));
        EXPECT_EQ(Access::ExitDescriptorsUsed(*engine), 7u);
        close(listener);
        close(datagrams);
    });
}

// The limits the program derives from its open-file limit, as the README states them.
TEST(ExitFlowLimits, FollowTheOpenFileLimitBelowFixedCeilings) {
    const struct {
        uint64_t openFiles, perClient, total;
    } cases[] = {
        {1024, 384, 768},        // reserve 256
        {20000, 8192, 17500},    // reserve 2,500: 4,096 TCP flows per client
        {1048576, 8192, 65536},  // ceilings
        {200, 0, 0},             // nothing left beside the reserve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openFiles);
        CExitFlowLimits::Limits limits = CExitFlowLimits::ForDescriptorLimit(c.openFiles);
        EXPECT_EQ(limits.perClient, c.perClient);
        EXPECT_EQ(limits.total, c.total);
    }
}

// A client that keeps knocking on the server host gets every SYN answered and nothing carried,
// but the log shows only a line now and then, each counting those held back.
TEST_F(Exit, FloodIntoTheServerHostPrintsAFewLinesThatCountTheRest) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        constexpr int kPackets = 300;
        const BurstTimer burst;
        for (int i = 0; i < kPackets; ++i) {
            uint16_t port = static_cast<uint16_t>(44000 + i);
            EXPECT_FALSE(
                Access::Route(*engine, 0, Ipv4Tcp(kDevice, port, "127.0.0.1", kPort, kSyn)));
            EXPECT_FALSE(Access::Route(*engine, 0,
                                       UdpPacket(kDevice, port, "127.0.0.1", kPort, Bytes{'x'})));
        }
        EXPECT_EQ(vpn.WrittenCount(), size_t(kPackets)) << "one reset per SYN";
        EXPECT_TRUE(Access::TcpSessions(*engine).empty());
        EXPECT_TRUE(Access::UdpSessions(*engine).empty());
        LimitedLines lines = CountLimited(engine.Log(), "refused - address of the server host");
        EXPECT_GE(lines.printed, 1u);
        EXPECT_LE(lines.printed, burst.MostLimitedLines());
        EXPECT_LE(lines.printed + lines.heldBack, size_t(2 * kPackets));
    });
}

// Every other address of the server host is as much its own as loopback: that of a second
// interface (a management LAN, a container bridge), a link-local one, its subnets' broadcast
// address; and where the host's routes lead nowhere there is nothing to carry. The exit asks the
// namespace's own routes, as it asks the host's.
class ExitHostRoutes : public NatInNamespace {
protected:
    // The exit as a server runs it, with this namespace's routes, and catch-all listeners that
    // would show any flow the exit wrongly carried.
    static void UseHostRoutes(EngineHarness& engine, int& tcpCatchAll, int& udpCatchAll) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        Access::SetRouteLookup(*engine, std::make_unique<StandInRoutes>());
        tcpCatchAll = CatchAll(SOCK_STREAM);
        udpCatchAll = CatchAll(SOCK_DGRAM);
        ASSERT_GE(tcpCatchAll, 0);
        ASSERT_GE(udpCatchAll, 0);
    }
    void SetUp() override {
        NatInNamespace::SetUp();
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
            {"ip", "addr", "add", "10.99.0.1/24", "dev", "lan0"},
            {"ip", "addr", "add", "169.254.7.7/16", "dev", "lan0"},
            {"ip", "link", "set", "lan0", "up"},
            {"ip", "link", "set", "lan1", "up"},
            {"ip", "route", "add", "10.98.0.0/24", "dev", "lan0"},
            {"ip", "route", "add", "unreachable", "10.5.0.0/16"},
            {"ip", "route", "add", "blackhole", "10.6.0.0/16"},
        };
        ASSERT_NO_FATAL_FAILURE(route_test::RunAll(*mNs, setup));
    }
};

struct HostRouteCase {
    const char* to;
    const char* reason;
};
const HostRouteCase kHostRouteCases[] = {
    {"10.99.0.1", "address of the server host"},
    {"169.254.7.7", "address of the server host"},
    {kOwnAddress, "address of the server host"},
    {"10.99.0.255", "broadcast or multicast address"},
    {"10.5.0.1", "no route to it"},
    {"10.6.0.1", "no route to it"},
    {"203.0.113.5", "no route to it"},
};

TEST_F(ExitHostRoutes, FlowsToAnyAddressOfTheServerHostOrToNowhereAreRefused) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        int tcpCatchAll = -1, udpCatchAll = -1;
        UseHostRoutes(engine, tcpCatchAll, udpCatchAll);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        uint16_t sourcePort = 45000;
        for (const HostRouteCase& c : kHostRouteCases) {
            SCOPED_TRACE(c.to);
            Access::ForgetHeldLines(*engine);
            ++sourcePort;
            EXPECT_FALSE(
                Access::Route(*engine, 0, Ipv4Tcp(kDevice, sourcePort, c.to, kPort, kSyn)));
            EXPECT_EQ(engine.Log().Count(std::string("TCP ") + c.to + ":7000 from localhost " +
                                         "refused - " + c.reason),
                      1u);
            // Answered as a host that refuses the connection answers.
            Bytes written;
            ASSERT_TRUE(vpn.TakeWritten(written));
            Segment reset = Read(written);
            EXPECT_EQ(reset.from, c.to);
            EXPECT_EQ(reset.to, kDevice);
            EXPECT_EQ(reset.toPort, sourcePort);
            EXPECT_EQ(reset.flags, kRst | kAck);
            EXPECT_EQ(reset.acknowledgment, 0x12000001u);
            Access::ForgetHeldLines(*engine);
            EXPECT_FALSE(
                Access::Route(*engine, 0, UdpPacket(kDevice, sourcePort, c.to, kPort, Bytes{'x'})));
            EXPECT_EQ(engine.Log().Count(std::string("UDP ") + c.to + ":7000 from localhost " +
                                         "refused - " + c.reason),
                      1u);
            EXPECT_EQ(vpn.WrittenCount(), 0u);
            EXPECT_TRUE(Access::TcpSessions(*engine).empty());
            EXPECT_TRUE(Access::UdpSessions(*engine).empty());
        }
        EXPECT_EQ(Access::SocketsNeeded(*engine), 0u);
        // Nothing ever reached the host's own sockets.
        pollfd p{tcpCatchAll, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        char byte;
        EXPECT_EQ(recv(udpCatchAll, &byte, 1, MSG_DONTWAIT), -1);

        // A neighbour on the second interface's network is another host: carried. Once the host
        // takes that address for itself, the next flow there is refused at once.
        EXPECT_TRUE(
            Access::Route(*engine, 0, UdpPacket(kDevice, 46000, "10.98.0.1", kPort, Bytes{'x'})));
        EXPECT_EQ(Access::UdpSessions(*engine).size(), 1u);
        auto added = mNs->Run({"ip", "addr", "add", "10.98.0.1/32", "dev", "lan0"});
        ASSERT_TRUE(added.Succeeded()) << added.Describe();
        Access::ForgetHeldLines(*engine);
        EXPECT_FALSE(
            Access::Route(*engine, 0, UdpPacket(kDevice, 46001, "10.98.0.1", kPort, Bytes{'x'})));
        EXPECT_EQ(engine.Log().Count(
                      "UDP 10.98.0.1:7000 from localhost refused - address of the server host"),
                  1u);
        EXPECT_EQ(Access::UdpSessions(*engine).size(), 1u);
        close(tcpCatchAll);
        close(udpCatchAll);
    });
}

// A fake address stands for a name; the address it is carried to is known only from the name's
// record, and is refused there when it is the server host's own. (The router drops the fake
// range before the exit on a server; the NATs are asked directly, as for any other path.)
TEST_F(ExitHostRoutes, ANameWhoseAddressIsTheServerHostsOwnIsRefused) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        int tcpCatchAll = -1, udpCatchAll = -1;
        UseHostRoutes(engine, tcpCatchAll, udpCatchAll);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Access::LearnAddress(*engine, "mgmt.test", "10.99.0.1");
        auto record = Access::DnsForName(*engine, "mgmt.test", false);
        ASSERT_TRUE(record);
        char fake[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &record->fakeIp4, fake, sizeof(fake));
        std::string refused =
            std::string(fake) + ":7000 from localhost refused - " + "address of the server host";

        EXPECT_FALSE(Access::TcpFromDevice(*engine, Ipv4Tcp(kDevice, 48000, fake, kPort, kSyn)));
        EXPECT_EQ(engine.Log().Count("TCP " + refused), 1u);
        Bytes written;
        ASSERT_TRUE(vpn.TakeWritten(written));
        Segment reset = Read(written);
        EXPECT_EQ(reset.from, fake);
        EXPECT_EQ(reset.to, kDevice);
        EXPECT_EQ(reset.flags, kRst | kAck);
        EXPECT_EQ(vpn.WrittenCount(), 0u);

        Access::ForgetHeldLines(*engine);
        Access::UdpFromDevice(*engine, Access::V4(kDevice, 48000), Access::V4(fake, kPort),
                              Bytes{'x'});
        EXPECT_EQ(engine.Log().Count("UDP " + refused), 1u);
        // Refused as the flow was to connect: made, and closed at once.
        for (auto& session : Access::UdpSessions(*engine)) EXPECT_NE(session->closeTime, 0);
        pollfd p{tcpCatchAll, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        char byte;
        EXPECT_EQ(recv(udpCatchAll, &byte, 1, MSG_DONTWAIT), -1);
        close(tcpCatchAll);
        close(udpCatchAll);
    });
}

// A rule may send a flow into the node's own device by its protocol and destination port alone
// (`ip rule add ipproto udp dport 5353 table N`, N's default route the device): the exit asks
// about the flow as its socket will be routed, and refuses it before any socket is made. Here
// lan0 stands for the device. Other ports and protocols keep the main table's route.
TEST_F(ExitHostRoutes, AFlowThatARuleOnItsProtocolAndPortSendsIntoTheDeviceIsRefused) {
    ASSERT_NO_FATAL_FAILURE(route_test::AddUplink(*mNs));
    ASSERT_NO_FATAL_FAILURE(route_test::RunAll(
        *mNs, {{"ip", "route", "add", "default", "dev", "lan0", "table", "104"},
               {"ip", "rule", "add", "ipproto", "udp", "dport", "5353", "table", "104"}}));
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        int tcpCatchAll = -1, udpCatchAll = -1;
        UseHostRoutes(engine, tcpCatchAll, udpCatchAll);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        vpn.StandForInterface(if_nametoindex("lan0"));
        // A neighbour on wan0 that never answers: a carried flow waits for it.
        constexpr const char* kNeighbour = "10.97.0.5";
        const struct {
            bool tcp;
            uint16_t port;
            bool refused;
        } cases[] = {{false, 5353, true}, {true, 5353, false}, {false, 5354, false}};
        uint16_t sourcePort = 50000;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.tcp ? "TCP " : "UDP ") + std::to_string(c.port));
            Access::ForgetHeldLines(*engine);
            uint64_t flowsBefore = Access::SocketsNeeded(*engine);
            ++sourcePort;
            Bytes packet = c.tcp ? Ipv4Tcp(kDevice, sourcePort, kNeighbour, c.port, kSyn)
                                 : UdpPacket(kDevice, sourcePort, kNeighbour, c.port, Bytes{'x'});
            EXPECT_EQ(Access::Route(*engine, 0, packet), !c.refused);
            std::string line = std::string(c.tcp ? "TCP " : "UDP ") + kNeighbour + ":" +
                               std::to_string(c.port) +
                               " from localhost refused - its route leads back into the VPN device";
            EXPECT_EQ(engine.Log().Count(line), c.refused ? 1u : 0u);
            EXPECT_EQ(Access::SocketsNeeded(*engine), flowsBefore + (c.refused ? 0 : 1));
        }
        close(tcpCatchAll);
        close(udpCatchAll);
    });
}

// The local name (address and port) of a socket, as text and number.
std::pair<std::string, uint16_t> LocalName(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    char text[INET_ADDRSTRLEN] = "";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {"", 0};
    return {inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)), ntohs(local.sin_port)};
}

// A neighbour on lan0 that never answers: a flow's SYN waits for it while the test runs.
constexpr const char* kSilent = "10.99.0.7";

// The local name of the socket toward the destination of the exit's last flow of a protocol:
// a TCP flow's last socket, after its listener.
std::pair<std::string, uint16_t> ExitSocketName(EngineHarness& engine, bool tcp) {
    int fd = -1;
    if (tcp)
        Access::OnSession(
            *engine, Access::TcpSessions(*engine).back(),
            [&](CTrafficProcessor::sessionInformationTcp& s) { fd = s.sockets.back()->GetFd(); });
    else
        Access::OnSession(
            *engine, Access::UdpSessions(*engine).back(),
            [&](CTrafficProcessor::sessionInformationUdp& s) { fd = s.socket->GetFd(); });
    return LocalName(fd);
}

// An opening packet of a flow: a SYN for TCP, a datagram for UDP.
Bytes Opening(bool tcp, const char* from, uint16_t fromPort, const char* to, uint16_t toPort) {
    return tcp ? Ipv4Tcp(from, fromPort, to, toPort, kSyn)
               : UdpPacket(from, fromPort, to, toPort, Bytes{'x'});
}

// Whatever in the host's routing (a policy rule on the source, the protocol or a port) sends a
// packet of the exit's own socket into the device, it comes back from the device with both
// ends of that socket (its name as the source, its remote as the destination) and must never
// become a new flow, which would send it into the device again. It is dropped and the socket's
// flow refused, as one whose route leads into the device; the socket leaves the exit's index with
// the flow, and its name is free for the host's next socket to use.
TEST_F(ExitHostRoutes, APacketOfAnExitSocketBackFromTheDeviceRefusesItsFlowAndOpensNone) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        int tcpCatchAll = -1, udpCatchAll = -1;
        UseHostRoutes(engine, tcpCatchAll, udpCatchAll);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const std::string refused = std::string(kSilent) + ":7000 from localhost refused - " +
                                    "its route leads back into the VPN device";
        for (bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "TCP" : "UDP");
            Access::ForgetHeldLines(*engine);
            const uint16_t devicePort = tcp ? 49000 : 49001;
            auto packet = [&](const char* from, uint16_t port) {
                return Opening(tcp, from, port, kSilent, kPort);
            };
            auto flows = [&] {
                return tcp ? Access::TcpSessions(*engine).size()
                           : Access::UdpSessions(*engine).size();
            };
            size_t before = flows();
            EXPECT_TRUE(Access::Route(*engine, 0, packet(kDevice, devicePort)));
            ASSERT_EQ(flows(), before + 1);
            auto [address, port] = ExitSocketName(engine, tcp);
            ASSERT_EQ(address, "10.99.0.1");

            // Back from the device: dropped, no new flow, the flow refused with the line and,
            // for TCP, the reset its device's SYN waited for.
            EXPECT_TRUE(Access::Route(*engine, 0, packet(address.c_str(), port)));
            EXPECT_EQ(flows(), before + 1);
            EXPECT_EQ(engine.Log().Count((tcp ? "TCP " : "UDP ") + refused), 1u);
            if (tcp) {
                for (auto& session : Access::TcpSessions(*engine)) EXPECT_NE(session->closeTime, 0);
                Bytes written;
                ASSERT_TRUE(vpn.TakeWritten(written));
                Segment reset = Read(written);
                EXPECT_EQ(reset.from, kSilent);
                EXPECT_EQ(reset.to, kDevice);
                EXPECT_EQ(reset.toPort, devicePort);
                EXPECT_EQ(reset.flags, kRst | kAck);
            } else {
                for (auto& session : Access::UdpSessions(*engine)) EXPECT_NE(session->closeTime, 0);
            }
            EXPECT_EQ(vpn.WrittenCount(), 0u);

            // Closed, the socket's name is nobody's: a packet from it is the host's own new flow.
            EXPECT_TRUE(Access::Route(*engine, 0, packet(address.c_str(), port)));
            EXPECT_EQ(flows(), before + 2);
        }
        close(tcpCatchAll);
        close(udpCatchAll);
    });
}

// The kernel lets another socket of the host share an exit socket's local port as long as its
// remote differs, and any user may ask for that port. What such a socket sends into the device
// has the exit socket's source but not its destination: it is the host's own new flow, handled
// as any other, and the exit's flow goes on. Only a packet with both ends of an exit socket is
// the exit's own.
TEST_F(ExitHostRoutes, APacketWithAnExitSocketsSourceButAnotherDestinationLeavesItsFlowAlone) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        int tcpCatchAll = -1, udpCatchAll = -1;
        UseHostRoutes(engine, tcpCatchAll, udpCatchAll);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const struct {
            const char* name;
            const char* to;
            uint16_t port;
            bool newFlow;  // else refused with the line of an unheld VPN address
        } others[] = {
            {"another host", "10.99.0.8", kPort, true},
            {"another port of the same host", kSilent, kPort + 1, true},
            {"a VPN address that no node holds", "172.30.77.77", 80, false},
        };
        const std::string intoDevice = "refused - its route leads back into the VPN device";
        for (bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "TCP" : "UDP");
            auto flows = [&] {
                return tcp ? Access::TcpSessions(*engine).size()
                           : Access::UdpSessions(*engine).size();
            };
            EXPECT_TRUE(Access::Route(*engine, 0, Opening(tcp, kDevice, 49100, kSilent, kPort)));
            ASSERT_EQ(flows(), 1u);
            auto [address, port] = ExitSocketName(engine, tcp);
            ASSERT_EQ(address, "10.99.0.1");
            std::function<bool()> flowOpen;
            if (tcp)
                flowOpen = [session = Access::TcpSessions(*engine).back()] {
                    return session->closeTime == 0;
                };
            else
                flowOpen = [session = Access::UdpSessions(*engine).back()] {
                    return session->closeTime == 0;
                };
            const size_t intoDeviceBefore = engine.Log().Count(intoDevice);
            for (const auto& other : others) {
                SCOPED_TRACE(other.name);
                Access::ForgetHeldLines(*engine);
                const size_t before = flows();
                const std::string refused = std::string(tcp ? "TCP " : "UDP ") + other.to + ":" +
                                            std::to_string(other.port) +
                                            " from localhost refused - no node";
                Access::Route(*engine, 0,
                              Opening(tcp, address.c_str(), port, other.to, other.port));
                EXPECT_TRUE(flowOpen());
                EXPECT_EQ(flows(), before + (other.newFlow ? 1 : 0));
                EXPECT_EQ(engine.Log().Count(refused), other.newFlow ? 0u : 1u);
            }
            EXPECT_EQ(engine.Log().Count(intoDevice), intoDeviceBefore);

            // A packet with both its ends is still the exit's own.
            Access::ForgetHeldLines(*engine);
            EXPECT_TRUE(
                Access::Route(*engine, 0, Opening(tcp, address.c_str(), port, kSilent, kPort)));
            EXPECT_FALSE(flowOpen());
            EXPECT_EQ(engine.Log().Count(intoDevice), intoDeviceBefore + 1);
            Bytes written;
            while (vpn.WrittenCount() > 0) vpn.TakeWritten(written);
        }
        close(tcpCatchAll);
        close(udpCatchAll);
    });
}

// A lookup that gets no answer cannot tell where a flow would go: the flow is refused, and the
// line says why.
class FailingRoutes : public CRouteLookup {
public:
    SAnswer Lookup(const sockaddr_storage&, unsigned char) override {
        return SAnswer{EVerdict::Failed, ENOBUFS};
    }
};

TEST_F(Exit, AFlowWhoseRouteCannotBeLookedUpIsRefused) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        Access::SetRouteLookup(*engine, std::make_unique<FailingRoutes>());
        EXPECT_FALSE(Access::Route(*engine, 0, Ipv4Tcp(kDevice, 47000, kDestination, kPort, kSyn)));
        Bytes written;
        ASSERT_TRUE(vpn.TakeWritten(written));
        EXPECT_EQ(Read(written).flags, kRst | kAck);
        Access::ForgetHeldLines(*engine);
        EXPECT_FALSE(
            Access::Route(*engine, 0, UdpPacket(kDevice, 47000, kDestination, kPort, Bytes{'x'})));
        EXPECT_EQ(engine.Log().Count(std::string(" refused - its route cannot be looked up: ") +
                                     strerror(ENOBUFS)),
                  2u);
        EXPECT_TRUE(Access::TcpSessions(*engine).empty());
        EXPECT_TRUE(Access::UdpSessions(*engine).empty());
    });
}

}  // namespace
