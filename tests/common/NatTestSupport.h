#pragma once

// What the NAT and DNS tests share: an engine that runs inside a namespace of the test's own
// (so that its sockets, the test's DNS server on port 53 and everything they send stay there),
// plain UDP sockets for the test's side, and DNS messages built by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/Ipv4UdpPacket.h"
#include "common/ReceiveDatagram.h"
#include "common/TaskManagment/LoopTestSupport.h"
#include "fixtures/netns/InNamespace.h"
#include "fixtures/netns/NetNs.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace nat_test {

using brenx_test::MemoryVpn;
using LoopTestSupport::Loopback;

// A UDP socket bound to address:port (0: any port); closed with the object.
class UdpSocket {
public:
    UdpSocket(const char* address, uint16_t port) {
        mFd = socket(AF_INET, SOCK_DGRAM, 0);
        auto local = Access::V4(address, port);
        mBound = bind(mFd, &local.sa, sizeof(sockaddr_in)) == 0;
    }
    ~UdpSocket() { close(mFd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Bound() const { return mBound; }
    // The next datagram and its sender; false when none came within 20 seconds.
    bool Receive(Bytes& datagram, sockaddr_in& from) {
        return ReceiveDatagram(mFd, datagram, from);
    }
    void SendTo(const Bytes& datagram, const sockaddr_in& to) {
        sendto(mFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }

private:
    int mFd = -1;
    bool mBound = false;
};

inline void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

inline Bytes EncodeName(const std::string& name) {
    Bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A recursive query for one name.
inline Bytes DnsQuery(uint16_t id, const std::string& name, uint16_t qtype) {
    Bytes out;
    for (uint16_t field :
         {id, uint16_t(0x0100), uint16_t(1), uint16_t(0), uint16_t(0), uint16_t(0)})
        Put16(out, field);
    Bytes encoded = EncodeName(name);
    out.insert(out.end(), encoded.begin(), encoded.end());
    Put16(out, qtype);
    Put16(out, 1);
    return out;
}

// A response with the given id and question and, for an address, one A answer (TTL 300).
inline Bytes DnsResponse(uint16_t id, const std::string& name, uint16_t qtype,
                         const char* ipv4 = nullptr) {
    Bytes out;
    for (uint16_t field :
         {id, uint16_t(0x8180), uint16_t(1), uint16_t(ipv4 ? 1 : 0), uint16_t(0), uint16_t(0)})
        Put16(out, field);
    Bytes encoded = EncodeName(name);
    out.insert(out.end(), encoded.begin(), encoded.end());
    Put16(out, qtype);
    Put16(out, 1);
    if (ipv4) {
        for (uint16_t field :
             {uint16_t(0xC00C), uint16_t(1), uint16_t(1), uint16_t(0), uint16_t(300), uint16_t(4)})
            Put16(out, field);
        unsigned char address[4];
        inet_pton(AF_INET, ipv4, address);
        out.insert(out.end(), address, address + 4);
    }
    return out;
}

struct Question {
    uint16_t id = 0;
    std::string name;
    uint16_t qtype = 0;
};

inline Question ReadQuestion(const Bytes& query) {
    Question q;
    if (query.size() < 17) return q;
    q.id = static_cast<uint16_t>(query[0] << 8 | query[1]);
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        if (!q.name.empty()) q.name += ".";
        q.name.append(query.begin() + static_cast<long>(at) + 1,
                      query.begin() + static_cast<long>(at + 1 + query[at]));
        at += 1 + query[at];
    }
    if (at + 2 < query.size()) q.qtype = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
    return q;
}

// The UDP payload of an IPv4 packet the engine wrote, with its addresses and ports.
struct Datagram {
    std::string from, to;
    uint16_t fromPort = 0, toPort = 0;
    Bytes payload;
};

inline Datagram ReadDatagram(const Bytes& packet) {
    Datagram d;
    if (packet.size() < 28) return d;
    char text[INET_ADDRSTRLEN];
    d.from = inet_ntop(AF_INET, &packet[12], text, sizeof(text));
    d.to = inet_ntop(AF_INET, &packet[16], text, sizeof(text));
    d.fromPort = static_cast<uint16_t>(packet[20] << 8 | packet[21]);
    d.toPort = static_cast<uint16_t>(packet[22] << 8 | packet[23]);
    d.payload.assign(packet.begin() + 28, packet.end());
    return d;
}

// An IPv4 UDP packet without a UDP checksum.
inline Bytes UdpPacket(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
                       const Bytes& payload) {
    Bytes packet = Ipv4Udp(from, to, payload.size());
    packet[20] = static_cast<unsigned char>(fromPort >> 8);
    packet[21] = static_cast<unsigned char>(fromPort);
    packet[22] = static_cast<unsigned char>(toPort >> 8);
    packet[23] = static_cast<unsigned char>(toPort);
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    return packet;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The fake IPv4 address of a DNS record with a port: where the device sends a flow to that name.
inline TaskProcessor::sockaddr_union FakeAddress(const CTrafficProcessor::DnsRecord& record,
                                                 uint16_t port) {
    TaskProcessor::sockaddr_union fake{};
    fake.sin.sin_family = AF_INET;
    fake.sin.sin_addr = record.fakeIp4;
    fake.sin.sin_port = htons(port);
    return fake;
}

// A set of IPv4 addresses as text, for comparing.
inline std::set<std::string> Texts(const std::set<in_addr>& addresses) {
    std::set<std::string> texts;
    char text[INET_ADDRSTRLEN];
    for (const in_addr& address : addresses)
        texts.insert(inet_ntop(AF_INET, &address, text, sizeof(text)));
    return texts;
}

inline sockaddr_in To(const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// TCP flag bits (RFC 793).
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

inline uint32_t Sum(const unsigned char* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

inline uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The TCP checksum's pseudo-header sum of an IPv4 packet.
inline uint32_t PseudoHeader(const Bytes& packet) {
    size_t segment = packet.size() - 20;
    return Sum(&packet[12], 8) + 6 + static_cast<uint32_t>(segment);
}

// An IPv4 TCP segment with sequence number 0x12000000 and the given options (whole words) and
// data.
inline Bytes Ipv4Tcp(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
                     uint8_t flags, const Bytes& options = {}, const Bytes& data = {}) {
    size_t tcpLength = 20 + options.size(), total = 20 + tcpLength + data.size();
    Bytes packet(20 + tcpLength, 0);
    packet.insert(packet.end(), data.begin(), data.end());
    std::copy(options.begin(), options.end(), packet.begin() + 40);
    packet[0] = 0x45;
    packet[2] = static_cast<unsigned char>(total >> 8);
    packet[3] = static_cast<unsigned char>(total);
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
    packet[24] = 0x12;                                            // sequence number
    packet[32] = static_cast<unsigned char>(tcpLength / 4 << 4);  // data offset in words
    packet[33] = flags;
    packet[34] = 0xFA;  // window
    uint16_t tcp = static_cast<uint16_t>(~Fold(Sum(&packet[20], total - 20, PseudoHeader(packet))));
    packet[36] = static_cast<unsigned char>(tcp >> 8);
    packet[37] = static_cast<unsigned char>(tcp);
    return packet;
}

// The header fields of an IPv4 TCP packet the engine wrote, and whether its IP and TCP
// checksums hold.
struct Segment {
    std::string from, to;
    uint16_t fromPort = 0, toPort = 0;
    uint32_t sequence = 0, acknowledgment = 0;
    uint8_t flags = 0;
    bool checksumsValid = false;
};

inline Segment Read(const Bytes& packet) {
    Segment s;
    char text[INET_ADDRSTRLEN];
    s.from = inet_ntop(AF_INET, &packet[12], text, sizeof(text));
    s.to = inet_ntop(AF_INET, &packet[16], text, sizeof(text));
    s.fromPort = static_cast<uint16_t>(packet[20] << 8 | packet[21]);
    s.toPort = static_cast<uint16_t>(packet[22] << 8 | packet[23]);
    for (size_t i = 0; i < 4; ++i) {
        s.sequence = s.sequence << 8 | packet[24 + i];
        s.acknowledgment = s.acknowledgment << 8 | packet[28 + i];
    }
    s.flags = packet[33];
    s.checksumsValid = Fold(Sum(packet.data(), 20)) == 0xFFFF &&
                       Fold(Sum(&packet[20], packet.size() - 20, PseudoHeader(packet))) == 0xFFFF;
    return s;
}

// A TCP socket bound to address:port (0: any port).
inline int BoundSocket(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto local = Access::V4(address, port);
    if (bind(fd, &local.sa, sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

inline bool Readable(int fd, int waitMs = 20000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
}

// Addresses of the namespace's loopback device besides 127.0.0.1. The exit refuses flows into
// the server host's loopback, so the flows that it carries go to a destination outside 127/8,
// and the TCP NAT listens on an "own VPN address" and sees its flows from an "internal address"
// of their own.
constexpr const char* kDestination = "198.51.100.1";
constexpr const char* kOwnAddress = "10.0.0.1";
constexpr const char* kInternalAddress = "10.0.0.2";

// The lines of each kind after a flood of `flood`, timed by burst, and, once the limiters' period
// has passed, one more: a few printed, and the last one counts all that were held back.
inline void ExpectFewLinesThatCountTheRest(EngineHarness& engine,
                                           const std::vector<std::string>& texts, size_t flood,
                                           const BurstTimer& burst,
                                           const std::function<void()>& oneMore) {
    std::vector<LimitedLines> bursts;
    for (const std::string& text : texts) {
        bursts.push_back(CountLimited(engine.Log(), text));
        EXPECT_GE(bursts.back().printed, 1u) << text;
        EXPECT_LE(bursts.back().printed, burst.MostLimitedLines())
            << text << engine.Log().All().substr(0, 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    oneMore();
    for (size_t i = 0; i < texts.size(); ++i) {
        LimitedLines all = CountLimited(engine.Log(), texts[i]);
        EXPECT_EQ(all.printed, bursts[i].printed + 1) << texts[i];
        EXPECT_EQ(all.printed + all.heldBack, flood + 1) << texts[i];
    }
}

inline void ExpectFewLinesThatCountTheRest(EngineHarness& engine, const std::string& text,
                                           size_t flood, const BurstTimer& burst,
                                           const std::function<void()>& oneMore) {
    ExpectFewLinesThatCountTheRest(engine, std::vector<std::string>{text}, flood, burst, oneMore);
}

// Every destination counts as another host: the NAT tests' listeners and DNS servers live on the
// namespace's own addresses, which the exit would refuse as the server host's.
class AllRemoteRoutes : public CRouteLookup {
public:
    SAnswer Lookup(const sockaddr_storage&, unsigned char) override {
        return SAnswer{EVerdict::Remote, 0};
    }
};

// The namespace's own routes, except that the stand-in destination counts as another host.
class StandInRoutes : public CRouteLookup {
public:
    SAnswer Lookup(const sockaddr_storage& destination, unsigned char protocol) override {
        in_addr standIn{};
        inet_pton(AF_INET, kDestination, &standIn);
        if (destination.ss_family == AF_INET &&
            reinterpret_cast<const sockaddr_in&>(destination).sin_addr.s_addr == standIn.s_addr)
            return SAnswer{EVerdict::Remote, 0};
        return CRouteLookup::Lookup(destination, protocol);
    }
};

// A server engine (peer id 2) with an in-memory device, in a namespace of its own.
class NatInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        mNs = brenx_test::NetNs::Create("nat", &error);
        ASSERT_TRUE(mNs) << error;
        for (const char* address : {kDestination, kOwnAddress, kInternalAddress}) {
            auto added = mNs->Run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
            ASSERT_TRUE(added.Succeeded()) << added.Describe();
        }
    }
    // Runs the test's body inside the namespace; the engine and its loop are made there.
    void Inside(const std::function<void(EngineHarness&, MemoryVpn&)>& body) {
        std::string error;
        bool ran = brenx_test::RunInNamespace(
            *mNs,
            [&] {
                EngineHarness engine;
                auto vpn = std::make_shared<MemoryVpn>();
                Access::SetName(*engine, "lab", true);
                Access::SetRelayLink(*engine, Loopback(9), 1, 2, true);
                Access::SetDevice(*engine, vpn);
                Access::SetRouteLookup(*engine, std::make_unique<AllRemoteRoutes>());
                body(engine, *vpn);
            },
            &error);
        ASSERT_TRUE(ran) << error;
    }

    std::unique_ptr<brenx_test::NetNs> mNs;
};

}  // namespace nat_test
