// What a server does with packets that leave the VPN network besides carrying them (the NATs
// have files of their own): flows into the server host itself or back into its own device are
// refused, a peer's stop packet is noted, everything else ends here.

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "IpParser.h"
#include "LimitedLogLine.h"
#include "NatCommon.h"
#include "NetTools.h"
#include "RouteLookup.h"
#include "VpnWrapper.h"

namespace {

constexpr char kStopText[] = "brenx stop";  // with its terminating zero: 11 bytes

// Loopback (127.0.0.0/8) and "this network" (0.0.0.0/8): a connect there from the server's own
// sockets reaches the server host itself.
constexpr uint32_t kLoopbackNet = 127;
constexpr uint32_t kThisNet = 0;
// Descriptors a flow holds while open: TCP its listening (later accepted) and remote socket.
constexpr uint64_t kTcpFlowDescriptors = 2;
constexpr uint64_t kUdpFlowDescriptors = 1;
// The local device's flows are counted apart from every peer's (peer ids are 32-bit).
constexpr uint64_t kLocalDeviceClient = UINT64_MAX;

bool IsOpeningSyn(const unsigned char* tcpHeader) {
    constexpr unsigned char kOpening =
        IpParser::kTcpSyn | IpParser::kTcpAck | IpParser::kTcpFin | IpParser::kTcpRst;
    return (IpParser::TcpFlags(tcpHeader) & kOpening) == IpParser::kTcpSyn;
}

uint32_t Get32(const unsigned char* field) {
    return uint32_t(field[0]) << 24 | uint32_t(field[1]) << 16 | uint32_t(field[2]) << 8 | field[3];
}

void Put32(unsigned char* field, uint32_t value) {
    for (int i = 0; i < 4; ++i) field[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// An operator's route may send a prefix into the node's own device (a route to a cluster's
// network, say). A socket of the exit that sent there would hand its packet straight back to the
// engine as a new flow, which would send it there again, and again.
constexpr char kIntoDevice[] = "its route leads back into the VPN device";

bool LeadsIntoDevice(const CRouteLookup::SAnswer& answer, const CVpnWrapper* device) {
    return answer.interfaceIndex != 0 && device &&
           device->InterfaceIndex() == answer.interfaceIndex;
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
    if (protocol != IpParser::kProtocolUdp && protocol != IpParser::kProtocolTcp) return false;
    auto refusedLine = [&](CLogEvent& line) {
        line << (protocol == IpParser::kProtocolTcp ? "TCP " : "UDP ") << Endpoint(to) << " from "
             << sourceName << " refused - address of the server host";
    };
    if (protocol == IpParser::kProtocolUdp) {
        LogLimited(mLog, mInputLogLimits.serverHost, CLogEvent::kError, kNatTag, refusedLine);
        return true;
    }
    // As for a flow the NAT never saw, only an opening SYN gets an answer; other segments end
    // here without a line.
    unsigned char flags = IpParser::TcpFlags(transportHeader);
    constexpr unsigned char kOpening =
        IpParser::kTcpSyn | IpParser::kTcpAck | IpParser::kTcpFin | IpParser::kTcpRst;
    if ((flags & kOpening) != IpParser::kTcpSyn) return true;
    LogLimited(mLog, mInputLogLimits.serverHost, CLogEvent::kError, kNatTag, refusedLine);
    sendTcpRefusal(source, from, to, transportHeader, payloadLength);
    return true;
}

bool CTrafficProcessor::refuseExitByHostRoute(packetSessionInformation& source,
                                              const char* sourceName, const sockaddr_storage& from,
                                              const sockaddr_storage& to, unsigned char protocol,
                                              const unsigned char* transportHeader,
                                              unsigned long payloadLength) {
    // Every address of the server host is as much the host's as loopback: its underlay address,
    // those of other interfaces (a management network, a container bridge), link-local ones and
    // local routes. A service there would see the client's flow come from the host's own address.
    // A fake address stands for a name: its real address is asked about when the flow connects.
    // The VPN DNS address is redirected to the operator's DNS server, which may be local.
    if (CNetTools::IsFakeIp(to)) return false;
    if (to.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(to).sin_addr.s_addr == mOptions.dnsAddress.s_addr)
        return false;
    std::string reason = exitRouteRefusal(to, protocol);
    if (reason.empty()) return false;
    bool tcp = protocol == IpParser::kProtocolTcp;
    logExitRouteRefusal(tcp, to, sourceName, reason);
    if (tcp) sendTcpRefusal(source, from, to, transportHeader, payloadLength);
    return true;
}

std::string CTrafficProcessor::exitRouteRefusal(const sockaddr_storage& remote,
                                                unsigned char protocol) {
    // With the flow's protocol and port, as the kernel will route its socket: rules that match
    // on them count too. The socket's own source is not known yet; what that sends into the
    // device is caught when it comes back (refuseOwnExitPacket).
    CRouteLookup::SAnswer answer = mRouteLookup->Lookup(remote, protocol);
    switch (answer.verdict) {
        case CRouteLookup::EVerdict::Remote:
            if (LeadsIntoDevice(answer, mVpnSession ? mVpnSession->device.get() : nullptr))
                return kIntoDevice;
            return {};
        case CRouteLookup::EVerdict::Local:
            return "address of the server host";
        case CRouteLookup::EVerdict::Broadcast:
            return "broadcast or multicast address";
        case CRouteLookup::EVerdict::Unroutable:
            return answer.error != 0 ? std::string("no route to it: ") + strerror(answer.error)
                                     : std::string("no route to it");
        case CRouteLookup::EVerdict::Failed:
            break;
    }
    // Without an answer nobody can tell where the flow would go: refused, and said so.
    return std::string("its route cannot be looked up: ") + strerror(answer.error);
}

void CTrafficProcessor::logExitRouteRefusal(bool tcp, const sockaddr_storage& to,
                                            const char* sourceName, const std::string& reason) {
    LogLimited(mLog, mInputLogLimits.hostRoute, CLogEvent::kError, kNatTag, [&](CLogEvent& line) {
        line << (tcp ? "TCP " : "UDP ") << Endpoint(to) << " from " << sourceName << " refused - "
             << reason;
    });
}

void CTrafficProcessor::logExitIntoDevice(bool tcp, const sockaddr_storage& to,
                                          const char* sourceName) {
    logExitRouteRefusal(tcp, to, sourceName, kIntoDevice);
}

bool CTrafficProcessor::refuseExitIntoVpnNetwork(packetSessionInformation& source,
                                                 const char* sourceName,
                                                 const sockaddr_storage& from,
                                                 const sockaddr_storage& to, unsigned char protocol,
                                                 const unsigned char* transportHeader,
                                                 unsigned long payloadLength) {
    // What the router did not deliver to a node has no owner in the VPN network (an offline
    // node, a host part nobody holds). The server's device holds the whole network, so a socket
    // of the exit that sent there would come back through the device as a new flow of its own,
    // again and again. Only the VPN DNS address on the DNS port and the host's answers to the
    // TCP NAT's internal address belong to the exit.
    if (to.ss_family != AF_INET) return false;
    if (protocol != IpParser::kProtocolTcp && protocol != IpParser::kProtocolUdp) return false;
    const in_addr& address = reinterpret_cast<const sockaddr_in&>(to).sin_addr;
    if (!CNetTools::IsIpInNet(address, mOptions.vpnNet, mOptions.vpnMask)) return false;
    if (address.s_addr == mOptions.dnsAddress.s_addr && CNetTools::GetPort(to) == kDnsPort)
        return false;
    if (address.s_addr == mOptions.internalAddress.s_addr && protocol == IpParser::kProtocolTcp)
        return false;
    bool tcp = protocol == IpParser::kProtocolTcp;
    if (tcp && !IsOpeningSyn(transportHeader)) return true;
    LogLimited(mLog, mInputLogLimits.vpnNetwork, CLogEvent::kError, kNatTag, [&](CLogEvent& line) {
        line << (tcp ? "TCP " : "UDP ") << Endpoint(to) << " from " << sourceName
             << " refused - no node of the VPN network holds it";
    });
    if (tcp) sendTcpRefusal(source, from, to, transportHeader, payloadLength);
    return true;
}

bool CTrafficProcessor::admitExitFlow(const packetSessionInformation& source,
                                      const char* sourceName, unsigned char protocol,
                                      const sockaddr_storage& to, CExitFlowLimits::Ticket& ticket) {
    bool tcp = protocol == IpParser::kProtocolTcp;
    uint64_t client = kLocalDeviceClient;
    if (source.index() == kPeer && std::get<kPeer>(source))
        client = std::get<kPeer>(source)->peerId;
    CExitFlowLimits::Verdict verdict =
        mExitFlowLimits.Admit(client, tcp ? kTcpFlowDescriptors : kUdpFlowDescriptors, ticket);
    if (verdict == CExitFlowLimits::Verdict::Admitted) return true;
    LogLimited(mLog, mInputLogLimits.flowLimit, CLogEvent::kError, kNatTag, [&](CLogEvent& line) {
        line << (tcp ? "TCP " : "UDP ") << Endpoint(to) << " from " << sourceName << " refused - "
             << (verdict == CExitFlowLimits::Verdict::OverClientLimit
                     ? "the client's flow limit is reached"
                     : "the exit's flow limit is reached");
    });
    return false;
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

bool CTrafficProcessor::processVpnXIPRawData(packetSessionInformation& source, sockaddr_union&,
                                             sockaddr_union&, const unsigned char* packet,
                                             unsigned long length, unsigned long payloadLength) {
    if (source.index() == kLocalDevice || payloadLength < sizeof(kStopText) ||
        payloadLength > length)
        return true;
    const unsigned char* payload = packet + (length - payloadLength);
    if (memcmp(payload, kStopText, sizeof(kStopText)) == 0) {
        LogLimited(mLog, mInputLogLimits.stopPacket, CLogEvent::kError, kDeliveryTag,
                   [](CLogEvent& line) { line << "Stop packet processed"; });
    }
    return true;
}
