// The UDP NAT of a server, inside a namespace of the test's own: the device's datagrams leave
// through the engine's sockets to the test's sockets on the namespace's destination address, and
// the answers come back to the in-memory device.

#include "common/NatTestSupport.h"

namespace {

using namespace nat_test;

using UdpNat = NatInNamespace;

TEST_F(UdpNat, DnsAnswersComeBackFromTheQueriedAddressAndFillTheCache) {
    struct Case {
        const char* queried;  // where the device sends its query
        const char* name;
        const char* address;  // what the DNS server answers
    } cases[] = {{kDestination, "direct.test", "192.0.2.55"},
                 // The VPN DNS address goes to the configured server, the port kept.
                 {"172.30.255.254", "vpn-dns.test", "192.0.2.56"}};
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        UdpSocket dns(kDestination, 53);
        ASSERT_TRUE(dns.Bound());
        Access::SetDnsServer(*engine, kDestination);
        uint16_t port = 40000;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.queried);
            Bytes query = DnsQuery(0x1234, c.name, 1);
            ASSERT_TRUE(
                Access::Route(*engine, 0, UdpPacket("172.30.0.3", ++port, c.queried, 53, query)));
            Bytes received;
            sockaddr_in from{};
            ASSERT_TRUE(dns.Receive(received, from));
            EXPECT_EQ(received, query);
            Bytes response = DnsResponse(0x1234, c.name, 1, c.address);
            dns.SendTo(response, from);

            Bytes packet;
            ASSERT_TRUE(vpn.TakeWritten(packet));
            Datagram answer = ReadDatagram(packet);
            EXPECT_EQ(answer.from, c.queried);
            EXPECT_EQ(answer.fromPort, 53);
            EXPECT_EQ(answer.to, "172.30.0.3");
            EXPECT_EQ(answer.toPort, port);
            EXPECT_EQ(answer.payload, response);

            auto record = Access::DnsForName(*engine, c.name, false);
            ASSERT_TRUE(record);
            EXPECT_EQ(Texts(record->realIp4), std::set<std::string>{c.address});
            EXPECT_EQ(Access::DnsForAddress(*engine, c.address), record);
        }
        EXPECT_TRUE(engine.Log().WaitFor(
            std::string("DNS request direct.test (IPv4) via DNS server ") + kDestination + ":53"));
        EXPECT_TRUE(engine.Log().WaitFor("DNS for vpn-dns.test (IPv4) is 192.0.2.56"));
    });
}

TEST_F(UdpNat, AnswersThatArriveAfterTheFlowExpiredAreDropped) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        UdpSocket echo(kDestination, 7000);
        ASSERT_TRUE(echo.Bound());
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.3", 41000, kDestination, 7000, Text("a"))));
        Bytes received, packet;
        sockaddr_in first{};
        ASSERT_TRUE(echo.Receive(received, first));
        EXPECT_EQ(received, Text("a"));
        echo.SendTo(Text("answer a"), first);
        ASSERT_TRUE(vpn.TakeWritten(packet));
        EXPECT_EQ(ReadDatagram(packet).payload, Text("answer a"));

        // Idle past the limit of its port: the sweep closes the flow.
        auto sessions = Access::UdpSessions(*engine);
        ASSERT_EQ(sessions.size(), 1u);
        Access::Backdate(*engine, sessions[0], 121);
        Access::Sweep(*engine);
        EXPECT_TRUE(engine.Log().WaitFor(std::string("UDP ") + kDestination +
                                         ":7000 close, 1 sent, 8 received"));
        echo.SendTo(Text("late"), first);

        // A second flow's answer is the next and only packet the device gets.
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.3", 41001, kDestination, 7000, Text("b"))));
        sockaddr_in second{};
        ASSERT_TRUE(echo.Receive(received, second));
        EXPECT_EQ(received, Text("b"));
        echo.SendTo(Text("answer b"), second);
        ASSERT_TRUE(vpn.TakeWritten(packet));
        Datagram answer = ReadDatagram(packet);
        EXPECT_EQ(answer.payload, Text("answer b"));
        EXPECT_EQ(answer.toPort, 41001);
        EXPECT_EQ(vpn.WrittenCount(), 0u);
    });
}

}  // namespace
