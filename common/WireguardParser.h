#pragma once

#include <cstddef>
#include <cstdint>

// Datagrams on the relay socket: WireGuard messages whose three reserved header bytes carry a
// 24-bit tunnel id, and relay control packets that begin with a 4-byte magic. Works on
// caller-owned buffers only: no state, no allocation, no logging.
class WireguardParser {
public:
    // WireGuard message: byte 0 is the message type, bytes 1-3 the tunnel id (big-endian).
    static constexpr unsigned char kMessageInitiation = 1;
    static constexpr unsigned char kMessageResponse = 2;
    static constexpr unsigned char kMessageCookieReply = 3;
    static constexpr unsigned char kMessageTransport = 4;
    static constexpr std::size_t kTunnelIdOffset = 1;
    static constexpr std::size_t kTunnelIdSize = 3;
    static constexpr uint32_t kTunnelIdMask = 0xFFFFFF;

    // Anything shorter is neither a WireGuard message nor a control packet worth reading.
    static constexpr std::size_t kMinDatagramLength = 12;

    // Relay control packet header: magic, then the kind byte. The relay may send the magic
    // reversed.
    static constexpr unsigned char kMagic[4] = {0x41, 0x15, 0x69, 0x9F};
    static constexpr int kControlPacketType = 0x41;
    static constexpr std::size_t kKindOffset = 4;

    // Kinds of control packets.
    static constexpr unsigned char kKindRelayAnswer = 1;
    static constexpr unsigned char kKindStop = 2;  // the node's stop notice; also a relay answer
    static constexpr unsigned char kKindBeat = 3;

    // Beat and stop notice (node to relay): magic, kind, relay token, own peer id; the beat then
    // carries its number. Both are sent as a zero-padded 100-byte datagram.
    static constexpr std::size_t kTokenOffset = 5;
    static constexpr std::size_t kPeerIdOffset = 13;
    static constexpr std::size_t kBeatNumberOffset = 17;
    static constexpr std::size_t kHeaderLength = 17;  // what PutMagic writes
    static constexpr std::size_t kNodePacketLength = 100;

    // Relay answer (relay to node, kind 1 or 2).
    static constexpr std::size_t kAnswerConfigIdOffset = 5;
    static constexpr std::size_t kAnswerAckedBeatOffset = 13;
    static constexpr std::size_t kAnswerSessionTokenOffset = 21;
    static constexpr std::size_t kAnswerMinLength = 29;

    struct PacketInfo {
        int type = 0;           // 1..4: WireGuard message type; kControlPacketType: control packet
        uint32_t tunnelId = 0;  // only written for a WireGuard message
    };

    // True for a WireGuard message with a non-zero tunnel id or a relay control packet. Looks at
    // the first four bytes only.
    static bool ParsePacket(const unsigned char* data, unsigned long length, PacketInfo& info);

    // Write / clear bytes 1-3 of a message of at least 4 bytes. Only the low 24 bits of the peer id
    // fit.
    static void SetBrenxId(unsigned char* message, unsigned int peerId);
    static void ResetBrenxId(unsigned char* message);

    // Writes magic, kind, the 64-bit value, then the 32-bit value (17 bytes) and advances the
    // cursor. Callers pass the own peer id and the relay token.
    static void PutMagic(unsigned char*& cursor, unsigned int value32, unsigned long value64,
                         unsigned char kind);

    // Writes 8 bytes big-endian and advances the cursor.
    static void EncodeValue(unsigned long value, unsigned char*& cursor);

    // Reads 8 bytes big-endian (the 64-bit fields of a relay answer).
    static uint64_t DecodeValue(const unsigned char* data);
};
