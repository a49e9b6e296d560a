// The exit of a server, inside a namespace of the test's own: flows addressed into the server
// host itself (its loopback net, "this network") are refused before any socket is made, an
// ordinary destination is carried, and the VPN DNS address still reaches the configured DNS
// server although that one listens on loopback.

#include <errno.h>

#include "common/NatTestSupport.h"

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
int CatchAll(int type) {
    int fd = socket(AF_INET, type, 0);
    auto any = Access::V4("0.0.0.0", kPort);
    if (bind(fd, &any.sa, sizeof(sockaddr_in)) != 0 || (type == SOCK_STREAM && listen(fd, 8))) {
        close(fd);
        return -1;
    }
    return fd;
}

using Exit = NatInNamespace;

TEST_F(Exit, TcpIntoTheServerHostIsAnsweredWithAResetAndOpensNothing) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
        int listener = CatchAll(SOCK_STREAM);
        ASSERT_GE(listener, 0);
        uint16_t sourcePort = 41000;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.to);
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

}  // namespace
