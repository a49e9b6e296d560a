#pragma once

// What the UDP NAT and DNS tests share: an engine that runs inside a namespace of the test's own
// (so that its sockets, the test's DNS server on port 53 and everything they send stay there),
// plain UDP sockets for the test's side, and DNS messages built by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/EngineTestSupport.h"
#include "fixtures/netns/InNamespace.h"
#include "fixtures/netns/NetNs.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace nat_test {

using brenx_test::MemoryVpn;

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
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return false;
        datagram.resize(65536);
        socklen_t length = sizeof(from);
        ssize_t got = recvfrom(mFd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) return false;
        datagram.resize(static_cast<size_t>(got));
        return true;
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

// A server engine (peer id 2) with an in-memory device, in a namespace of its own.
class NatInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        mNs = brenx_test::NetNs::Create("nat", &error);
        ASSERT_TRUE(mNs) << error;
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
                body(engine, *vpn);
            },
            &error);
        ASSERT_TRUE(ran) << error;
    }

    std::unique_ptr<brenx_test::NetNs> mNs;
};

}  // namespace nat_test
