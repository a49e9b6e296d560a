// The TCP NAT of a server, inside a namespace of the test's own: the NAT listens on its "own VPN
// address" and the test plays both the host's side of the device's connection (from the
// "internal address") and the destination. Packets the NAT rewrites are read back from the
// in-memory device and their checksums checked here from scratch.

#include <errno.h>

#include <future>
#include <random>
#include <thread>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"

namespace {

using namespace nat_test;

// Reads until `count` bytes or the end of the stream; bounded by a wait per read.
Bytes ReceiveUpTo(int fd, size_t count) {
    Bytes data;
    unsigned char buffer[65536];
    while (data.size() < count && Readable(fd)) {
        ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), count - data.size()), 0);
        if (got <= 0) break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

bool SendAll(int fd, const Bytes& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

Bytes RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(count);
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    return data;
}

// What one test works with: a server node with id 2 whose NAT listens on the own address and
// sees its flows from the internal address, and a destination listening on its own address.
struct Lab {
    EngineHarness& engine;
    MemoryVpn& vpn;
    int destination = -1;
    uint16_t port = 0;

    // A SYN from the device's 172.30.0.3:sourcePort to the destination; returns the SYN as the
    // host got it.
    Segment OpenFlow(uint16_t sourcePort, uint16_t toPort) {
        EXPECT_TRUE(Access::Route(*engine, 0,
                                  Ipv4Tcp("172.30.0.3", sourcePort, kDestination, toPort, kSyn)));
        Bytes written;
        EXPECT_TRUE(vpn.TakeWritten(written));
        return written.size() >= 40 ? Read(written) : Segment{};
    }
    // The host's side of the device's connection: from the internal address to the listener.
    int ConnectAsHost(uint16_t listenerPort) {
        int fd = BoundSocket(kInternalAddress, listenerPort);
        auto to = Access::V4(kOwnAddress, listenerPort);
        if (fd >= 0 && connect(fd, &to.sa, sizeof(sockaddr_in)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int AcceptAtDestination() {
        if (!Readable(destination)) return -1;
        return accept(destination, nullptr, nullptr);
    }
};

class TcpNat : public NatInNamespace {
protected:
    void InLab(const std::function<void(Lab&)>& body) {
        Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
            Access::SetNatAddresses(*engine, kOwnAddress, kInternalAddress);
            Lab lab{engine, vpn, BoundSocket(kDestination, 0)};
            ASSERT_EQ(listen(lab.destination, 16), 0);
            lab.port = LocalPort(lab.destination);
            body(lab);
            close(lab.destination);
        });
    }
};

TEST_F(TcpNat, NewFlowIsRewrittenOntoAListenerOnTheOwnAddressAndBack) {
    InLab([&](Lab& lab) {
        Segment syn = lab.OpenFlow(40000, lab.port);
        EXPECT_EQ(syn.from, kInternalAddress);
        EXPECT_EQ(syn.to, kOwnAddress);
        EXPECT_NE(syn.toPort, 0);
        EXPECT_EQ(syn.fromPort, syn.toPort);
        EXPECT_EQ(syn.flags, kSyn);
        EXPECT_TRUE(syn.checksumsValid);
        auto sessions = Access::TcpSessions(*lab.engine);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_GE(sessions[0]->sessionId, 100u);
        EXPECT_EQ(ntohs(sessions[0]->listeningAddress.sin.sin_port), syn.toPort);
        auto tables = Access::TablesOf(*lab.engine);
        EXPECT_EQ(tables.tcpEntries, 2u);
        EXPECT_EQ(tables.sessions, 1u);

        // A retransmitted SYN takes the same way; no second session.
        Segment again = lab.OpenFlow(40000, lab.port);
        EXPECT_EQ(again.toPort, syn.toPort);
        EXPECT_EQ(Access::TablesOf(*lab.engine).sessions, 1u);

        // The host's answer goes back to the device as if the destination had sent it.
        uint16_t port = syn.toPort;
        EXPECT_TRUE(Access::Route(*lab.engine, 0,
                                  Ipv4Tcp(kOwnAddress, port, kInternalAddress, port, kSyn | kAck)));
        Bytes written;
        ASSERT_TRUE(lab.vpn.TakeWritten(written));
        Segment answer = Read(written);
        EXPECT_EQ(answer.from, kDestination);
        EXPECT_EQ(answer.fromPort, lab.port);
        EXPECT_EQ(answer.to, "172.30.0.3");
        EXPECT_EQ(answer.toPort, 40000);
        EXPECT_EQ(answer.flags, kSyn | kAck);
        EXPECT_TRUE(answer.checksumsValid);

        // Segments of flows that were never opened go nowhere, silently.
        size_t lines = lab.engine.Log().Count("");
        for (uint8_t flags : {kAck, kRst, kFin, uint8_t(kSyn | kAck), uint8_t(kSyn | kFin)}) {
            EXPECT_FALSE(Access::Route(
                *lab.engine, 0, Ipv4Tcp("172.30.0.3", 40001, kDestination, lab.port, flags)));
        }
        EXPECT_EQ(lab.vpn.WrittenCount(), 0u);
        EXPECT_EQ(lab.engine.Log().Count(""), lines);
        EXPECT_EQ(Access::TablesOf(*lab.engine).sessions, 1u);
    });
}

TEST_F(TcpNat, CopiesBothStreamsAndTurnsOtherConnectionsAway) {
    InLab([&](Lab& lab) {
        Segment syn = lab.OpenFlow(40002, lab.port);
        int remote = lab.AcceptAtDestination();
        ASSERT_GE(remote, 0);
        // Someone else on the own address is closed; the flow's own connection is taken.
        int intruder = BoundSocket(kOwnAddress, 0);
        auto listener = Access::V4(kOwnAddress, syn.toPort);
        ASSERT_EQ(connect(intruder, &listener.sa, sizeof(sockaddr_in)), 0);
        int host = lab.ConnectAsHost(syn.toPort);
        ASSERT_GE(host, 0);
        EXPECT_TRUE(ReceiveUpTo(intruder, 1).empty());
        close(intruder);

        Bytes up = RandomBytes(1 << 20, 1), down = RandomBytes(1 << 20, 2);
        auto sendingUp = std::async(std::launch::async, [&] { return SendAll(host, up); });
        auto sendingDown = std::async(std::launch::async, [&] { return SendAll(remote, down); });
        EXPECT_TRUE(ReceiveUpTo(remote, up.size()) == up);
        EXPECT_TRUE(ReceiveUpTo(host, down.size()) == down);
        EXPECT_TRUE(sendingUp.get());
        EXPECT_TRUE(sendingDown.get());

        // The device finishes sending; the destination sees the end and can still answer.
        shutdown(host, SHUT_WR);
        EXPECT_TRUE(ReceiveUpTo(remote, 1).empty());
        Bytes late = RandomBytes(1000, 3);
        EXPECT_TRUE(SendAll(remote, late));
        EXPECT_TRUE(ReceiveUpTo(host, late.size()) == late);
        close(remote);
        EXPECT_TRUE(ReceiveUpTo(host, 1).empty());
        close(host);

        auto session = Access::TcpSessions(*lab.engine).at(0);
        EXPECT_TRUE(LoopTestSupport::WaitFor([&] {
            bool closed = false;
            Access::OnSession(*lab.engine, session, [&](auto& s) { closed = s.closeTime != 0; });
            return closed;
        }));
        Access::OnSession(*lab.engine, session, [&](auto& s) {
            EXPECT_EQ(s.bytesSent, up.size());
            EXPECT_EQ(s.bytesReceived, down.size() + late.size());
            EXPECT_EQ(s.state, 7);
        });
        EXPECT_EQ(Access::TablesOf(*lab.engine).closedWithErrors, 0u);
    });
}

TEST_F(TcpNat, RefusedDestinationIsAnsweredWithAResetBeforeTheHostSeesTheFlow) {
    InLab([&](Lab& lab) {
        // Bound but not listening, and kept so until the end: connects there are refused, and
        // the port cannot come back as the ephemeral port of the exit's own connect, which would
        // then meet itself (a TCP self-connect) instead of a refusal.
        int unused = BoundSocket(kDestination, 0);
        uint16_t closedPort = LocalPort(unused);
        decltype(Access::TcpSessions(*lab.engine))::value_type first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_TRUE(Access::Route(
                *lab.engine, 0, Ipv4Tcp("172.30.0.3", 40004, kDestination, closedPort, kSyn)));
            // The device hears what the destination said, as the destination would have said
            // it; the host's stack never got the SYN, so it completed no handshake.
            Bytes written;
            ASSERT_TRUE(lab.vpn.TakeWritten(written));
            Segment reset = Read(written);
            EXPECT_EQ(reset.from, kDestination);
            EXPECT_EQ(reset.fromPort, closedPort);
            EXPECT_EQ(reset.to, "172.30.0.3");
            EXPECT_EQ(reset.toPort, 40004);
            EXPECT_EQ(reset.flags, kRst | kAck);
            EXPECT_EQ(reset.acknowledgment, 0x12000001u);
            EXPECT_TRUE(reset.checksumsValid);
            EXPECT_EQ(lab.vpn.WrittenCount(), 0u);
            EXPECT_TRUE(
                lab.engine.Log().WaitFor(std::string(" connot connect to ") + kDestination));
            auto sessions = Access::TcpSessions(*lab.engine);
            ASSERT_EQ(sessions.size(), 1u);
            Access::OnSession(*lab.engine, sessions[0],
                              [&](auto& s) { EXPECT_NE(s.closeTime, 0); });
            // The device's next connection from the same port opens a flow of its own at once.
            if (first) {
                EXPECT_NE(sessions[0], first);
            }
            first = sessions[0];
        }
        EXPECT_EQ(Access::TablesOf(*lab.engine).sessions, 2u);
        close(unused);
    });
}

// A destination whose accept queue is full: it drops the exit's SYNs until the test takes the
// connection that fills it, so the exit's connect stays pending meanwhile.
struct FullDestination {
    int busy = BoundSocket(kDestination, 0);
    int filler = -1;
    uint16_t port = 0;

    FullDestination() {
        EXPECT_EQ(listen(busy, 0), 0);
        port = LocalPort(busy);
        // One connection that nobody accepts fills a queue of length 0.
        filler = socket(AF_INET, SOCK_STREAM, 0);
        auto to = Access::V4(kDestination, port);
        EXPECT_EQ(connect(filler, &to.sa, sizeof(sockaddr_in)), 0);
    }
    ~FullDestination() {
        close(filler);
        close(busy);
    }
    // Takes the waiting connection, which makes room for the exit's.
    int MakeRoom() { return accept(busy, nullptr, nullptr); }
};

// Until the destination has taken the exit's connection, the device's SYN waits in the NAT: the
// host's stack must not complete a handshake that the destination may yet refuse. Here the
// destination's accept queue is full, so it drops the exit's SYN until the test makes room.
TEST_F(TcpNat, DevicesSynWaitsUntilTheDestinationHasAnswered) {
    InLab([&](Lab& lab) {
        FullDestination full;
        ASSERT_FALSE(::testing::Test::HasFailure());
        uint16_t busyPort = full.port;

        EXPECT_TRUE(Access::Route(*lab.engine, 0,
                                  Ipv4Tcp("172.30.0.3", 40010, kDestination, busyPort, kSyn)));
        // The device's retransmitted SYNs find the waiting flow and wait with it.
        EXPECT_FALSE(Access::Route(*lab.engine, 0,
                                   Ipv4Tcp("172.30.0.3", 40010, kDestination, busyPort, kSyn)));
        EXPECT_EQ(lab.vpn.WrittenCount(), 0u);
        auto sessions = Access::TcpSessions(*lab.engine);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(Access::TablesOf(*lab.engine).sessions, 1u);

        // Room at the destination: its answer to the exit's next SYN lets the device's SYN on
        // to the host, rewritten onto the flow's listener.
        int taken = full.MakeRoom();
        ASSERT_GE(taken, 0);
        Bytes written;
        ASSERT_TRUE(lab.vpn.TakeWritten(written));
        Segment syn = Read(written);
        EXPECT_EQ(syn.from, kInternalAddress);
        EXPECT_EQ(syn.to, kOwnAddress);
        EXPECT_EQ(syn.toPort, ntohs(sessions[0]->listeningAddress.sin.sin_port));
        EXPECT_EQ(syn.flags, kSyn);
        EXPECT_EQ(syn.sequence, 0x12000000u);
        EXPECT_TRUE(syn.checksumsValid);
        EXPECT_TRUE(lab.engine.Log().WaitFor(" connection established to "));
        // From now on the device's segments reach the host as before.
        EXPECT_TRUE(Access::Route(*lab.engine, 0,
                                  Ipv4Tcp("172.30.0.3", 40010, kDestination, busyPort, kSyn)));
        ASSERT_TRUE(lab.vpn.TakeWritten(written));
        EXPECT_EQ(Read(written).to, kOwnAddress);
        close(taken);
    });
}

// A device that gives up while its flow waits ends the flow; nothing reaches the host later.
TEST_F(TcpNat, DeviceResetWhileTheFlowWaitsEndsIt) {
    InLab([&](Lab& lab) {
        FullDestination full;
        ASSERT_FALSE(::testing::Test::HasFailure());
        uint16_t busyPort = full.port;
        EXPECT_TRUE(Access::Route(*lab.engine, 0,
                                  Ipv4Tcp("172.30.0.3", 40011, kDestination, busyPort, kSyn)));
        EXPECT_FALSE(Access::Route(*lab.engine, 0,
                                   Ipv4Tcp("172.30.0.3", 40011, kDestination, busyPort, kRst)));
        auto sessions = Access::TcpSessions(*lab.engine);
        ASSERT_EQ(sessions.size(), 1u);
        Access::OnSession(*lab.engine, sessions[0], [&](auto& s) { EXPECT_NE(s.closeTime, 0); });
        int taken = full.MakeRoom();
        ASSERT_GE(taken, 0);
        Bytes written;
        EXPECT_FALSE(lab.vpn.TakeWritten(written, std::chrono::seconds(3)));
        close(taken);
    });
}

// With a proxy set, a new flow is marked and named as going through it, and a proxy given by
// host name is looked up with the engine's own resolver; the remote side is still connected to
// the flow's own destination. A lookup that cannot start ends the flow.
TEST_F(TcpNat, FlowWithAProxySetIsNamedSoAndLooksTheProxyHostUp) {
    InLab([&](Lab& lab) {
        UdpSocket dns(kDestination, 53);
        ASSERT_TRUE(dns.Bound());
        Access::SetDnsServer(*lab.engine, kDestination);
        (*lab.engine).setProxyParam("SOCKS", "proxy.test", 1080, "", "");
        const std::string target = std::string(kDestination) + ":" + std::to_string(lab.port);

        Segment syn = lab.OpenFlow(40010, lab.port);
        EXPECT_TRUE(syn.checksumsValid);
        EXPECT_EQ(lab.engine.Log().Count(target + " via proxylocalhost SOCKS:proxy.test:1080"), 1u)
            << lab.engine.Log().All();
        EXPECT_EQ(lab.engine.Log().Count(target + " connection from"), 0u);
        EXPECT_EQ(lab.engine.Log().Count("proxy hostname resolution proxy.test"), 1u);
        EXPECT_EQ(lab.engine.Log().Count(target + " open via proxy SOCKS:"), 1u);
        auto sessions = Access::TcpSessions(*lab.engine);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0]->viaProxy, 1);
        EXPECT_EQ(sessions[0]->proxyText, "SOCKS:");
        EXPECT_TRUE(Access::SocketLookupsFindNothing(*lab.engine, 0, sessions[0]->listeningAddress,
                                                     sessions[0]->internalAddress));

        Bytes query;
        sockaddr_in from{};
        ASSERT_TRUE(dns.Receive(query, from));
        EXPECT_EQ(ReadQuestion(query).name, "proxy.test");
        int remote = lab.AcceptAtDestination();
        EXPECT_GE(remote, 0) << "the remote side goes to the flow's own destination";
        if (remote >= 0) close(remote);

        // The answer fills the cache for the proxy; the flow keeps its own remote side.
        Question question = ReadQuestion(query);
        while (question.qtype != 1 && dns.Receive(query, from)) question = ReadQuestion(query);
        dns.SendTo(DnsResponse(question.id, "proxy.test", 1, "192.0.2.99"), from);
        EXPECT_TRUE(LoopTestSupport::WaitFor([&] {
            auto record = Access::DnsForName(*lab.engine, "proxy.test", false);
            bool known = false;
            Access::OnLoop(*lab.engine, [&] { known = record && !record->realIp4.empty(); });
            return known;
        }));
        Access::OnSession(*lab.engine, sessions[0], [&](auto& s) {
            EXPECT_EQ(CNetTools::IpToStr(s.connectAddress.storage), kDestination);
        });

        // Without a DNS server the lookup cannot start: the flow ends at once.
        Access::SetDnsServer(*lab.engine, "");
        (*lab.engine).setProxyParam("HTTPS", "other-proxy.test", 3128, "", "");
        EXPECT_FALSE(Access::Route(*lab.engine, 0,
                                   Ipv4Tcp("172.30.0.3", 40011, kDestination, lab.port, kSyn)));
        EXPECT_EQ(
            lab.engine.Log().Count(target + " - proxy hostname cannot be resolved: DNS server "
                                            "address is not known"),
            1u)
            << lab.engine.Log().All();
        sessions = Access::TcpSessions(*lab.engine);
        ASSERT_EQ(sessions.size(), 2u);
        for (auto& session : sessions) {
            if (ntohs(session->deviceSource.sin.sin_port) != 40011) continue;
            EXPECT_EQ(session->proxyText, "HTTPS:");
            Access::OnSession(*lab.engine, session, [&](auto& s) { EXPECT_NE(s.closeTime, 0); });
        }
    });
}

TEST_F(TcpNat, DevicePortReusedAfterACloseLeavesTheNewerFlowOnTheSameListenerPortAlone) {
    InLab([&](Lab& lab) {
        // An old flow closed; the host then gave its listener's port to a newer flow from
        // another device port, whose host-side entry took that port's key.
        auto old = Access::AddTcpSession(*lab.engine, 50200, false, false);
        Access::Backdate(*lab.engine, old, 301);
        Access::Sweep(*lab.engine);
        Access::OnSession(*lab.engine, old, [&](auto& s) { ASSERT_NE(s.closeTime, 0); });
        auto newer = Access::AddTcpSession(*lab.engine, 50201, true, true, 50200);

        // The device opens its old port again within the ten seconds.
        Access::TcpFromDevice(*lab.engine, Ipv4Tcp("172.30.0.3", 50200, "192.0.2.80", 80, kSyn));
        Bytes skipped;
        while (lab.vpn.WrittenCount() > 0) lab.vpn.TakeWritten(skipped);

        // The host's answer on the newer flow still reaches the device.
        EXPECT_TRUE(Access::TcpFromDevice(
            *lab.engine, Ipv4Tcp("172.30.0.2", 50200, "172.30.255.253", 50200, kSyn | kAck)));
        Bytes written;
        ASSERT_TRUE(lab.vpn.TakeWritten(written));
        Segment answer = Read(written);
        EXPECT_EQ(answer.from, "192.0.2.80");
        EXPECT_EQ(answer.fromPort, 80);
        EXPECT_EQ(answer.to, "172.30.0.3");
        EXPECT_EQ(answer.toPort, 50201);
        EXPECT_TRUE(answer.checksumsValid);
        Access::OnSession(*lab.engine, newer, [&](auto& s) { EXPECT_EQ(s.closeTime, 0); });
    });
}

}  // namespace

namespace {

// How many of the NAT's TCP sessions are closed.
size_t ClosedSessions(EngineHarness& engine) {
    size_t closed = 0;
    for (const auto& session : Access::TcpSessions(*engine))
        Access::OnSession(*engine, session, [&](auto& s) { closed += s.closeTime != 0; });
    return closed;
}

// A device that knocks on the NAT's internal address again and again gets nothing through, and
// the log shows a line now and then instead of one per packet.
TEST_F(TcpNat, FloodToTheInternalAddressPrintsAFewLinesThatCountTheRest) {
    InLab([&](Lab& lab) {
        constexpr size_t kFlood = 1000;
        const std::string text = "TCP packet with internal address dropped.";
        auto knock = [&](size_t i) {
            uint16_t port = static_cast<uint16_t>(20000 + i);
            EXPECT_FALSE(Access::Route(*lab.engine, 0,
                                       Ipv4Tcp("172.30.0.3", port, kInternalAddress, 80, kSyn)));
        };
        const BurstTimer burst;
        for (size_t i = 0; i < kFlood; ++i) knock(i);
        EXPECT_EQ(lab.vpn.WrittenCount(), 0u);
        EXPECT_TRUE(Access::TcpSessions(*lab.engine).empty());
        ExpectFewLinesThatCountTheRest(lab.engine, text, kFlood, burst, [&] { knock(kFlood); });
    });
}

// Every flow to a port that refuses fails its connect; the log shows a line now and then.
TEST_F(TcpNat, FloodOfRefusedFlowsPrintsAFewLinesThatCountTheRest) {
    InLab([&](Lab& lab) {
        constexpr size_t kFlood = 300;
        Access::SetExitFlowLimits(*lab.engine, 4 * kFlood, 4 * kFlood);
        // Bound but not listening, and kept so until the end (see RefusedDestination...).
        int unused = BoundSocket(kDestination, 0);
        uint16_t closedPort = LocalPort(unused);
        const std::string text = std::string(" connot connect to ") + kDestination;
        auto open = [&](size_t i) {
            uint16_t port = static_cast<uint16_t>(30000 + i);
            Access::Route(*lab.engine, 0,
                          Ipv4Tcp("172.30.0.3", port, kDestination, closedPort, kSyn));
        };
        const BurstTimer burst;
        for (size_t i = 0; i < kFlood; ++i) open(i);
        ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return ClosedSessions(lab.engine) == kFlood; }))
            << ClosedSessions(lab.engine);
        ExpectFewLinesThatCountTheRest(lab.engine, text, kFlood, burst, [&] {
            open(kFlood);
            EXPECT_TRUE(
                LoopTestSupport::WaitFor([&] { return ClosedSessions(lab.engine) == kFlood + 1; }));
        });
        close(unused);
    });
}

// Resets a connected socket: its peer's next read fails with ECONNRESET.
void Reset(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(fd);
}

// Flows that the device or the destination resets as soon as they carry a byte, one after
// another: each ends with a failed read, and the log shows a line now and then.
TEST_F(TcpNat, FloodOfFlowsResetRightAfterTheyOpenPrintsAFewLinesThatCountTheRest) {
    struct Case {
        bool deviceResets;
        const char* text;
    } cases[] = {{true, " NAT socket read failed with error: (104)"},
                 {false, " remote socket read failed with error: (104)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InLab([&](Lab& lab) {
            constexpr size_t kFlood = 60;
            Access::SetExitFlowLimits(*lab.engine, 4 * kFlood, 4 * kFlood);
            // A closed flow's other read ends at debug level; only the failures count here.
            lab.engine.Log().Transfer()->SetScreenLevel(CLogEvent::kError);
            auto openAndReset = [&](size_t i) {
                Segment syn = lab.OpenFlow(static_cast<uint16_t>(31000 + i), lab.port);
                int remote = lab.AcceptAtDestination();
                int host = lab.ConnectAsHost(syn.toPort);
                ASSERT_GE(remote, 0);
                ASSERT_GE(host, 0);
                // A byte across shows that the flow copies both ways before it is reset.
                ASSERT_TRUE(SendAll(host, Text("x")));
                ASSERT_EQ(ReceiveUpTo(remote, 1), Text("x"));
                Reset(c.deviceResets ? host : remote);
                if (!c.deviceResets) {
                    // The host's side closes once the flow has, so that its close is the passive
                    // one: a TIME_WAIT there would hold the internal address's port, which a
                    // later flow's listener may get again and then could not be reached from.
                    EXPECT_TRUE(LoopTestSupport::WaitFor(
                        [&] { return ClosedSessions(lab.engine) == i + 1; }));
                }
                close(c.deviceResets ? remote : host);
            };
            const BurstTimer burst;
            for (size_t i = 0; i < kFlood; ++i) openAndReset(i);
            ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
                return ClosedSessions(lab.engine) == kFlood;
            })) << ClosedSessions(lab.engine);
            ExpectFewLinesThatCountTheRest(lab.engine, c.text, kFlood, burst, [&] {
                openAndReset(kFlood);
                EXPECT_TRUE(LoopTestSupport::WaitFor(
                    [&] { return ClosedSessions(lab.engine) == kFlood + 1; }));
            });
        });
    }
}
}  // namespace
