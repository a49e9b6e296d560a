// The engine's own DNS client, inside a namespace of the test's own: a flow to a fake address
// waits while the client asks the test's DNS server on 127.0.0.1:53, and only the server's own
// answer to the question asked, with the id of that query, may fill the cache.

#include <cstring>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"

namespace {

using namespace nat_test;

using DnsClient = NatInNamespace;

TEST_F(DnsClient, ForgedAnswersAreIgnoredAndTheServersAnswerConnectsTheWaitingFlow) {
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        UdpSocket dns("127.0.0.1", 53), impostor("127.0.0.2", 53), otherPort("127.0.0.1", 0),
            target("127.0.0.1", 7777);
        ASSERT_TRUE(dns.Bound() && impostor.Bound() && otherPort.Bound() && target.Bound());
        Access::SetDnsServer(*engine, "127.0.0.1");
        auto record = Access::DnsForName(*engine, "fake.test", true);
        ASSERT_TRUE(record);
        auto fake = FakeAddress(*record, 7777);
        ASSERT_TRUE(Access::UdpFromDevice(*engine, Access::V4("172.30.0.3", 40000), fake,
                                          Bytes{'w', 'a', 'i', 't'}));

        // The A query first, then the AAAA query, both for the name behind the fake address.
        Bytes query;
        sockaddr_in resolver{};
        ASSERT_TRUE(dns.Receive(query, resolver));
        Question a = ReadQuestion(query);
        ASSERT_TRUE(dns.Receive(query, resolver));
        Question aaaa = ReadQuestion(query);
        EXPECT_EQ(a.name, "fake.test");
        EXPECT_EQ(a.qtype, 1);
        EXPECT_EQ(aaaa.name, "fake.test");
        EXPECT_EQ(aaaa.qtype, 28);

        const uint16_t wrongId = static_cast<uint16_t>(a.id == aaaa.id + 1 ? a.id + 2 : a.id + 1);
        dns.SendTo(DnsResponse(wrongId, "fake.test", 1, "192.0.2.66"), resolver);
        impostor.SendTo(DnsResponse(a.id, "fake.test", 1, "192.0.2.67"), resolver);
        otherPort.SendTo(DnsResponse(a.id, "fake.test", 1, "192.0.2.68"), resolver);
        dns.SendTo(DnsResponse(a.id, "other.test", 1, "192.0.2.69"), resolver);
        dns.SendTo(DnsResponse(aaaa.id, "fake.test", 1, "192.0.2.70"), resolver);
        // Then the server's own answer: the waiting flow goes to the address it names.
        dns.SendTo(DnsResponse(a.id, "fake.test", 1, "127.0.0.1"), resolver);

        Bytes datagram;
        sockaddr_in from{};
        ASSERT_TRUE(target.Receive(datagram, from));
        EXPECT_EQ(datagram, (Bytes{'w', 'a', 'i', 't'}));
        EXPECT_EQ(Texts(Access::DnsForName(*engine, "fake.test", false)->realIp4),
                  std::set<std::string>{"127.0.0.1"});
        for (const char* forged :
             {"192.0.2.66", "192.0.2.67", "192.0.2.68", "192.0.2.69", "192.0.2.70"})
            EXPECT_FALSE(Access::DnsForAddress(*engine, forged)) << forged;
        // The two with the server's address and a waiting id but the wrong question are read and
        // refused; the others are not even read.
        EXPECT_EQ(engine.Log().Count("fake.test cannot be resolved - answer cannot be processed"),
                  2u);
    });
}

// A SYN from 172.30.0.3:40001 to the address and port given; checksums are left out, nothing on
// this path reads them.
Bytes Syn(in_addr to, uint16_t port) {
    Bytes packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    packet[8] = 64;
    packet[9] = 6;
    inet_pton(AF_INET, "172.30.0.3", &packet[12]);
    memcpy(&packet[16], &to, 4);
    packet[20] = 40001 >> 8;
    packet[21] = 40001 & 0xFF;
    packet[22] = static_cast<unsigned char>(port >> 8);
    packet[23] = static_cast<unsigned char>(port);
    packet[32] = 0x50;  // data offset: 5 words
    packet[33] = 0x02;  // SYN
    packet[34] = 0xFA;  // window
    return packet;
}

TEST_F(DnsClient, TcpFlowToAFakeAddressConnectsOnceTheNameIsResolved) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        Access::SetNatAddresses(*engine, "127.0.0.1", "127.0.0.2");
        UdpSocket dns("127.0.0.1", 53);
        ASSERT_TRUE(dns.Bound());
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        auto at = Access::V4("127.0.0.1", 7778);
        ASSERT_EQ(bind(listener, &at.sa, sizeof(sockaddr_in)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        Access::SetDnsServer(*engine, "127.0.0.1");
        auto record = Access::DnsForName(*engine, "tcp.test", true);
        ASSERT_TRUE(record);

        ASSERT_TRUE(Access::TcpFromDevice(*engine, Syn(record->fakeIp4, 7778)));
        // The SYN waits with the flow until the remote side is connected.
        EXPECT_EQ(vpn.WrittenCount(), 0u);
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "connected before the name was resolved";

        Bytes query;
        sockaddr_in resolver{};
        ASSERT_TRUE(dns.Receive(query, resolver));
        Question a = ReadQuestion(query);
        EXPECT_EQ(a.name, "tcp.test");
        EXPECT_EQ(a.qtype, 1);
        dns.SendTo(DnsResponse(a.id, "tcp.test", 1, "127.0.0.1"), resolver);
        EXPECT_EQ(poll(&p, 1, 20000), 1) << "no connection after the answer";
        Bytes syn;
        EXPECT_TRUE(vpn.TakeWritten(syn)) << "the SYN did not go on to the host";
        close(listener);
    });
}

TEST_F(DnsClient, WithoutADnsServerAFlowToAnUnresolvedFakeAddressClosesAtOnce) {
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        auto record = Access::DnsForName(*engine, "nowhere.test", true);
        auto fake = FakeAddress(*record, 7777);
        EXPECT_FALSE(
            Access::UdpFromDevice(*engine, Access::V4("172.30.0.3", 40000), fake, Bytes{1}));
        EXPECT_TRUE(engine.Log().WaitFor(" is not resolved - DNS server address is not known"));
        EXPECT_EQ(Access::ResolverSessions(*engine), 0u);
    });
}

}  // namespace
