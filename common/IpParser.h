#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Reads, rewrites and builds raw IPv4/IPv6 packets (no link-layer header) in caller-owned
// buffers. Addresses travel as sockaddr_storage with ports in network order, exactly as they
// stand in the packet. Nothing here allocates, logs or keeps state.
namespace IpParser {

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
// Reserved by IANA and never a real transport: the network's own stop packet travels under it.
constexpr uint8_t kProtocolRaw = 255;

// IPv4 header (RFC 791).
constexpr std::size_t kIp4HeaderLength = 20;
constexpr std::size_t kIp4TotalLengthOffset = 2;
constexpr std::size_t kIp4FlagsOffset = 6;
constexpr uint8_t kIp4MoreFragments = 0x20;
constexpr uint16_t kIp4FragmentOffsetMask = 0x1FFF;
constexpr uint16_t kIp4DontFragment = 0x4000;
constexpr std::size_t kIp4TtlOffset = 8;
constexpr std::size_t kIp4ProtocolOffset = 9;
constexpr std::size_t kIp4ChecksumOffset = 10;
constexpr std::size_t kIp4SourceOffset = 12;
constexpr std::size_t kIp4DestinationOffset = 16;

// IPv6 fixed header (RFC 8200).
constexpr std::size_t kIp6HeaderLength = 40;
constexpr std::size_t kIp6PayloadLengthOffset = 4;
constexpr std::size_t kIp6NextHeaderOffset = 6;
constexpr std::size_t kIp6HopLimitOffset = 7;
constexpr std::size_t kIp6SourceOffset = 8;
constexpr std::size_t kIp6DestinationOffset = 24;

// IPv6 extension headers that the parser steps over on the way to TCP or UDP.
constexpr uint8_t kIp6HopByHop = 0;
constexpr uint8_t kIp6Routing = 43;
constexpr uint8_t kIp6DestinationOptions = 60;
constexpr uint8_t kIp6AuthenticationHeader = 51;

// Transport headers (RFC 793, RFC 768). TCP options are not looked into: they count as payload.
constexpr std::size_t kTcpHeaderLength = 20;
constexpr std::size_t kTcpSequenceOffset = 4;
constexpr std::size_t kTcpAcknowledgmentOffset = 8;
constexpr std::size_t kTcpDataOffsetOffset = 12;  // header length in words, high nibble
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpHeaderLength = 8;
constexpr std::size_t kUdpLengthOffset = 4;
constexpr std::size_t kUdpChecksumOffset = 6;

constexpr uint8_t kDefaultHopLimit = 64;
constexpr std::size_t kMaxPacketLength = 65535;

// TCP flag bits of TcpFlags().
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpEce = 0x40;
constexpr uint8_t kTcpCwr = 0x80;

// Parses a packet; on failure `failure` names the reason (a static string) and the outputs may be
// partly written. For TCP and UDP the ports go into the addresses and the payload starts behind
// the fixed transport header; for any other protocol transport header and payload both point
// behind the IP header (IPv6: at the header where the walk stopped, protocol 0).
bool ParseIpPacket(const unsigned char* packet, unsigned long length, sockaddr_storage& source,
                   sockaddr_storage& destination, unsigned char& protocol,
                   const unsigned char*& transportHeader, const unsigned char*& payload,
                   unsigned long& payloadLength, const char*& failure);

// Rewrites addresses, ports and checksums of a TCP or UDP packet in place. With both offsets 0
// the packet is parsed first to find them. A TCP payload offset may lie 20 bytes behind the TCP
// header (as parsed) or behind its options; the checksum covers the whole segment either way.
// A refused packet is left unchanged.
bool RebuildIpPacket(const sockaddr_storage& source, const sockaddr_storage& destination,
                     unsigned char protocol, unsigned char* packet, unsigned long length,
                     unsigned long transportOffset, unsigned long payloadOffset);

// Builds an IP and a UDP header in front of a payload. Capacity 0 reports the header length.
// Without `copyPayload` the payload must already stand behind the header in `buffer`. TCP is not
// composed (false, its header zeroed); a family or protocol that cannot be composed reports
// SIZE_MAX as header length.
bool ComposeIpPacket(const sockaddr_storage& source, const sockaddr_storage& destination,
                     unsigned char protocol, const unsigned char* payload,
                     unsigned long payloadLength, bool copyPayload, unsigned char* buffer,
                     unsigned long capacity, unsigned long& headerLength);

// The flags byte of a TCP header (at least 14 bytes).
unsigned char TcpFlags(const unsigned char* tcpHeader);

// Folded one's complement sum (RFC 1071) of `data` added to `initial`; not complemented.
// Big-endian word order: the result stores as-is into a checksum field after complementing.
uint16_t OnesComplementSum(uint16_t initial, const unsigned char* data, std::size_t length);

}  // namespace IpParser
