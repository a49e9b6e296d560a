#include "IpParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/WirePackets.h"

namespace {

using wire_packets::Bytes;
using wire_packets::Packet;

sockaddr_storage Address(const std::string& text, uint16_t port) {
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto& sin = reinterpret_cast<sockaddr_in&>(s);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &sin.sin_addr), 1);
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(s);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr), 1);
    }
    return s;
}

struct Parsed {
    bool ok = false;
    sockaddr_storage source{}, destination{};
    unsigned char protocol = 0xEE;
    const unsigned char* transport = nullptr;
    const unsigned char* payload = nullptr;
    unsigned long payloadLength = 0;
    const char* failure = nullptr;
};

Parsed Parse(const Bytes& packet) {
    Parsed p;
    p.ok = IpParser::ParseIpPacket(packet.data(), packet.size(), p.source, p.destination,
                                   p.protocol, p.transport, p.payload, p.payloadLength, p.failure);
    return p;
}

// Independent of the parser's own sum: add every byte pair of the region the long way.
bool ChecksumVerifies(const uint8_t* data, size_t length, uint32_t initial = 0) {
    uint32_t sum = initial;
    for (size_t i = 0; i < length; ++i) sum += (i % 2 == 0) ? data[i] * 256u : data[i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

struct ParseCase {
    const char* packet;
    unsigned char protocol;
    const char* source;
    uint16_t sourcePort;
    const char* destination;
    uint16_t destinationPort;
    size_t transportOffset;
    size_t payloadOffset;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.packet; }

class IpParserParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IpParserParse, ReadsAddressesPortsAndOffsets) {
    const ParseCase& c = GetParam();
    Bytes packet = Packet(c.packet);
    Parsed p = Parse(packet);
    ASSERT_TRUE(p.ok) << p.failure;
    EXPECT_EQ(p.protocol, c.protocol);
    sockaddr_storage source = Address(c.source, c.sourcePort);
    sockaddr_storage destination = Address(c.destination, c.destinationPort);
    EXPECT_EQ(memcmp(&p.source, &source, sizeof source), 0);
    EXPECT_EQ(memcmp(&p.destination, &destination, sizeof destination), 0);
    EXPECT_EQ(p.transport - packet.data(), ptrdiff_t(c.transportOffset));
    EXPECT_EQ(p.payload - packet.data(), ptrdiff_t(c.payloadOffset));
    EXPECT_EQ(p.payloadLength, packet.size() - c.payloadOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IpParserParse,
    ::testing::Values(
        // TCP options belong to the payload: it starts 20 bytes behind the TCP header.
        ParseCase{"ip4_tcp", 6, "172.30.0.2", 40000, "93.184.216.34", 443, 20, 40},
        ParseCase{"ip4_udp_options", 17, "172.30.0.2", 5353, "198.51.100.53", 53, 24, 32},
        ParseCase{"ip4_icmp_echo", 1, "172.30.0.2", 0, "192.0.2.1", 0, 20, 20},
        ParseCase{"ip4_proto255", 255, "172.30.0.2", 0, "172.30.0.1", 0, 20, 20},
        ParseCase{"ip6_tcp", 6, "fd0d:86fa:c3bc::2", 40000, "2001:db8::80", 80, 40, 60},
        ParseCase{"ip6_hbh_udp", 17, "fd0d:86fa:c3bc::2", 40000, "2001:db8::53", 53, 48, 56},
        ParseCase{"ip6_fragment", 0, "fd0d:86fa:c3bc::2", 0, "2001:db8::53", 0, 40, 40},
        ParseCase{"ip6_udp_compose", 17, "fd0d:86fa:c3bc::1", 53, "fd0d:86fa:c3bc::2", 40000, 40,
                  48}),
    [](const auto& info) { return std::string(info.param.packet); });

TEST(IpParserTest, TcpOptionsAreFirstPayloadBytesAndFlagsReadable) {
    Bytes packet = Packet("ip4_tcp");
    Parsed p = Parse(packet);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.payloadLength, 12u + 5u);
    EXPECT_EQ(Bytes(p.payload, p.payload + 4), (Bytes{0x02, 0x04, 0x05, 0xB4}));  // MSS option
    EXPECT_EQ(IpParser::TcpFlags(p.transport), IpParser::kTcpSyn);
}

using Mutation = std::function<void(Bytes&)>;

struct RefusalCase {
    const char* name;
    const char* base;
    Mutation mutate;
    const char* failure;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

void SetWord(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

class IpParserParseRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IpParserParseRefusal, NamesTheReason) {
    const RefusalCase& c = GetParam();
    Bytes packet = Packet(c.base);
    c.mutate(packet);
    // An exact-size copy on the heap lets the address sanitizer catch any read behind it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size() + 1]);
    if (!packet.empty()) memcpy(exact.get(), packet.data(), packet.size());
    Parsed p;
    EXPECT_FALSE(IpParser::ParseIpPacket(exact.get(), packet.size(), p.source, p.destination,
                                         p.protocol, p.transport, p.payload, p.payloadLength,
                                         p.failure));
    ASSERT_NE(p.failure, nullptr);
    EXPECT_STREQ(p.failure, c.failure);
}

const char* kIp4HeaderRange = "IPv4 header length is out of range";
const char* kIp6Short = "Data length is too small while parse IPv6 header";

INSTANTIATE_TEST_SUITE_P(
    Packets, IpParserParseRefusal,
    ::testing::Values(
        RefusalCase{"Empty", "ip4_tcp", [](Bytes& b) { b.clear(); },
                    "Unsupported network protocol"},
        RefusalCase{"Version5", "ip4_tcp", [](Bytes& b) { b[0] = 0x55; },
                    "Unsupported network protocol"},
        RefusalCase{"Ip4Short", "ip4_tcp", [](Bytes& b) { b.resize(19); },
                    "Data size is less than IPv4 header minimal size"},
        RefusalCase{"Ip4TotalLengthOneLess", "ip4_tcp",
                    [](Bytes& b) { SetWord(b, 2, uint16_t(b.size() - 1)); },
                    "Data length mismatch in IPv4"},
        RefusalCase{"Ip4TotalLengthOneMore", "ip4_tcp",
                    [](Bytes& b) { SetWord(b, 2, uint16_t(b.size() + 1)); },
                    "Data length mismatch in IPv4"},
        RefusalCase{"Ip4FirstFragment", "ip4_udp_options", [](Bytes& b) { b[6] = 0x20; },
                    "Fragmentation is not supported for IPv4"},
        RefusalCase{"Ip4LastFragment", "ip4_udp_options", [](Bytes& b) { SetWord(b, 6, 0x00B9); },
                    "Fragmentation is not supported for IPv4"},
        RefusalCase{"Ip4IhlBelowFive", "ip4_tcp", [](Bytes& b) { b[0] = 0x44; }, kIp4HeaderRange},
        RefusalCase{"Ip4IhlBeyondPacket", "ip4_proto255", [](Bytes& b) { b[0] = 0x4F; },
                    kIp4HeaderRange},
        RefusalCase{"Ip4TcpWithoutHeader", "ip4_proto255",
                    [](Bytes& b) {
                        b.resize(20);
                        SetWord(b, 2, 20);
                        b[9] = 6;
                    },
                    "Data size is less than tcp header"},
        RefusalCase{"Ip4UdpShort", "ip4_proto255",
                    [](Bytes& b) {
                        b.resize(27);
                        SetWord(b, 2, 27);
                        b[9] = 17;
                    },
                    "Data size is less than udp header"},
        RefusalCase{"Ip4UdpLengthNine", "ip4_proto255",
                    [](Bytes& b) {
                        b.resize(28);
                        SetWord(b, 2, 28);
                        b[9] = 17;
                        SetWord(b, 24, 9);
                    },
                    "Packet size not mach size in UDP header"},
        RefusalCase{"Ip6Short", "ip6_tcp", [](Bytes& b) { b.resize(39); },
                    "Data size less than IPv6 header minimal size"},
        RefusalCase{"Ip6PayloadLengthLies", "ip6_tcp", [](Bytes& b) { SetWord(b, 4, 1); },
                    "Data length mismatch in IPv6"},
        RefusalCase{"Ip6EmptyPayload", "ip6_tcp",
                    [](Bytes& b) {
                        b.resize(40);
                        SetWord(b, 4, 0);
                    },
                    kIp6Short},
        RefusalCase{"Ip6ExtensionPastEnd", "ip6_hbh_udp", [](Bytes& b) { b[41] = 255; }, kIp6Short},
        RefusalCase{"Ip6ExtensionToLastByte", "ip6_hbh_udp",
                    [](Bytes& b) {
                        // Hop-by-hop of 16 bytes leaves one byte behind it.
                        b.resize(57);
                        SetWord(b, 4, 17);
                        b[41] = 1;
                    },
                    kIp6Short},
        RefusalCase{"Ip6TcpShort", "ip6_tcp",
                    [](Bytes& b) {
                        b.resize(59);
                        SetWord(b, 4, 19);
                    },
                    "Data size is less than tcp header"},
        RefusalCase{"Ip6UdpLengthLies", "ip6_hbh_udp", [](Bytes& b) { SetWord(b, 52, 12); },
                    "Packet size not mach size in UDP header"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RebuildCase {
    const char* original;
    const char* expected;
    unsigned char protocol;
    const char* source;
    uint16_t sourcePort;
    const char* destination;
    uint16_t destinationPort;
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.original; }

class IpParserRebuild : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(IpParserRebuild, MatchesIndependentChecksums) {
    const RebuildCase& c = GetParam();
    sockaddr_storage source = Address(c.source, c.sourcePort);
    sockaddr_storage destination = Address(c.destination, c.destinationPort);
    Bytes expected = Packet(c.expected);

    Bytes found = Packet(c.original);
    ASSERT_TRUE(IpParser::RebuildIpPacket(source, destination, c.protocol, found.data(),
                                          found.size(), 0, 0));
    EXPECT_EQ(found, expected);

    Bytes given = Packet(c.original);
    Parsed p = Parse(given);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(IpParser::RebuildIpPacket(source, destination, c.protocol, given.data(),
                                          given.size(), p.transport - given.data(),
                                          p.payload - given.data()));
    EXPECT_EQ(given, expected);
    Parsed again = Parse(given);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(memcmp(&again.source, &source, sizeof source), 0);
    EXPECT_EQ(memcmp(&again.destination, &destination, sizeof destination), 0);

    // A NAT that places the TCP payload behind the options, as the data offset field says (a
    // SYN carries MSS, window scale and SACK options), gets the same packet.
    if (c.protocol == IpParser::kProtocolTcp) {
        Bytes behindOptions = Packet(c.original);
        size_t transportOffset = p.transport - given.data();
        size_t dataOffset = (behindOptions[transportOffset + 12] >> 4) * 4u;
        ASSERT_TRUE(IpParser::RebuildIpPacket(source, destination, c.protocol, behindOptions.data(),
                                              behindOptions.size(), transportOffset,
                                              transportOffset + dataOffset));
        EXPECT_EQ(behindOptions, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IpParserRebuild,
    ::testing::Values(
        RebuildCase{"ip4_tcp", "ip4_tcp_rewritten", 6, "192.0.2.7", 5555, "172.30.0.9", 40001},
        RebuildCase{"ip4_udp_options", "ip4_udp_options_rewritten", 17, "10.0.0.1", 53,
                    "172.30.0.2", 5353},
        RebuildCase{"ip6_tcp", "ip6_tcp_rewritten", 6, "2001:db8::1", 8080, "fd0d:86fa:c3bc::7",
                    40002},
        // The pseudo-header carries the UDP length and protocol, not the extension header's.
        RebuildCase{"ip6_hbh_udp", "ip6_hbh_udp_rewritten", 17, "2001:db8::99", 53,
                    "fd0d:86fa:c3bc::3", 40003}),
    [](const auto& info) { return std::string(info.param.original); });

TEST(IpParserTest, RebuiltIp4HeaderAndSegmentSumToAllOnes) {
    Bytes packet = Packet("ip4_tcp");
    sockaddr_storage source = Address("203.0.113.200", 65535);
    sockaddr_storage destination = Address("172.30.255.254", 1);
    ASSERT_TRUE(
        IpParser::RebuildIpPacket(source, destination, 6, packet.data(), packet.size(), 0, 0));
    EXPECT_TRUE(ChecksumVerifies(packet.data(), 20));
    uint32_t pseudo = 0;
    for (size_t i = 12; i < 20; i += 2) pseudo += packet[i] * 256u + packet[i + 1];
    pseudo += 6 + (packet.size() - 20);
    EXPECT_TRUE(ChecksumVerifies(packet.data() + 20, packet.size() - 20, pseudo));
}

struct RebuildRefusal {
    const char* name;
    const char* packet;
    std::function<bool(Bytes&)> call;
};

void PrintTo(const RebuildRefusal& c, std::ostream* os) { *os << c.name; }

class IpParserRebuildRefused : public ::testing::TestWithParam<RebuildRefusal> {};

TEST_P(IpParserRebuildRefused, LeavesPacketUnchanged) {
    const RebuildRefusal& c = GetParam();
    Bytes packet = Packet(c.packet);
    Bytes before = packet;
    EXPECT_FALSE(c.call(packet));
    EXPECT_EQ(packet, before);
}

bool Rebuild(Bytes& b, unsigned char protocol, const char* source, const char* destination,
             unsigned long transportOffset = 0, unsigned long payloadOffset = 0) {
    return IpParser::RebuildIpPacket(Address(source, 1), Address(destination, 2), protocol,
                                     b.data(), b.size(), transportOffset, payloadOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IpParserRebuildRefused,
    ::testing::Values(
        RebuildRefusal{"FamiliesDiffer", "ip4_tcp",
                       [](Bytes& b) { return Rebuild(b, 6, "10.0.0.1", "2001:db8::1"); }},
        RebuildRefusal{"FamilyNotThePacket", "ip4_tcp",
                       [](Bytes& b) { return Rebuild(b, 6, "2001:db8::2", "2001:db8::1"); }},
        RebuildRefusal{"Unparseable", "ip4_tcp",
                       [](Bytes& b) {
                           Bytes lying = b;
                           lying[3] ^= 1;
                           Bytes copy = lying;
                           bool r = Rebuild(lying, 6, "10.0.0.1", "10.0.0.2");
                           return r || lying != copy;
                       }},
        RebuildRefusal{"Icmp", "ip4_icmp_echo",
                       [](Bytes& b) { return Rebuild(b, 1, "10.0.0.1", "10.0.0.2"); }},
        RebuildRefusal{"OffsetsPastEnd", "ip4_tcp",
                       [](Bytes& b) { return Rebuild(b, 6, "10.0.0.1", "10.0.0.2", 20, 400); }},
        RebuildRefusal{"TransportNotBehindHeader", "ip4_udp_options",
                       [](Bytes& b) { return Rebuild(b, 17, "10.0.0.1", "10.0.0.2", 20, 28); }},
        RebuildRefusal{"UdpPayloadNotBehindHeader", "ip4_udp_options",
                       [](Bytes& b) { return Rebuild(b, 17, "10.0.0.1", "10.0.0.2", 24, 36); }},
        RebuildRefusal{"PayloadInsideTransportHeader", "ip4_tcp",
                       [](Bytes& b) { return Rebuild(b, 6, "10.0.0.1", "10.0.0.2", 20, 30); }},
        RebuildRefusal{"TcpHeaderPastEnd", "ip4_proto255",
                       [](Bytes& b) { return Rebuild(b, 6, "10.0.0.1", "10.0.0.2", 20, 40); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ComposeCase {
    const char* expected;
    const char* payload;
    const char* source;
    uint16_t sourcePort;
    const char* destination;
    uint16_t destinationPort;
    unsigned long headerLength;
};

void PrintTo(const ComposeCase& c, std::ostream* os) { *os << c.expected; }

class IpParserCompose : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(IpParserCompose, MatchesIndependentPacket) {
    const ComposeCase& c = GetParam();
    Bytes expected = Packet(c.expected);
    Bytes payload = Packet(c.payload);
    sockaddr_storage source = Address(c.source, c.sourcePort);
    sockaddr_storage destination = Address(c.destination, c.destinationPort);

    unsigned long headerLength = 0;
    EXPECT_FALSE(IpParser::ComposeIpPacket(source, destination, 17, payload.data(), payload.size(),
                                           true, nullptr, 0, headerLength));
    EXPECT_EQ(headerLength, c.headerLength);

    Bytes copied(expected.size(), 0xEE);
    ASSERT_TRUE(IpParser::ComposeIpPacket(source, destination, 17, payload.data(), payload.size(),
                                          true, copied.data(), copied.size(), headerLength));
    EXPECT_EQ(copied, expected);

    // Without copying, the payload already stands behind the header room.
    Bytes inPlace(expected.size(), 0xEE);
    if (!payload.empty()) memcpy(inPlace.data() + c.headerLength, payload.data(), payload.size());
    ASSERT_TRUE(IpParser::ComposeIpPacket(source, destination, 17, inPlace.data() + c.headerLength,
                                          payload.size(), false, inPlace.data(), inPlace.size(),
                                          headerLength));
    EXPECT_EQ(inPlace, expected);

    // A payload that still stands inside the header room (for example a few bytes in, where a
    // receive put it) is moved before the header is written over it.
    for (std::size_t at : {std::size_t(0), std::size_t(4)}) {
        SCOPED_TRACE(at);
        Bytes overlapping(expected.size() + at, 0xEE);
        if (!payload.empty()) memcpy(overlapping.data() + at, payload.data(), payload.size());
        ASSERT_TRUE(IpParser::ComposeIpPacket(source, destination, 17, overlapping.data() + at,
                                              payload.size(), true, overlapping.data(),
                                              overlapping.size(), headerLength));
        EXPECT_EQ(Bytes(overlapping.begin(), overlapping.begin() + expected.size()), expected);
    }

    Bytes tooSmall(expected.size() - 1);
    EXPECT_FALSE(IpParser::ComposeIpPacket(source, destination, 17, payload.data(), payload.size(),
                                           true, tooSmall.data(), tooSmall.size(), headerLength));
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IpParserCompose,
    ::testing::Values(ComposeCase{"ip4_udp_compose", "ip4_udp_compose_payload", "172.30.0.1", 53,
                                  "172.30.0.2", 40000, 28},
                      ComposeCase{"ip6_udp_compose", "ip4_udp_compose_payload", "fd0d:86fa:c3bc::1",
                                  53, "fd0d:86fa:c3bc::2", 40000, 48},
                      ComposeCase{"ip4_udp_empty", "empty_payload", "172.30.0.1", 53, "172.30.0.2",
                                  40000, 28},
                      // The UDP checksum sums to zero and goes out as 0xFFFF.
                      ComposeCase{"ip4_udp_zero_sum", "ip4_udp_zero_sum_payload", "172.30.0.1", 53,
                                  "172.30.0.2", 40000, 28}),
    [](const auto& info) { return std::string(info.param.expected); });

TEST(IpParserTest, ComposeRefusals) {
    sockaddr_storage v4 = Address("172.30.0.1", 53);
    sockaddr_storage v6 = Address("fd0d:86fa:c3bc::1", 53);
    Bytes payload(16, 0x55);
    Bytes buffer(128, 0xEE);
    unsigned long headerLength = 7;

    EXPECT_FALSE(IpParser::ComposeIpPacket(v4, v6, 17, payload.data(), payload.size(), true,
                                           buffer.data(), buffer.size(), headerLength));
    EXPECT_EQ(headerLength, 7u);

    for (unsigned char protocol : {1, 255}) {
        EXPECT_FALSE(IpParser::ComposeIpPacket(v4, v4, protocol, payload.data(), payload.size(),
                                               true, buffer.data(), buffer.size(), headerLength));
        EXPECT_EQ(headerLength, SIZE_MAX);
    }
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    headerLength = 7;
    EXPECT_FALSE(IpParser::ComposeIpPacket(unix, unix, 17, payload.data(), payload.size(), true,
                                           buffer.data(), buffer.size(), headerLength));
    EXPECT_EQ(headerLength, SIZE_MAX);

    struct {
        sockaddr_storage address;
        unsigned long headerLength;
    } tcp[] = {{v4, 40}, {v6, 60}};
    for (auto& t : tcp) {
        EXPECT_FALSE(IpParser::ComposeIpPacket(t.address, t.address, 6, payload.data(),
                                               payload.size(), true, nullptr, 0, headerLength));
        EXPECT_EQ(headerLength, t.headerLength);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_FALSE(IpParser::ComposeIpPacket(t.address, t.address, 6, payload.data(),
                                               payload.size(), true, buffer.data(), buffer.size(),
                                               headerLength));
        size_t ipLength = t.headerLength - 20;
        EXPECT_EQ(Bytes(buffer.begin() + ipLength, buffer.begin() + t.headerLength), Bytes(20, 0));
    }
}

TEST(IpParserTest, ComposeRefusesPayloadsTheLengthFieldsCannotHold) {
    sockaddr_storage v4 = Address("172.30.0.1", 53);
    sockaddr_storage v6 = Address("fd0d:86fa:c3bc::1", 53);
    Bytes buffer(70000, 0);
    unsigned long headerLength = 0;
    struct {
        sockaddr_storage address;
        size_t largest;
    } cases[] = {{v4, 65535 - 28}, {v6, 65535 - 8}};
    for (auto& c : cases) {
        size_t headerSize = c.address.ss_family == AF_INET ? 28 : 48;
        EXPECT_TRUE(IpParser::ComposeIpPacket(c.address, c.address, 17, buffer.data() + headerSize,
                                              c.largest, false, buffer.data(), buffer.size(),
                                              headerLength));
        Parsed p = Parse(Bytes(buffer.begin(), buffer.begin() + headerSize + c.largest));
        EXPECT_TRUE(p.ok) << p.failure;
        EXPECT_FALSE(IpParser::ComposeIpPacket(c.address, c.address, 17, buffer.data() + headerSize,
                                               c.largest + 1, false, buffer.data(), buffer.size(),
                                               headerLength));
    }
}

TEST(IpParserTest, OnesComplementSumFollowsRfc1071) {
    // RFC 1071 section 3 example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(IpParser::OnesComplementSum(0, words, sizeof words), 0xddf2);
    EXPECT_EQ(IpParser::OnesComplementSum(0x1234, words, 0), 0x1234);
    const uint8_t odd[] = {0x01, 0x02, 0x03};  // the last byte is padded with zero
    EXPECT_EQ(IpParser::OnesComplementSum(0, odd, sizeof odd), 0x0402);
    const uint8_t carry[] = {0xFF, 0xFF, 0x00, 0x02};
    EXPECT_EQ(IpParser::OnesComplementSum(0xFFFF, carry, sizeof carry), 0x0002);

    // Every length and alignment against the plain big-endian word sum.
    uint8_t bytes[80];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(0xF7 - i * 37);
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t length = 0; length + offset <= sizeof bytes; ++length) {
            uint32_t sum = 0x8001;
            for (size_t i = 0; i < length; ++i) {
                sum += (i % 2 == 0) ? bytes[offset + i] * 256u : bytes[offset + i];
            }
            while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
            EXPECT_EQ(IpParser::OnesComplementSum(0x8001, bytes + offset, length), sum)
                << offset << " " << length;
        }
    }
}

}  // namespace
