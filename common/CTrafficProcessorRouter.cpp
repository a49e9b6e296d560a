// Packet intake and routing: device packets handed over to the event loop, every packet parsed
// and routed: to the local device, a peer or the exit server (handed to delivery), or into the
// server's exits.

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "IpParser.h"
#include "LimitedLogLine.h"
#include "NetTools.h"

using TaskProcessor::CTaskProcessor;

struct CTrafficProcessor::ParsedPacket {
    unsigned char* packet;
    long length;
    sockaddr_storage from;
    sockaddr_storage to;
    unsigned char protocol;
    const unsigned char* transportHeader;
    const unsigned char* payload;
    unsigned long payloadLength;
};

void CTrafficProcessor::vpnProcessorThread() {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    LoopPtr loop = taskProcessor();
    std::shared_ptr<CVpnWrapper> device;
    runOnLoop([this, &device] {
        if (mVpnSession) device = mVpnSession->device;
    });
    if (!device || !loop) return;
    // One batch at a time is in flight: the device's buffer stays valid until the router is
    // done with it, which also lets the router rewrite packets in place. A batch is routed in
    // the order the device read it, in one hand-over to the loop.
    device->ReadBatch([weak, loop](CVpnWrapper::SPacket* packets, unsigned long count) {
        CTaskProcessor::CSyncWork::CreateAndRun(LoopPtr(loop), [weak, packets, count] {
            if (auto engine = weak.lock()) engine->processDevicePackets(packets, count);
        });
    });
}

void CTrafficProcessor::processDevicePackets(CVpnWrapper::SPacket* packets, unsigned long count) {
    assertInLoopThread(__func__);
    RelayBatch batch(*this);
    for (unsigned long i = 0; i < count; ++i) {
        processVpnXSocketData(packetSessionInformation(mVpnSession), "localhost", packets[i].data,
                              static_cast<long>(packets[i].length), 0);
    }
}

bool CTrafficProcessor::processVpnXSocketData(packetSessionInformation&& source,
                                              const char* sourceName, unsigned char* packet,
                                              long length, unsigned long) {
    mTotalPackets += 1;
    mNetOutBytes += static_cast<uint64_t>(length);
    if (source.index() == kPeer) std::get<kPeer>(source)->CountPacketIn(length);
    writePcapRecord(packet, static_cast<size_t>(length > 0 ? length : 0));
    ParsedPacket parsed{packet, length};
    const char* failure = nullptr;
    if (length <= 0 ||
        !IpParser::ParseIpPacket(packet, static_cast<unsigned long>(length), parsed.from, parsed.to,
                                 parsed.protocol, parsed.transportHeader, parsed.payload,
                                 parsed.payloadLength, failure)) {
        LogLimited(
            mLog, mInputLogLimits.unparsable, CLogEvent::kError, kRouterTag, [&](CLogEvent& line) {
                line << "IP packet cannot be parsed: " << (failure ? failure : "empty packet");
            });
        return false;
    }
    if (!isSourceAllowed(source, parsed.from)) {
        mDroppedBySender += 1;
        LogLimited(mLog, mInputLogLimits.foreignSource, CLogEvent::kDebug, kRouterTag,
                   [&](CLogEvent& line) {
                       line << "Packet from " << sourceName
                            << " with a source not its own dropped: "
                            << CNetTools::IpToStr(parsed.from);
                   });
        return true;
    }
    packetSessionInformation destination{packetSessionSpecial{kNoDestination}};
    bool result = true;
    Route route = routeInVpnNetwork(parsed, destination);
    if (route == Route::Outside)
        route = routeOutside(source, sourceName, parsed, destination, result);
    switch (route) {
        case Route::Dropped:
            return true;
        case Route::Refused:
            return false;
        case Route::Exit:  // the exit's own result
        case Route::Outside:
            return result;
        case Route::Deliver:
            break;
    }
    return sendRawPacketToVpnX(destination, packet, static_cast<unsigned long>(length));
}

bool CTrafficProcessor::isSourceAllowed(const packetSessionInformation& source,
                                        const sockaddr_storage& from) {
    // A server forwards answers from anywhere; any other peer speaks only for its own address,
    // or it could pass its packets off as another node's.
    if (source.index() != kPeer) return true;
    const PeerPtr& peer = std::get<kPeer>(source);
    if (peer->server) return true;
    if (from.ss_family == AF_INET) {
        in_addr own = mOptions.AddressOfPeer(peer->id);
        return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr == own.s_addr;
    }
    if (from.ss_family == AF_INET6) {
        in6_addr own = mOptions.Address6OfPeer(peer->id);
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, &own, sizeof(own)) ==
               0;
    }
    return false;
}

CTrafficProcessor::Route CTrafficProcessor::routeInVpnNetwork(
    const ParsedPacket& parsed, packetSessionInformation& destination) {
    if (parsed.to.ss_family == AF_INET6) {
        const in6_addr& to = reinterpret_cast<const sockaddr_in6&>(parsed.to).sin6_addr;
        if (!CNetTools::IsIpInNet(to, mOptions.vpnNet6, mOptions.vpnMask6)) return Route::Outside;
        logNoSessionFor(parsed.to);
        return Route::Refused;
    }
    return routeInVpnNetwork4(reinterpret_cast<const sockaddr_in&>(parsed.to).sin_addr,
                              destination);
}

CTrafficProcessor::Route CTrafficProcessor::routeOutside(packetSessionInformation& source,
                                                         const char* sourceName,
                                                         ParsedPacket& parsed,
                                                         packetSessionInformation& destination,
                                                         bool& result) {
    // A client sends what is not for the VPN network to its exit server.
    if (mStatusInfo.useExitServer || !mStatusInfo.isServer) {
        PeerPtr exit = mStatusInfo.useExitServer ? findExitServer() : nullptr;
        if (exit) {
            destination = exit;
            return Route::Deliver;
        }
        logNoSessionFor(parsed.to);
        return Route::Refused;
    }
    bool from4 = parsed.from.ss_family == AF_INET, to4 = parsed.to.ss_family == AF_INET;
    if (!from4 && !to4) return Route::Dropped;
    if (from4 != to4) {
        LogLimited(mLog, mInputLogLimits.protocol, CLogEvent::kError, kRouterTag,
                   [](CLogEvent& line) { line << "Unsupported network protocol"; });
        return Route::Refused;
    }
    uint32_t value = ntohl(reinterpret_cast<const sockaddr_in&>(parsed.to).sin_addr.s_addr);
    if ((value >> 24) > 223) return Route::Dropped;
    if (source.index() == kLocalDevice && refuseOwnExitPacket(parsed)) return Route::Dropped;
    if (refuseExitToServerHost(source, sourceName, parsed.from, parsed.to, parsed.protocol,
                               parsed.transportHeader, parsed.payloadLength) ||
        refuseExitIntoVpnNetwork(source, sourceName, parsed.from, parsed.to, parsed.protocol,
                                 parsed.transportHeader, parsed.payloadLength))
        return Route::Refused;
    destination = packetSessionSpecial{kToServerNat};
    TaskProcessor::sockaddr_union src = TaskProcessor::FromStorage(parsed.from);
    TaskProcessor::sockaddr_union dst = TaskProcessor::FromStorage(parsed.to);
    unsigned long length = static_cast<unsigned long>(parsed.length);
    // The NAT rewrites the packet in place: its headers are reached through the packet itself.
    unsigned char* header = parsed.packet + (parsed.transportHeader - parsed.packet);
    switch (parsed.protocol) {
        case IpParser::kProtocolTcp:
            result = processVpnXTcpData(source, sourceName, src, dst, parsed.packet, length,
                                        parsed.transportHeader);
            return Route::Exit;
        case IpParser::kProtocolUdp:
            result = processVpnXUdpData(source, sourceName, src, dst, parsed.packet, length, header,
                                        parsed.packet + (parsed.payload - parsed.packet),
                                        parsed.payloadLength);
            return Route::Exit;
        case IpParser::kProtocolRaw:
            result =
                processVpnXIPRawData(source, src, dst, parsed.packet, length, parsed.payloadLength);
            return Route::Exit;
        case IpParser::kProtocolIcmp:
            return Route::Refused;
        default:
            return Route::Dropped;
    }
}

bool CTrafficProcessor::refuseOwnExitPacket(const ParsedPacket& parsed) {
    // Only a server's exit fills the index; while it is empty a packet costs no lookup.
    if (mExitSockets.Empty()) return false;
    if (parsed.protocol != IpParser::kProtocolTcp && parsed.protocol != IpParser::kProtocolUdp)
        return false;
    uint64_t flow = mExitSockets.Find(parsed.protocol, parsed.from, parsed.to);
    if (flow == 0) return false;
    // Whatever rule of the host's routing sent it here would send the next flow's packet here
    // too. The flow is refused as one whose route leads into the device is before its socket is
    // made (a reset for the device that sent the SYN, a datagram's flow closed), and its socket
    // goes with it.
    SessionVariant* found = mSessionsManager.find(flow);
    if (!found) return true;
    SessionVariant session = *found;
    if (session.index() == kTcpSession) {
        sessionInformationTcp& tcp = *std::get<kTcpSession>(session);
        logExitIntoDevice(true, tcp.deviceDestination.storage, tcp.sourceName.c_str());
        failTcpFlow(tcp);
    } else if (session.index() == kUdpSession) {
        sessionInformationUdp& udp = *std::get<kUdpSession>(session);
        logExitIntoDevice(false, udp.deviceDestination.storage, udp.sourceName.c_str());
        closeTrafficSession(&udp, false);
    }
    return true;
}

// Peers and the host alike can send packets that have nowhere to go, one after the other.
void CTrafficProcessor::logNoSessionFor(const sockaddr_storage& to) {
    LogLimited(mLog, mInputLogLimits.noSession, CLogEvent::kDebug, kRouterTag,
               [&](CLogEvent& line) {
                   line << "VPN session cannot be found for " << CNetTools::IpToStr(to);
               });
}

CTrafficProcessor::PeerPtr CTrafficProcessor::findExitServer() const {
    for (const auto& [id, peer] : mPeers)
        if (peer && peer->server) return peer;
    return nullptr;
}
