#include "IpParser.h"

#include <cstring>

namespace IpParser {
namespace {

const char* const kUnsupportedProtocol = "Unsupported network protocol";
const char* const kIp4TooShort = "Data size is less than IPv4 header minimal size";
const char* const kIp4LengthMismatch = "Data length mismatch in IPv4";
const char* const kIp4Fragment = "Fragmentation is not supported for IPv4";
const char* const kIp4BadHeaderLength = "IPv4 header length is out of range";
const char* const kIp6TooShort = "Data size less than IPv6 header minimal size";
const char* const kIp6LengthMismatch = "Data length mismatch in IPv6";
const char* const kIp6HeaderTooShort = "Data length is too small while parse IPv6 header";
const char* const kTcpTooShort = "Data size is less than tcp header";
const char* const kUdpTooShort = "Data size is less than udp header";
const char* const kUdpLengthMismatch = "Packet size not mach size in UDP header";

uint16_t Get16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }

void Put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint16_t AddWord(uint16_t sum, uint16_t word) { return Fold(uint64_t(sum) + word); }

bool IsTransport(unsigned char protocol) {
    return protocol == kProtocolTcp || protocol == kProtocolUdp;
}

std::size_t TransportHeaderLength(unsigned char protocol) {
    return protocol == kProtocolTcp ? kTcpHeaderLength : kUdpHeaderLength;
}

std::size_t Ip4HeaderLength(const unsigned char* packet) { return (packet[0] & 0x0F) * 4u; }

void SetAddress(sockaddr_storage& address, int family, const unsigned char* bytes) {
    memset(&address, 0, sizeof address);
    address.ss_family = sa_family_t(family);
    if (family == AF_INET) {
        memcpy(&reinterpret_cast<sockaddr_in&>(address).sin_addr, bytes, 4);
    } else {
        memcpy(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr, bytes, 16);
    }
}

// Port fields share their offset in sockaddr_in and sockaddr_in6.
unsigned char* PortBytes(sockaddr_storage& address) {
    return reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in&>(address).sin_port);
}

const unsigned char* PortBytes(const sockaddr_storage& address) {
    return reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

const unsigned char* AddressBytes(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    }
    return reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

struct ParseOutput {
    sockaddr_storage& source;
    sockaddr_storage& destination;
    unsigned char& protocol;
    const unsigned char*& transportHeader;
    const unsigned char*& payload;
    unsigned long& payloadLength;
    const char*& failure;
};

bool Fail(ParseOutput& out, const char* text) {
    out.failure = text;
    return false;
}

// TCP/UDP header at `start` with `remaining` bytes up to the end of the packet; any other
// protocol's payload is everything from `start`.
bool ParseTransport(unsigned char protocol, const unsigned char* start, std::size_t remaining,
                    ParseOutput& out) {
    out.transportHeader = start;
    out.payload = start;
    out.payloadLength = remaining;
    if (!IsTransport(protocol)) return true;
    if (protocol == kProtocolTcp && remaining < kTcpHeaderLength) return Fail(out, kTcpTooShort);
    if (protocol == kProtocolUdp) {
        if (remaining < kUdpHeaderLength) return Fail(out, kUdpTooShort);
        if (Get16(start + kUdpLengthOffset) != remaining) return Fail(out, kUdpLengthMismatch);
    }
    memcpy(PortBytes(out.source), start, 2);
    memcpy(PortBytes(out.destination), start + 2, 2);
    std::size_t headerLength = TransportHeaderLength(protocol);
    out.payload = start + headerLength;
    out.payloadLength = remaining - headerLength;
    return true;
}

bool ParseIp4(const unsigned char* packet, std::size_t length, ParseOutput& out) {
    if (length < kIp4HeaderLength) return Fail(out, kIp4TooShort);
    if (Get16(packet + kIp4TotalLengthOffset) != length) return Fail(out, kIp4LengthMismatch);
    uint16_t fragment = Get16(packet + kIp4FlagsOffset);
    if ((packet[kIp4FlagsOffset] & kIp4MoreFragments) || (fragment & kIp4FragmentOffsetMask)) {
        return Fail(out, kIp4Fragment);
    }
    std::size_t headerLength = Ip4HeaderLength(packet);
    if (headerLength < kIp4HeaderLength || headerLength > length) {
        return Fail(out, kIp4BadHeaderLength);
    }
    SetAddress(out.source, AF_INET, packet + kIp4SourceOffset);
    SetAddress(out.destination, AF_INET, packet + kIp4DestinationOffset);
    out.protocol = packet[kIp4ProtocolOffset];
    return ParseTransport(out.protocol, packet + headerLength, length - headerLength, out);
}

// Bytes an IPv6 extension header occupies, or 0 when the walk stops at this next-header value.
std::size_t Ip6ExtensionLength(unsigned char nextHeader, const unsigned char* header) {
    switch (nextHeader) {
        case kIp6HopByHop:
        case kIp6Routing:
        case kIp6DestinationOptions:
            return (header[1] + 1u) * 8u;
        case kIp6AuthenticationHeader:
            return (header[1] + 2u) * 4u;
        default:
            return 0;
    }
}

bool ParseIp6(const unsigned char* packet, std::size_t length, ParseOutput& out) {
    if (length < kIp6HeaderLength) return Fail(out, kIp6TooShort);
    if (Get16(packet + kIp6PayloadLengthOffset) + kIp6HeaderLength != length) {
        return Fail(out, kIp6LengthMismatch);
    }
    SetAddress(out.source, AF_INET6, packet + kIp6SourceOffset);
    SetAddress(out.destination, AF_INET6, packet + kIp6DestinationOffset);
    out.protocol = 0;
    unsigned char nextHeader = packet[kIp6NextHeaderOffset];
    // Every extension header is at least 8 bytes long, so the walk always advances.
    for (std::size_t offset = kIp6HeaderLength;;) {
        if (length - offset < 2) return Fail(out, kIp6HeaderTooShort);
        const unsigned char* header = packet + offset;
        out.transportHeader = header;
        out.payload = header;
        if (IsTransport(nextHeader)) {
            out.protocol = nextHeader;
            return ParseTransport(nextHeader, header, length - offset, out);
        }
        std::size_t step = Ip6ExtensionLength(nextHeader, header);
        if (step == 0) return ParseTransport(nextHeader, header, length - offset, out);
        if (step > length - offset) return Fail(out, kIp6HeaderTooShort);
        nextHeader = header[0];
        offset += step;
    }
}

// Pseudo-header of IPv4 (RFC 793): addresses, protocol, transport length; added to `sum`.
uint16_t AddIp4PseudoHeader(uint16_t sum, const unsigned char* header) {
    sum = OnesComplementSum(sum, header + kIp4SourceOffset, 8);
    sum = AddWord(sum, header[kIp4ProtocolOffset]);
    uint16_t total = Get16(header + kIp4TotalLengthOffset);
    return AddWord(sum, uint16_t(total - Ip4HeaderLength(header)));
}

// Pseudo-header of IPv6 (RFC 8200 section 8.1): addresses, upper-layer length, protocol.
uint16_t AddIp6PseudoHeader(uint16_t sum, const unsigned char* header, uint32_t upperLength,
                            unsigned char protocol) {
    sum = OnesComplementSum(sum, header + kIp6SourceOffset, 32);
    sum = AddWord(sum, uint16_t(upperLength >> 16));
    sum = AddWord(sum, uint16_t(upperLength));
    return AddWord(sum, protocol);
}

// Writes the addresses and the header checksum of an IPv4 header, and adds its pseudo-header
// to the running sum.
bool UpdateIp4Header(const in_addr& source, const in_addr& destination, unsigned char* header,
                     unsigned short& sum) {
    Put16(header + kIp4ChecksumOffset, 0);
    memcpy(header + kIp4SourceOffset, &source, 4);
    memcpy(header + kIp4DestinationOffset, &destination, 4);
    uint16_t headerSum = OnesComplementSum(0, header, Ip4HeaderLength(header));
    Put16(header + kIp4ChecksumOffset, uint16_t(~headerSum));
    sum = AddIp4PseudoHeader(sum, header);
    return true;
}

const in_addr& Ip4Address(const sockaddr_storage& address) {
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr;
}

// Ports into the transport header, then its checksum over header, pseudo-header and payload
// (already in `sum`). A UDP checksum of 0 means "none", so it goes out as 0xFFFF.
void WriteTransport(const sockaddr_storage& source, const sockaddr_storage& destination,
                    unsigned char protocol, unsigned char* header, std::size_t payloadLength,
                    uint16_t sum) {
    memcpy(header, PortBytes(source), 2);
    memcpy(header + 2, PortBytes(destination), 2);
    std::size_t checksumOffset = kTcpChecksumOffset;
    if (protocol == kProtocolUdp) {
        Put16(header + kUdpLengthOffset, uint16_t(payloadLength + kUdpHeaderLength));
        checksumOffset = kUdpChecksumOffset;
    }
    Put16(header + checksumOffset, 0);
    std::size_t headerLength = TransportHeaderLength(protocol);
    uint16_t checksum = uint16_t(~OnesComplementSum(sum, header, headerLength));
    if (protocol == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
    Put16(header + checksumOffset, checksum);
}

bool FindOffsets(const unsigned char* packet, std::size_t length, unsigned long& transportOffset,
                 unsigned long& payloadOffset) {
    sockaddr_storage source, destination;
    unsigned char protocol;
    const unsigned char* transport;
    const unsigned char* payload;
    unsigned long payloadLength;
    const char* failure;
    if (!ParseIpPacket(packet, length, source, destination, protocol, transport, payload,
                       payloadLength, failure)) {
        return false;
    }
    transportOffset = transport - packet;
    payloadOffset = payload - packet;
    return true;
}

// The IP header must be the one the offsets were found in.
bool IpHeaderMatches(int family, const unsigned char* packet, std::size_t length,
                     std::size_t transportOffset) {
    if (family == AF_INET) {
        std::size_t headerLength = Ip4HeaderLength(packet);
        return (packet[0] >> 4) == 4 && headerLength >= kIp4HeaderLength &&
               Get16(packet + kIp4TotalLengthOffset) == length && transportOffset == headerLength;
    }
    if (family == AF_INET6) {
        return (packet[0] >> 4) == 6 && transportOffset >= kIp6HeaderLength;
    }
    return false;
}

}  // namespace

// The one's complement sum does not depend on byte order (RFC 1071 section 2): words are added
// in machine order, eight bytes at a time, and the folded result is swapped once at the end.
uint16_t OnesComplementSum(uint16_t initial, const unsigned char* data, std::size_t length) {
    uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t chunk;
        memcpy(&chunk, data + i, 8);
        sum += (chunk & 0xFFFFFFFF) + (chunk >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t word;
        memcpy(&word, data + i, 2);
        sum += word;
    }
    if (i < length) {
        const unsigned char last[2] = {data[i], 0};
        uint16_t word;
        memcpy(&word, last, 2);
        sum += word;
    }
    uint16_t machine = Fold(sum);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    machine = uint16_t((machine << 8) | (machine >> 8));
#endif
    return AddWord(initial, machine);
}

bool ParseIpPacket(const unsigned char* packet, unsigned long length, sockaddr_storage& source,
                   sockaddr_storage& destination, unsigned char& protocol,
                   const unsigned char*& transportHeader, const unsigned char*& payload,
                   unsigned long& payloadLength, const char*& failure) {
    ParseOutput out{source,  destination,   protocol, transportHeader,
                    payload, payloadLength, failure};
    unsigned version = length > 0 ? packet[0] >> 4 : 0;
    if (version == 4) return ParseIp4(packet, length, out);
    if (version == 6) return ParseIp6(packet, length, out);
    return Fail(out, kUnsupportedProtocol);
}

bool RebuildIpPacket(const sockaddr_storage& source, const sockaddr_storage& destination,
                     unsigned char protocol, unsigned char* packet, unsigned long length,
                     unsigned long transportOffset, unsigned long payloadOffset) {
    if (transportOffset == 0 && payloadOffset == 0 &&
        !FindOffsets(packet, length, transportOffset, payloadOffset)) {
        return false;
    }
    if (length < transportOffset || length < payloadOffset) return false;
    if (source.ss_family != destination.ss_family) return false;
    // Checked before anything is written, so that a refused packet stays as it was.
    if (!IsTransport(protocol)) return false;
    // A caller may put the TCP payload behind the options (data offset) or, as the parser does,
    // 20 bytes behind the header start; UDP has no options, so its payload is right behind it.
    std::size_t fixedEnd = transportOffset + TransportHeaderLength(protocol);
    if (payloadOffset < fixedEnd) return false;
    if (protocol == kProtocolUdp && payloadOffset != fixedEnd) return false;
    if (!IpHeaderMatches(source.ss_family, packet, length, transportOffset)) return false;
    std::size_t payloadLength = length - payloadOffset;
    if (protocol == kProtocolUdp && payloadLength + kUdpHeaderLength > kMaxPacketLength) {
        return false;
    }

    // Everything behind the fixed transport header is summed, TCP options included, wherever
    // the caller says the payload starts.
    unsigned short sum = OnesComplementSum(0, packet + fixedEnd, length - fixedEnd);
    if (source.ss_family == AF_INET) {
        UpdateIp4Header(Ip4Address(source), Ip4Address(destination), packet, sum);
    } else {
        memcpy(packet + kIp6SourceOffset, AddressBytes(source), 16);
        memcpy(packet + kIp6DestinationOffset, AddressBytes(destination), 16);
        sum = AddIp6PseudoHeader(sum, packet, uint32_t(length - transportOffset), protocol);
    }
    WriteTransport(source, destination, protocol, packet + transportOffset, payloadLength, sum);
    return true;
}

namespace {

unsigned short WriteIp4Header(const sockaddr_storage& source, const sockaddr_storage& destination,
                              unsigned char protocol, std::size_t transportLength,
                              unsigned char* buffer, unsigned short sum) {
    memset(buffer, 0, kIp4HeaderLength);
    buffer[0] = 0x45;
    Put16(buffer + kIp4TotalLengthOffset, uint16_t(kIp4HeaderLength + transportLength));
    Put16(buffer + kIp4FlagsOffset, kIp4DontFragment);
    buffer[kIp4TtlOffset] = kDefaultHopLimit;
    buffer[kIp4ProtocolOffset] = protocol;
    UpdateIp4Header(Ip4Address(source), Ip4Address(destination), buffer, sum);
    return sum;
}

unsigned short WriteIp6Header(const sockaddr_storage& source, const sockaddr_storage& destination,
                              unsigned char protocol, std::size_t transportLength,
                              unsigned char* buffer, unsigned short sum) {
    memset(buffer, 0, kIp6HeaderLength);
    buffer[0] = 0x60;
    Put16(buffer + kIp6PayloadLengthOffset, uint16_t(transportLength));
    buffer[kIp6NextHeaderOffset] = protocol;
    buffer[kIp6HopLimitOffset] = kDefaultHopLimit;
    memcpy(buffer + kIp6SourceOffset, AddressBytes(source), 16);
    memcpy(buffer + kIp6DestinationOffset, AddressBytes(destination), 16);
    return AddIp6PseudoHeader(sum, buffer, uint32_t(transportLength), protocol);
}

}  // namespace

bool ComposeIpPacket(const sockaddr_storage& source, const sockaddr_storage& destination,
                     unsigned char protocol, const unsigned char* payload,
                     unsigned long payloadLength, bool copyPayload, unsigned char* buffer,
                     unsigned long capacity, unsigned long& headerLength) {
    if (source.ss_family != destination.ss_family) return false;
    int family = source.ss_family;
    if ((family != AF_INET && family != AF_INET6) || !IsTransport(protocol)) {
        headerLength = SIZE_MAX;
        return false;
    }
    std::size_t ipLength = family == AF_INET ? kIp4HeaderLength : kIp6HeaderLength;
    std::size_t transportLength = TransportHeaderLength(protocol);
    headerLength = ipLength + transportLength;
    if (capacity < headerLength) return false;
    // The length fields must hold what follows them: IPv4's total length, the UDP length and
    // IPv6's payload length are all 16 bits.
    std::size_t lengthFieldCovers = family == AF_INET ? headerLength : transportLength;
    if (payloadLength > kMaxPacketLength - lengthFieldCovers) return false;
    if (copyPayload && payloadLength > capacity - headerLength) return false;
    if (copyPayload && protocol != kProtocolTcp) {
        // Moved before any header byte is written: the payload may still stand in the header
        // room, where the headers would overwrite it.
        if (payloadLength > 0) memmove(buffer + headerLength, payload, payloadLength);
        payload = buffer + headerLength;
    }

    unsigned short sum = OnesComplementSum(0, payload, payloadLength);
    std::size_t upperLength = transportLength + payloadLength;
    if (family == AF_INET) {
        sum = WriteIp4Header(source, destination, protocol, upperLength, buffer, sum);
    } else {
        sum = WriteIp6Header(source, destination, protocol, upperLength, buffer, sum);
    }
    unsigned char* transport = buffer + ipLength;
    if (protocol == kProtocolTcp) {
        // Segments are never composed: the TCP side of a flow belongs to the host's own stack.
        memset(transport, 0, kTcpHeaderLength);
        return false;
    }
    WriteTransport(source, destination, protocol, transport, payloadLength, sum);
    return true;
}

unsigned char TcpFlags(const unsigned char* tcpHeader) { return tcpHeader[kTcpFlagsOffset]; }

}  // namespace IpParser
