// Per-packet cost of the wire-format parsers on the event-loop hot path: relay classification,
// IP parse, NAT rewrite (full checksum recomputation) and DNS response parse. Prints figures only.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DnsParser.h"
#include "IpParser.h"
#include "WireguardParser.h"

namespace {

template <typename F>
void Measure(const char* name, size_t bytes, F&& body) {
    using Clock = std::chrono::steady_clock;
    const int rounds = 2'000'000;
    unsigned long sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) sink += body(i);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double ns = seconds * 1e9 / rounds;
    // The checksum of results keeps the work from being optimised away.
    printf("%-34s %8.1f ns/packet %8.2f Mpps %8.2f Gbit/s (result sum %lu)\n", name, ns, 1e3 / ns,
           bytes * 8.0 / ns, sink);
}

sockaddr_storage V4(const char* text, uint16_t port) {
    sockaddr_storage s{};
    auto& sin = reinterpret_cast<sockaddr_in&>(s);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    return s;
}

std::vector<uint8_t> TcpPacket(size_t length) {
    std::vector<uint8_t> p(length, 0x5A);
    sockaddr_storage a = V4("172.30.0.2", 40000), b = V4("93.184.216.34", 443);
    p[0] = 0x45;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    p[6] = 0x40;  // don't fragment, offset 0
    p[7] = 0;
    p[9] = IpParser::kProtocolTcp;
    memset(p.data() + 10, 0, 2);
    IpParser::RebuildIpPacket(a, b, IpParser::kProtocolTcp, p.data(), p.size(), 20, 40);
    return p;
}

}  // namespace

int main() {
    std::vector<uint8_t> transport(1452, 0);
    transport[0] = WireguardParser::kMessageTransport;
    WireguardParser::SetBrenxId(transport.data(), 7);
    Measure("relay ParsePacket (1452 B)", transport.size(), [&](int) {
        WireguardParser::PacketInfo info;
        return WireguardParser::ParsePacket(transport.data(), transport.size(), info)
                   ? info.tunnelId
                   : 0u;
    });

    std::vector<uint8_t> packet = TcpPacket(1420);
    Measure("IpParser::ParseIpPacket (1420 B)", packet.size(), [&](int) {
        sockaddr_storage s, d;
        unsigned char protocol;
        const unsigned char *t, *pl;
        unsigned long n;
        const char* failure;
        IpParser::ParseIpPacket(packet.data(), packet.size(), s, d, protocol, t, pl, n, failure);
        return unsigned(n);
    });

    sockaddr_storage a = V4("10.0.0.1", 5555), b = V4("172.30.0.2", 40000);
    Measure("IpParser::RebuildIpPacket (1420 B)", packet.size(), [&](int i) {
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(uint16_t(i));
        return unsigned(IpParser::RebuildIpPacket(a, b, IpParser::kProtocolTcp, packet.data(),
                                                  packet.size(), 0, 0));
    });

    // www.example.org A: a CNAME then an A record, both with compressed names.
    const uint8_t response[] = {
        0x42, 0x42, 0x81, 0x80, 0,   1,   0,   2,   0,    0,   0,    0,   3,   'w',  'w',  'w',
        7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 3,    'o', 'r',  'g', 0,   0,    1,    0,
        1,    0xC0, 0x0C, 0,    5,   0,   1,   0,   0,    1,   0x2C, 0,   2,   0xC0, 0x10, 0xC0,
        0x10, 0,    1,    0,    1,   0,   0,   0,   0x3C, 0,   4,    93,  184, 216,  34};
    std::vector<DnsParser::DnsAnswerData> answers;
    answers.reserve(4);
    Measure("DnsParser::ParseDNSPacket (63 B)", sizeof response, [&](int) {
        DnsParser::DnsRequestData request;
        std::string text;
        answers.clear();
        return unsigned(DnsParser::ParseDNSPacket(
            response, sizeof response, DnsParser::DNSPacketType::Response, request, answers, text));
    });
    return 0;
}
