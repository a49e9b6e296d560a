// The UDP NAT of a server, inside a namespace of the test's own: the device's datagrams leave
// through the engine's sockets to the test's sockets on the namespace's destination address, and
// the answers come back to the in-memory device.

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "DnsCacheLimits.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"

namespace {

using namespace nat_test;

using UdpNat = NatInNamespace;

// The local ports of every UDP socket of the calling thread's network namespace, as the kernel
// lists them.
std::set<uint16_t> BoundUdpPorts() {
    std::set<uint16_t> ports;
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        size_t colon = local.find(':');
        if (colon != std::string::npos)
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

// Lowers the open-file limit so that the next descriptor cannot be made, until destroyed.
class DescriptorsOut {
public:
    DescriptorsOut() {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit lowered = mSaved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorsOut() { setrlimit(RLIMIT_NOFILE, &mSaved); }
    DescriptorsOut(const DescriptorsOut&) = delete;
    DescriptorsOut& operator=(const DescriptorsOut&) = delete;

private:
    rlimit mSaved{};
};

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

// A client may use a DNS server of its own choosing; what that server answers reaches the
// client whatever it is, but the cache, which names addresses in everyone's log lines, learns
// only the answer to a question that the flow asked: same id, same type, the same name but for
// case. A flow that asks many questions keeps only its latest ones in mind.
TEST_F(UdpNat, AnAnswerTeachesOnlyTheQuestionItsFlowAsked) {
    // More questions than a flow keeps in mind, then the one of interest.
    constexpr uint16_t kMany = DnsCacheLimits::kMaxQuestionsPerFlow + 4, kFirstId = 100;
    const std::string newest = "q" + std::to_string(kMany - 1) + ".test";
    struct Case {
        const char* what;
        uint16_t id;
        std::string name;
        const char* address;
        std::string learnedAs;  // the record that must hold the address; empty: none
    } cases[] = {
        {"another name", 0x1111, "evil.test", "192.0.2.61", ""},
        {"another id", 0x2222, "Bank.Example", "192.0.2.62", ""},
        {"the question, case changed", 0x1111, "bANK.eXAMPLE", "192.0.2.63", "bank.example"},
        {"the same answer again", 0x1111, "bank.example", "192.0.2.64", ""},
        {"the oldest of many questions", kFirstId, "q0.test", "192.0.2.65", ""},
        {"the newest of many questions", kFirstId + kMany - 1, newest, "192.0.2.66", newest},
    };
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        UdpSocket dns(kDestination, 53);
        ASSERT_TRUE(dns.Bound());
        auto ask = [&](uint16_t id, const std::string& name) {
            Bytes query = DnsQuery(id, name, 1);
            ASSERT_TRUE(
                Access::Route(*engine, 0, UdpPacket("172.30.0.3", 41000, kDestination, 53, query)));
        };
        for (uint16_t i = 0; i < kMany; ++i)
            ask(static_cast<uint16_t>(kFirstId + i), "q" + std::to_string(i) + ".test");
        ask(0x1111, "Bank.Example");
        Bytes received;
        sockaddr_in flow{};
        ASSERT_TRUE(dns.Receive(received, flow));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Bytes response = DnsResponse(c.id, c.name, 1, c.address);
            dns.SendTo(response, flow);
            // Delivered whatever it is.
            Bytes packet;
            ASSERT_TRUE(vpn.TakeWritten(packet));
            EXPECT_EQ(ReadDatagram(packet).payload, response);
            auto record = Access::DnsForAddress(*engine, c.address);
            if (c.learnedAs.empty()) {
                EXPECT_FALSE(record);
                continue;
            }
            ASSERT_TRUE(record);
            EXPECT_EQ(record->name, c.learnedAs);
            EXPECT_EQ(Texts(record->realIp4), std::set<std::string>{c.address});
        }
        EXPECT_FALSE(Access::DnsForName(*engine, "evil.test", false));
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

TEST_F(UdpNat, FlowWhoseConnectFailsIsClosedAndHearsNobody) {
    struct Case {
        const char* destination;
        const char* why;
    } cases[] = {{"10.9.9.255", "a broadcast address refuses a connect without permission"},
                 {"203.0.113.9", "no route leads there"}};
    // A subnet on a device of the namespace gives its broadcast address a route.
    for (std::vector<std::string> command :
         {std::vector<std::string>{"ip", "link", "add", "lan0", "type", "veth", "peer", "lan1"},
          {"ip", "addr", "add", "10.9.9.1/24", "dev", "lan0"},
          {"ip", "link", "set", "lan1", "up"},
          {"ip", "link", "set", "lan0", "up"}}) {
        auto ran = mNs->Run(command);
        ASSERT_TRUE(ran.Succeeded()) << ran.Describe();
    }
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        UdpSocket stranger(kDestination, 0), echo(kDestination, 7001);
        ASSERT_TRUE(stranger.Bound());
        ASSERT_TRUE(echo.Bound());
        uint16_t port = 42000;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.why);
            std::set<uint16_t> before = BoundUdpPorts();
            auto from = Access::V4("172.30.0.3", ++port);
            auto to = Access::V4(c.destination, 7000);
            Access::UdpFromDevice(*engine, from, to, Text("first"));
            auto sessions = Access::UdpSessions(*engine);
            ASSERT_EQ(sessions.size(), 1u);
            // Lines of this kind are held back to one a second; the first case's is there.
            EXPECT_TRUE(engine.Log().WaitFor("UDP 10.9.9.255:7000 socket cannot be connected"));
            Access::OnSession(*engine, sessions[0], [&](auto& s) {
                EXPECT_NE(s.closeTime, 0);
                EXPECT_EQ(s.state, 7);
            });
            // Whatever the engine left bound hears a stranger; nothing may reach the device as
            // if the flow's destination had answered.
            for (uint16_t bound : BoundUdpPorts())
                if (!before.count(bound)) stranger.SendTo(Text("spoofed"), To("127.0.0.1", bound));
            // A flow closed for an error stays closed: the next datagram opens nothing.
            Access::UdpFromDevice(*engine, from, to, Text("second"));
            EXPECT_EQ(Access::UdpSessions(*engine), sessions);

            // A working flow's answer is the next and only packet the device gets.
            ASSERT_TRUE(Access::Route(
                *engine, 0, UdpPacket("172.30.0.3", port, kDestination, 7001, Text("marker"))));
            Bytes received, packet;
            sockaddr_in sender{};
            ASSERT_TRUE(echo.Receive(received, sender));
            echo.SendTo(received, sender);
            ASSERT_TRUE(vpn.TakeWritten(packet));
            EXPECT_EQ(ReadDatagram(packet).payload, Text("marker"));
            EXPECT_EQ(vpn.WrittenCount(), 0u);
            // Both flows leave the tables with the next sweeps.
            for (const auto& session : Access::UdpSessions(*engine))
                Access::Backdate(*engine, session, 200, 11);
            Access::Sweep(*engine);
            Access::Sweep(*engine);
            ASSERT_TRUE(Access::UdpSessions(*engine).empty());
        }
    });
}

TEST_F(UdpNat, FlowWhoseSocketCannotBeMadeIsClosedAndHoldsNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory); with none left they
    // report valid objects as broken. The normal build runs this case.
    GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        auto from = Access::V4("172.30.0.3", 43000);
        auto to = Access::V4(kDestination, 7000);
        {
            DescriptorsOut out;
            for (const char* text : {"one", "two", "three"})
                Access::UdpFromDevice(*engine, from, to, Text(text));
        }
        auto sessions = Access::UdpSessions(*engine);
        ASSERT_EQ(sessions.size(), 1u);
        Access::OnSession(*engine, sessions[0], [&](auto& s) {
            EXPECT_NE(s.closeTime, 0);
            EXPECT_TRUE(s.waitingDatagrams.empty());
            EXPECT_FALSE(s.socket);
        });
        EXPECT_TRUE(engine.Log().WaitFor(std::string("UDP ") + kDestination +
                                         ":7000 socket cannot be created"));
        // Gone from every table ten seconds after its close.
        Access::Backdate(*engine, sessions[0], 0, 11);
        Access::Sweep(*engine);
        EXPECT_TRUE(Access::UdpSessions(*engine).empty());
        auto tables = Access::TablesOf(*engine);
        EXPECT_EQ(tables.sessions, 0u);
        EXPECT_EQ(tables.sockets, 0u);
    });
}

TEST_F(UdpNat, FlowClosedForIdlenessOpensAgainWithItsNextDatagram) {
    struct Case {
        uint16_t port;
        int64_t limitSeconds;
    } cases[] = {{53, 30}, {443, 60}, {7000, 120}};
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        uint16_t source = 44000;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.port);
            UdpSocket echo(kDestination, c.port);
            ASSERT_TRUE(echo.Bound());
            ++source;
            // Short payloads: nothing here reads as a DNS message, also on port 53.
            auto exchange = [&](const char* text, sockaddr_in& sender) {
                ASSERT_TRUE(Access::Route(
                    *engine, 0, UdpPacket("172.30.0.3", source, kDestination, c.port, Text(text))));
                Bytes received, packet;
                ASSERT_TRUE(echo.Receive(received, sender));
                EXPECT_EQ(received, Text(text));
                echo.SendTo(received, sender);
                ASSERT_TRUE(vpn.TakeWritten(packet));
                Datagram answer = ReadDatagram(packet);
                EXPECT_EQ(answer.payload, Text(text));
                EXPECT_EQ(answer.from, kDestination);
                EXPECT_EQ(answer.fromPort, c.port);
                EXPECT_EQ(answer.toPort, source);
            };
            sockaddr_in first{}, second{};
            exchange("a", first);
            auto sessions = Access::UdpSessions(*engine);
            ASSERT_EQ(sessions.size(), 1u);
            Access::Backdate(*engine, sessions[0], c.limitSeconds - 1);
            Access::Sweep(*engine);
            Access::OnSession(*engine, sessions[0], [&](auto& s) { EXPECT_EQ(s.closeTime, 0); });
            Access::Backdate(*engine, sessions[0], c.limitSeconds + 1);
            Access::Sweep(*engine);
            Access::OnSession(*engine, sessions[0], [&](auto& s) { EXPECT_NE(s.closeTime, 0); });

            // Within the ten seconds the closed flow stays in the tables, the next datagram
            // finds a new flow with a socket of its own.
            exchange("b", second);
            EXPECT_NE(ntohs(second.sin_port), ntohs(first.sin_port));
            auto now = Access::UdpSessions(*engine);
            ASSERT_EQ(now.size(), 1u);
            EXPECT_NE(now[0], sessions[0]);
            // The closed flow's late answer goes nowhere.
            echo.SendTo(Text("late"), first);
            exchange("c", second);
            EXPECT_EQ(vpn.WrittenCount(), 0u);

            // The old flow leaves the registries with the sweep after its ten seconds; the new
            // one stays.
            Access::Backdate(*engine, sessions[0], 200, 11);
            Access::Sweep(*engine);
            EXPECT_EQ(Access::UdpSessions(*engine), now);
            auto tables = Access::TablesOf(*engine);
            EXPECT_EQ(tables.sessions, 1u);
            EXPECT_EQ(tables.sockets, 1u);
            Access::Backdate(*engine, now[0], 200, 11);
            Access::Sweep(*engine);
            Access::Sweep(*engine);
            ASSERT_TRUE(Access::UdpSessions(*engine).empty());
        }
    });
}

// How many of the NAT's UDP flows are closed.
size_t ClosedUdpFlows(EngineHarness& engine) {
    size_t closed = 0;
    for (const auto& session : Access::UdpSessions(*engine))
        Access::OnSession(*engine, session, [&](auto& s) { closed += s.closeTime != 0; });
    return closed;
}

// A query whose only name label claims more bytes than the message holds.
Bytes QueryWithLabelPastTheEnd() {
    Bytes query = DnsQuery(0x4242, "a", 1);
    query.resize(12);
    query.insert(query.end(), {40, 'a', 'b', 'c'});
    return query;
}

// Every datagram to port 53 that does not read as a query, each from a new port, to any
// destination or to the VPN DNS address: a line now and then, each with its message dumped.
TEST_F(UdpNat, FloodOfUnreadableQueriesPrintsAFewLinesThatCountTheRest) {
    for (const char* queried : {kDestination, "172.30.255.254"}) {
        SCOPED_TRACE(queried);
        Inside([&](EngineHarness& engine, MemoryVpn&) {
            constexpr size_t kFlood = 300;
            Access::SetExitFlowLimits(*engine, 4 * kFlood, 4 * kFlood);
            Access::SetDnsServer(*engine, kDestination);
            auto ask = [&](size_t i) {
                uint16_t port = static_cast<uint16_t>(20000 + i);
                Access::Route(
                    *engine, 0,
                    UdpPacket("172.30.0.3", port, queried, 53, QueryWithLabelPastTheEnd()));
            };
            const BurstTimer burst;
            for (size_t i = 0; i < kFlood; ++i) ask(i);
            const std::vector<std::string> texts = {"Could not process DNS request with error: ",
                                                    "DNS packet: "};
            ExpectFewLinesThatCountTheRest(engine, texts, kFlood, burst, [&] { ask(kFlood); });
        });
    }
}

// A destination that answers every datagram with an ICMP error closes every flow, each opened
// from a new port: a line now and then.
TEST_F(UdpNat, FloodOfFlowsThatTheDestinationRefusesPrintsAFewLinesThatCountTheRest) {
    // The namespace's kernel answers each datagram to a closed port, however many come.
    auto unlimited = mNs->Run({"sysctl", "-w", "net.ipv4.icmp_ratemask=0"});
    ASSERT_TRUE(unlimited.Succeeded()) << unlimited.Describe();
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        constexpr size_t kFlood = 300;
        Access::SetExitFlowLimits(*engine, 4 * kFlood, 4 * kFlood);
        // Nobody listens on this port of the namespace.
        constexpr uint16_t kClosedPort = 7999;
        auto send = [&](size_t i) {
            uint16_t port = static_cast<uint16_t>(21000 + i);
            Access::Route(*engine, 0,
                          UdpPacket("172.30.0.3", port, kDestination, kClosedPort, Text("knock")));
        };
        const BurstTimer burst;
        for (size_t i = 0; i < kFlood; ++i) send(i);
        ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return ClosedUdpFlows(engine) == kFlood; }))
            << ClosedUdpFlows(engine);
        const std::string text = ":" + std::to_string(kClosedPort) +
                                 " cannot be processed because of error on socket: 111";
        ExpectFewLinesThatCountTheRest(engine, text, kFlood, burst, [&] {
            send(kFlood);
            EXPECT_TRUE(
                LoopTestSupport::WaitFor([&] { return ClosedUdpFlows(engine) == kFlood + 1; }));
        });
    });
}

}  // namespace
