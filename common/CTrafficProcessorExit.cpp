// What a server does with packets that leave the VPN network besides carrying them (the NATs
// have files of their own): flows into the server host itself are refused, a peer's stop packet
// is noted, everything else ends here.

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "CTrafficProcessor.h"
#include "IpParser.h"
#include "NetTools.h"

namespace {

constexpr int kDeliveryTag = -1;
constexpr int kNatTag = 0;
constexpr char kStopText[] = "brenx stop";  // with its terminating zero: 11 bytes

// Loopback (127.0.0.0/8) and "this network" (0.0.0.0/8): a connect there from the server's own
// sockets reaches the server host itself.
constexpr uint32_t kLoopbackNet = 127;
constexpr uint32_t kThisNet = 0;

std::string Endpoint(const sockaddr_storage& address) {
    return CNetTools::IpToStr(address) + ":" + std::to_string(CNetTools::GetPort(address));
}

uint32_t Get32(const unsigned char* field) {
    return uint32_t(field[0]) << 24 | uint32_t(field[1]) << 16 | uint32_t(field[2]) << 8 | field[3];
}

void Put32(unsigned char* field, uint32_t value) {
    for (int i = 0; i < 4; ++i) field[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

}  // namespace

bool CTrafficProcessor::refuseExitToServerHost(packetSessionInformation& source,
                                               const char* sourceName, const sockaddr_storage& from,
                                               const sockaddr_storage& to, unsigned char protocol,
                                               const unsigned char* transportHeader,
                                               unsigned long payloadLength) {
    // Services bound to loopback on the server host trust that only its local users reach
    // them; the exit would hand them every client of the network. What counts is the address
    // the client sent to: the VPN DNS address is redirected to the operator's DNS server later,
    // even when that server listens on loopback.
    if (to.ss_family != AF_INET) return false;
    uint32_t firstOctet = ntohl(reinterpret_cast<const sockaddr_in&>(to).sin_addr.s_addr) >> 24;
    if (firstOctet != kLoopbackNet && firstOctet != kThisNet) return false;
    if (protocol == IpParser::kProtocolUdp) {
        CLogEvent(mLog, CLogEvent::kError, kNatTag)
            << "UDP " << Endpoint(to) << " from " << sourceName
            << " refused - address of the server host";
        return true;
    }
    if (protocol != IpParser::kProtocolTcp) return false;
    // As for a flow the NAT never saw, only an opening SYN gets an answer; other segments end
    // here without a line.
    unsigned char flags = IpParser::TcpFlags(transportHeader);
    constexpr unsigned char kOpening =
        IpParser::kTcpSyn | IpParser::kTcpAck | IpParser::kTcpFin | IpParser::kTcpRst;
    if ((flags & kOpening) != IpParser::kTcpSyn) return true;
    CLogEvent(mLog, CLogEvent::kError, kNatTag) << "TCP " << Endpoint(to) << " from " << sourceName
                                                << " refused - address of the server host";
    sendTcpRefusal(source, from, to, transportHeader, payloadLength);
    return true;
}

void CTrafficProcessor::sendTcpRefusal(packetSessionInformation& source,
                                       const sockaddr_storage& from, const sockaddr_storage& to,
                                       const unsigned char* syn, unsigned long payloadLength) {
    // A host that refuses a connection answers the SYN with a reset that acknowledges all the
    // SYN occupied (RFC 793, reset generation): the device's connect fails at once, as it does
    // when the destination itself refuses.
    unsigned long options = (syn[IpParser::kTcpDataOffsetOffset] >> 4) * 4ul;
    options = options > IpParser::kTcpHeaderLength ? options - IpParser::kTcpHeaderLength : 0;
    unsigned long data = payloadLength > options ? payloadLength - options : 0;
    uint32_t acknowledged =
        Get32(syn + IpParser::kTcpSequenceOffset) + 1 + static_cast<uint32_t>(data);

    constexpr unsigned long kLength = IpParser::kIp4HeaderLength + IpParser::kTcpHeaderLength;
    unsigned char packet[kLength] = {};
    packet[0] = 0x45;  // IPv4, header of 5 words
    packet[IpParser::kIp4TotalLengthOffset + 1] = kLength;
    packet[IpParser::kIp4TtlOffset] = IpParser::kDefaultHopLimit;
    packet[IpParser::kIp4ProtocolOffset] = IpParser::kProtocolTcp;
    unsigned char* tcp = packet + IpParser::kIp4HeaderLength;
    Put32(tcp + IpParser::kTcpAcknowledgmentOffset, acknowledged);
    tcp[IpParser::kTcpDataOffsetOffset] = 0x50;  // 5 words, no options
    tcp[IpParser::kTcpFlagsOffset] = IpParser::kTcpRst | IpParser::kTcpAck;
    // Addresses, ports and checksums: from the refused destination back to the device.
    if (!IpParser::RebuildIpPacket(to, from, IpParser::kProtocolTcp, packet, kLength, 0, 0)) return;
    sendRawPacketToVpnX(source, packet, kLength);
}

bool CTrafficProcessor::processVpnXIPRawData(packetSessionInformation& source,
                                             const sockaddr_storage&, const sockaddr_storage&,
                                             const unsigned char* packet, unsigned long length,
                                             unsigned long payloadLength) {
    if (source.index() == 0 || payloadLength < sizeof(kStopText) || payloadLength > length)
        return true;
    const unsigned char* payload = packet + (length - payloadLength);
    if (memcmp(payload, kStopText, sizeof(kStopText)) == 0) {
        CLogEvent(mLog, CLogEvent::kError, kDeliveryTag) << "Stop packet processed";
    }
    return true;
}
