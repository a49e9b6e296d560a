// The TCP NAT of a server on loopback: the NAT listens on 127.0.0.1 (its "own VPN address") and
// the test plays both the host's side of the device's connection (from 127.0.0.2, the "internal
// address") and the destination. Packets the NAT rewrites are read back from the in-memory
// device and their checksums checked here from scratch.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>

#include "common/EngineTestSupport.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace {

using brenx_test::MemoryVpn;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint32_t Sum(const unsigned char* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The TCP checksum's pseudo-header sum of an IPv4 packet.
uint32_t PseudoHeader(const Bytes& packet) {
    size_t segment = packet.size() - 20;
    return Sum(&packet[12], 8) + 6 + static_cast<uint32_t>(segment);
}

Bytes Ipv4Tcp(const char* from, uint16_t fromPort, const char* to, uint16_t toPort, uint8_t flags) {
    Bytes packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    packet[8] = 64;
    packet[9] = 6;
    inet_pton(AF_INET, from, &packet[12]);
    inet_pton(AF_INET, to, &packet[16]);
    uint16_t header = static_cast<uint16_t>(~Fold(Sum(packet.data(), 20)));
    packet[10] = static_cast<unsigned char>(header >> 8);
    packet[11] = static_cast<unsigned char>(header);
    packet[20] = static_cast<unsigned char>(fromPort >> 8);
    packet[21] = static_cast<unsigned char>(fromPort);
    packet[22] = static_cast<unsigned char>(toPort >> 8);
    packet[23] = static_cast<unsigned char>(toPort);
    packet[24] = 0x12;  // sequence number
    packet[32] = 0x50;  // data offset: 5 words
    packet[33] = flags;
    packet[34] = 0xFA;  // window
    uint16_t tcp = static_cast<uint16_t>(~Fold(Sum(&packet[20], 20, PseudoHeader(packet))));
    packet[36] = static_cast<unsigned char>(tcp >> 8);
    packet[37] = static_cast<unsigned char>(tcp);
    return packet;
}

struct Segment {
    std::string from, to;
    uint16_t fromPort = 0, toPort = 0;
    uint8_t flags = 0;
    bool checksumsValid = false;
};

Segment Read(const Bytes& packet) {
    Segment s;
    char text[INET_ADDRSTRLEN];
    s.from = inet_ntop(AF_INET, &packet[12], text, sizeof(text));
    s.to = inet_ntop(AF_INET, &packet[16], text, sizeof(text));
    s.fromPort = static_cast<uint16_t>(packet[20] << 8 | packet[21]);
    s.toPort = static_cast<uint16_t>(packet[22] << 8 | packet[23]);
    s.flags = packet[33];
    s.checksumsValid = Fold(Sum(packet.data(), 20)) == 0xFFFF &&
                       Fold(Sum(&packet[20], packet.size() - 20, PseudoHeader(packet))) == 0xFFFF;
    return s;
}

// A TCP socket bound to address:port (0: any port).
int BoundSocket(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto local = Access::V4(address, port);
    if (bind(fd, &local.sa, sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

bool Readable(int fd, int waitMs = 20000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
}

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

// A server node with id 2 whose NAT listens on 127.0.0.1 and sees its flows from 127.0.0.2, and
// a destination listening on 127.0.0.1.
class TcpNat : public ::testing::Test {
protected:
    void SetUp() override {
        Access::SetName(*mEngine, "lab", true);
        Access::SetRelayLink(*mEngine, Loopback(9), 1, 2, true);
        Access::SetNatAddresses(*mEngine, "127.0.0.1", "127.0.0.2");
        Access::SetDevice(*mEngine, mVpn);
        mDestination = BoundSocket("127.0.0.1", 0);
        ASSERT_EQ(listen(mDestination, 16), 0);
        mPort = LocalPort(mDestination);
    }
    void TearDown() override { close(mDestination); }

    // A SYN from the device's 172.30.0.3:sourcePort to the destination; returns the SYN as the
    // host got it.
    Segment OpenFlow(uint16_t sourcePort, uint16_t port) {
        EXPECT_TRUE(
            Access::Route(*mEngine, 0, Ipv4Tcp("172.30.0.3", sourcePort, "127.0.0.1", port, kSyn)));
        Bytes written;
        EXPECT_TRUE(mVpn->TakeWritten(written));
        return written.size() >= 40 ? Read(written) : Segment{};
    }
    // The host's side of the device's connection: from the internal address to the listener.
    int ConnectAsHost(uint16_t listenerPort) {
        int fd = BoundSocket("127.0.0.2", listenerPort);
        auto to = Access::V4("127.0.0.1", listenerPort);
        if (fd >= 0 && connect(fd, &to.sa, sizeof(sockaddr_in)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int AcceptAtDestination() {
        if (!Readable(mDestination)) return -1;
        return accept(mDestination, nullptr, nullptr);
    }

    EngineHarness mEngine;
    std::shared_ptr<MemoryVpn> mVpn = std::make_shared<MemoryVpn>();
    int mDestination = -1;
    uint16_t mPort = 0;
};

TEST_F(TcpNat, NewFlowIsRewrittenOntoAListenerOnTheOwnAddressAndBack) {
    Segment syn = OpenFlow(40000, mPort);
    EXPECT_EQ(syn.from, "127.0.0.2");
    EXPECT_EQ(syn.to, "127.0.0.1");
    EXPECT_NE(syn.toPort, 0);
    EXPECT_EQ(syn.fromPort, syn.toPort);
    EXPECT_EQ(syn.flags, kSyn);
    EXPECT_TRUE(syn.checksumsValid);
    auto sessions = Access::TcpSessions(*mEngine);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_GE(sessions[0]->sessionId, 100u);
    EXPECT_EQ(ntohs(sessions[0]->listeningAddress.sin.sin_port), syn.toPort);
    auto tables = Access::TablesOf(*mEngine);
    EXPECT_EQ(tables.tcpEntries, 2u);
    EXPECT_EQ(tables.sessions, 1u);

    // A retransmitted SYN takes the same way; no second session.
    Segment again = OpenFlow(40000, mPort);
    EXPECT_EQ(again.toPort, syn.toPort);
    EXPECT_EQ(Access::TablesOf(*mEngine).sessions, 1u);

    // The host's answer goes back to the device as if the destination had sent it.
    uint16_t port = syn.toPort;
    EXPECT_TRUE(
        Access::Route(*mEngine, 0, Ipv4Tcp("127.0.0.1", port, "127.0.0.2", port, kSyn | kAck)));
    Bytes written;
    ASSERT_TRUE(mVpn->TakeWritten(written));
    Segment answer = Read(written);
    EXPECT_EQ(answer.from, "127.0.0.1");
    EXPECT_EQ(answer.fromPort, mPort);
    EXPECT_EQ(answer.to, "172.30.0.3");
    EXPECT_EQ(answer.toPort, 40000);
    EXPECT_EQ(answer.flags, kSyn | kAck);
    EXPECT_TRUE(answer.checksumsValid);

    // Segments of flows that were never opened go nowhere, silently.
    size_t lines = mEngine.Log().Count("");
    for (uint8_t flags : {kAck, kRst, kFin, uint8_t(kSyn | kAck), uint8_t(kSyn | kFin)}) {
        EXPECT_FALSE(
            Access::Route(*mEngine, 0, Ipv4Tcp("172.30.0.3", 40001, "127.0.0.1", mPort, flags)));
    }
    EXPECT_EQ(mVpn->WrittenCount(), 0u);
    EXPECT_EQ(mEngine.Log().Count(""), lines);
    EXPECT_EQ(Access::TablesOf(*mEngine).sessions, 1u);
}

TEST_F(TcpNat, CopiesBothStreamsAndTurnsOtherConnectionsAway) {
    Segment syn = OpenFlow(40002, mPort);
    int remote = AcceptAtDestination();
    ASSERT_GE(remote, 0);
    // Someone else on the own address is closed; the flow's own connection is taken.
    int intruder = BoundSocket("127.0.0.1", 0);
    auto listener = Access::V4("127.0.0.1", syn.toPort);
    ASSERT_EQ(connect(intruder, &listener.sa, sizeof(sockaddr_in)), 0);
    int host = ConnectAsHost(syn.toPort);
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

    auto session = Access::TcpSessions(*mEngine).at(0);
    EXPECT_TRUE(LoopTestSupport::WaitFor([&] {
        bool closed = false;
        Access::OnSession(*mEngine, session, [&](auto& s) { closed = s.closeTime != 0; });
        return closed;
    }));
    Access::OnSession(*mEngine, session, [&](auto& s) {
        EXPECT_EQ(s.bytesSent, up.size());
        EXPECT_EQ(s.bytesReceived, down.size() + late.size());
        EXPECT_EQ(s.state, 7);
    });
    EXPECT_EQ(Access::TablesOf(*mEngine).closedWithErrors, 0u);
}

TEST_F(TcpNat, RefusedDestinationResetsTheDevicesConnection) {
    int unused = BoundSocket("127.0.0.1", 0);
    uint16_t closedPort = LocalPort(unused);
    close(unused);
    Segment syn = OpenFlow(40004, closedPort);
    int host = ConnectAsHost(syn.toPort);
    if (host >= 0) {
        // Queued in the listener when the refusal came: reset, not left hanging.
        ASSERT_TRUE(Readable(host));
        char byte;
        EXPECT_EQ(recv(host, &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        close(host);
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    EXPECT_TRUE(mEngine.Log().WaitFor(" connot connect to 127.0.0.1"));
    auto session = Access::TcpSessions(*mEngine).at(0);
    Access::OnSession(*mEngine, session, [&](auto& s) { EXPECT_NE(s.closeTime, 0); });

    // The device's next connection from the same port opens a flow of its own at once.
    Segment next = OpenFlow(40004, closedPort);
    EXPECT_NE(next.toPort, syn.toPort);
    auto sessions = Access::TcpSessions(*mEngine);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions[0], session);
    EXPECT_EQ(Access::TablesOf(*mEngine).sessions, 2u);
}

}  // namespace
