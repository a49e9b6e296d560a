#include "WireguardParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/WirePackets.h"

namespace {

using wire_packets::Bytes;
using wire_packets::Packet;

Bytes Datagram(std::initializer_list<uint8_t> head, size_t length) {
    Bytes d(head);
    d.resize(length, 0xAA);
    return d;
}

struct ParseCase {
    const char* name;
    Bytes datagram;
    bool accepted;
    int type;           // -1: the type field stays untouched
    uint32_t tunnelId;  // 0xFFFFFFFF: the tunnel id stays untouched
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class WireguardParserParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WireguardParserParse, ClassifiesDatagram) {
    const ParseCase& c = GetParam();
    WireguardParser::PacketInfo info;
    info.type = -1;
    info.tunnelId = 0xFFFFFFFF;
    EXPECT_EQ(WireguardParser::ParsePacket(c.datagram.data(), c.datagram.size(), info), c.accepted);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.tunnelId, c.tunnelId);
}

const uint32_t kUntouched = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    Datagrams, WireguardParserParse,
    ::testing::Values(
        ParseCase{"MagicElevenBytes", Datagram({0x41, 0x15, 0x69, 0x9F}, 11), false, -1,
                  kUntouched},
        ParseCase{"MagicTwelveBytes", Datagram({0x41, 0x15, 0x69, 0x9F}, 12), true, 65, kUntouched},
        ParseCase{"MagicReversed", Datagram({0x9F, 0x69, 0x15, 0x41}, 29), true, 65, kUntouched},
        ParseCase{"MagicBadLastByte", Datagram({0x41, 0x15, 0x69, 0x00}, 100), false, -1,
                  kUntouched},
        ParseCase{"ReversedBadByte", Datagram({0x9F, 0x69, 0x15, 0x00}, 100), false, -1,
                  kUntouched},
        ParseCase{"RelayAnswer28", Datagram({0x41, 0x15, 0x69, 0x9F, 1}, 28), true, 65, kUntouched},
        ParseCase{"RelayAnswer29", Datagram({0x9F, 0x69, 0x15, 0x41, 2}, 29), true, 65, kUntouched},
        ParseCase{"Initiation", Datagram({0x01, 0x00, 0x00, 0x2A}, 148), true, 1, 42},
        ParseCase{"Response", Datagram({0x02, 0x00, 0x01, 0x00}, 92), true, 2, 256},
        ParseCase{"CookieReply", Datagram({0x03, 0xFF, 0xFF, 0xFF}, 64), true, 3, 0xFFFFFF},
        ParseCase{"Transport", Datagram({0x04, 0x12, 0x34, 0x56}, 32), true, 4, 0x123456},
        ParseCase{"TransportTooShort", Datagram({0x04, 0x12, 0x34, 0x56}, 11), false, -1,
                  kUntouched},
        ParseCase{"ZeroTunnelId", Datagram({0x04, 0x00, 0x00, 0x00}, 32), false, 4, kUntouched},
        ParseCase{"FirstByteZero", Datagram({0x00, 0x00, 0x00, 0x07}, 64), false, -1, kUntouched},
        ParseCase{"FirstByteFive", Datagram({0x05, 0x00, 0x00, 0x07}, 64), false, -1, kUntouched},
        ParseCase{"FirstByte0x40", Datagram({0x40, 0x15, 0x69, 0x9F}, 64), false, -1, kUntouched}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdCase {
    uint32_t peerId;
    uint8_t wire[3];
};

TEST(WireguardParserTest, SetBrenxIdWritesLow24BitsOnly) {
    const IdCase cases[] = {{0x01000007, {0x00, 0x00, 0x07}},
                            {0x01ABCDEF, {0xAB, 0xCD, 0xEF}},
                            {0x00123456, {0x12, 0x34, 0x56}},
                            {0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}};
    for (const IdCase& c : cases) {
        Bytes message(8, 0xEE);
        WireguardParser::SetBrenxId(message.data(), c.peerId);
        EXPECT_EQ(message, (Bytes{0xEE, c.wire[0], c.wire[1], c.wire[2], 0xEE, 0xEE, 0xEE, 0xEE}))
            << std::hex << c.peerId;

        // A message that comes back carries the 24-bit id, not the peer id.
        message.resize(WireguardParser::kMinDatagramLength, 0xEE);
        message[0] = WireguardParser::kMessageTransport;
        WireguardParser::PacketInfo info;
        ASSERT_TRUE(WireguardParser::ParsePacket(message.data(), message.size(), info));
        EXPECT_EQ(info.tunnelId, c.peerId & WireguardParser::kTunnelIdMask);

        WireguardParser::ResetBrenxId(message.data());
        EXPECT_EQ(message, (Bytes{4, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    }
}

TEST(WireguardParserTest, BeatAndStopNoticeLayout) {
    const unsigned long token = 0x0102030405060708;
    unsigned char beat[WireguardParser::kNodePacketLength] = {};
    unsigned char* cursor = beat;
    WireguardParser::PutMagic(cursor, 7, token, WireguardParser::kKindBeat);
    EXPECT_EQ(cursor, beat + WireguardParser::kHeaderLength);
    WireguardParser::EncodeValue(1, cursor);
    EXPECT_EQ(cursor, beat + WireguardParser::kBeatNumberOffset + 8);
    EXPECT_EQ(Bytes(beat, beat + sizeof beat), Packet("relay_beat"));

    unsigned char stop[WireguardParser::kNodePacketLength] = {};
    cursor = stop;
    WireguardParser::PutMagic(cursor, 7, token, WireguardParser::kKindStop);
    EXPECT_EQ(Bytes(stop, stop + sizeof stop), Packet("relay_stop"));

    // The writers touch only their own bytes: the rest of the caller's buffer keeps its content.
    Bytes marked(WireguardParser::kNodePacketLength, 0xEE);
    cursor = marked.data();
    WireguardParser::PutMagic(cursor, 7, token, WireguardParser::kKindBeat);
    WireguardParser::EncodeValue(1, cursor);
    Bytes expected = Packet("relay_beat");
    std::fill(expected.begin() + WireguardParser::kBeatNumberOffset + 8, expected.end(), 0xEE);
    EXPECT_EQ(marked, expected);
}

TEST(WireguardParserTest, RelayAnswerFields) {
    Bytes answer = Packet("relay_answer");
    ASSERT_EQ(answer.size(), WireguardParser::kAnswerMinLength);
    WireguardParser::PacketInfo info;
    ASSERT_TRUE(WireguardParser::ParsePacket(answer.data(), answer.size(), info));
    EXPECT_EQ(info.type, WireguardParser::kControlPacketType);
    EXPECT_EQ(answer[WireguardParser::kKindOffset], WireguardParser::kKindRelayAnswer);
    using W = WireguardParser;
    EXPECT_EQ(W::DecodeValue(answer.data() + W::kAnswerConfigIdOffset), 5u);
    EXPECT_EQ(W::DecodeValue(answer.data() + W::kAnswerAckedBeatOffset), 41u);
    EXPECT_EQ(W::DecodeValue(answer.data() + W::kAnswerSessionTokenOffset), 0xDEADBEEFu);
}

}  // namespace
