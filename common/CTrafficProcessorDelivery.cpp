// Delivery: every packet the engine hands on leaves through here, downward only: to the device,
// or encrypted by the WireGuard engine for a peer and sent to the relay. Whole packets are
// delivered as they are or re-addressed in place; a UDP payload is wrapped into a new packet.
//
// Relay output: every datagram for the relay but the beats and stop notices leaves through here.
// Outside a batch each one goes out at once, in one system call and without a trip through the
// loop. During a batch (device packets handed over together, datagrams drained from the relay
// socket) they wait in order and leave together when the batch ends. The socket keeps them in
// order also when its buffer is full: the rest waits in its queue for room, and later datagrams
// queue behind them, so that none overtakes another.

#include <arpa/inet.h>
#include <stdint.h>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "IpParser.h"
#include "LimitedLogLine.h"
#include "NetTools.h"
#include "PeerNameScope.h"
#include "TaskManagment/TaskProcessorSocketLin.h"
#include "WireguardParser.h"

using TaskProcessor::AddressLength;

// ---- Destinations ------------------------------------------------------------------------------

// A peer's counters move with every packet delivered to it or received from it.
void CTrafficProcessor::peerSessionInformation::CountPacketIn(unsigned long length) {
    packetBytesIn += length;
    packetsIn += 1;
    packetsOutSinceLastIn = 0;
    lastPacketIn = time(nullptr);
}

void CTrafficProcessor::peerSessionInformation::CountPacketOut(unsigned long length) {
    packetBytesOut += length;
    packetsOut += 1;
    packetsOutSinceLastIn += 1;
    lastPacketOut = time(nullptr);
}

bool CTrafficProcessor::sendRawPacketToVpnX(packetSessionInformation& destination,
                                            unsigned char* packet, unsigned long length) {
    writePcapRecord(packet, length);
    mWritesBefore += 1;
    switch (destination.index()) {
        case kLocalDevice:
            return writeToDevice(packet, length);
        case kPeer: {
            if (!mRelaySocket) {
                CLogEvent(mLog, CLogEvent::kDebug, kDeliveryTag)
                    << "Ignore data to VPN before relay socket initialized";
                return true;
            }
            return encryptForPeer(std::get<kPeer>(destination), packet, length);
        }
        default:
            return true;
    }
}

bool CTrafficProcessor::sendDataPacketToVpnX(packetSessionInformation& destination,
                                             TaskProcessor::sockaddr_union& to,
                                             TaskProcessor::sockaddr_union& from,
                                             unsigned char protocol, unsigned char* packet,
                                             unsigned long length) {
    if (to.sa.sa_family != from.sa.sa_family) return false;
    if (!IpParser::RebuildIpPacket(from.storage, to.storage, protocol, packet, length, 0, 0))
        return false;
    return sendRawPacketToVpnX(destination, packet, length);
}

bool CTrafficProcessor::writeToDevice(const unsigned char* packet, unsigned long length) {
    // Packets that arrive while the device is gone (stopping) have nowhere to go.
    if (!mVpnSession || !mVpnSession->device) return false;
    if (mVpnSession->device->Write(packet, length).Failed()) {
        mWriteErrors += 1;
        LogLimited(mLog, mInputLogLimits.deviceWrite, CLogEvent::kError, kDeliveryTag,
                   [](CLogEvent& line) { line << "Cannot write data to VPN"; });
        return false;
    }
    mWritesAfter += 1;
    mNetInBytes += length;
    return true;
}

bool CTrafficProcessor::sendDataToVpnX(packetSessionInformation& destination,
                                       TaskProcessor::sockaddr_union& to,
                                       TaskProcessor::sockaddr_union& from, unsigned char protocol,
                                       const unsigned char* payload, unsigned long length) {
    if (to.sa.sa_family != from.sa.sa_family) return false;
    unsigned long headerLength = 0;
    IpParser::ComposeIpPacket(from.storage, to.storage, protocol, payload, length, true, nullptr, 0,
                              headerLength);
    if (headerLength == SIZE_MAX) return false;
    mBuffers.compose.resize(headerLength + length);
    unsigned char* packet = mBuffers.compose.data();
    unsigned long packetLength = headerLength + length;
    if (!IpParser::ComposeIpPacket(from.storage, to.storage, protocol, payload, length, true,
                                   packet, packetLength, headerLength))
        return false;
    writePcapRecord(packet, packetLength);
    mWritesBefore += 1;
    switch (destination.index()) {
        case kLocalDevice: {
            auto& device = std::get<kLocalDevice>(destination);
            if (!device || !device->device) return false;
            return !device->device->Write(packet, packetLength).Failed();
        }
        case kPeer: {
            const PeerPtr& peer = std::get<kPeer>(destination);
            peer->CountPacketOut(packetLength);
            return encryptForPeer(peer, packet, packetLength);
        }
        default:
            return true;
    }
}

bool CTrafficProcessor::routeToVpnAddress(const TaskProcessor::sockaddr_union& address,
                                          packetSessionInformation& destination) {
    if (address.sa.sa_family != AF_INET) return false;
    return routeInVpnNetwork4(address.sin.sin_addr, destination) == Route::Deliver;
}

CTrafficProcessor::Route CTrafficProcessor::routeInVpnNetwork4(
    const in_addr& to, packetSessionInformation& destination) {
    uint32_t value = ntohl(to.s_addr);
    if (value == 0 || value == 0xFFFFFFFF) return Route::Dropped;
    uint32_t firstOctet = value >> 24;
    if (firstOctet >= 224 && firstOctet <= 239) return Route::Dropped;
    if (!CNetTools::IsIpInNet(to, mOptions.vpnNet, mOptions.vpnMask)) return Route::Outside;
    uint32_t hostMask = ~ntohl(mOptions.vpnMask.s_addr);
    uint32_t host = value & hostMask;
    if (host == hostMask) return Route::Dropped;
    if (host == mStatusInfo.peerId) {
        destination = mVpnSession;
        return Route::Deliver;
    }
    auto peer = mPeers.find(host);
    if (host != 0 && peer != mPeers.end() && peer->second) {
        destination = peer->second;
        return Route::Deliver;
    }
    return Route::Outside;
}

// ---- WireGuard engine results ------------------------------------------------------------------

bool CTrafficProcessor::processWireguardResult(int kind, const PeerPtr& record,
                                               unsigned char* buffer, unsigned long size) {
    if (mStopping) {
        CLogEvent(mLog, CLogEvent::kError, kPeerTag)
            << "WG timer appears after stop for " << record->name;
        return false;
    }
    switch (kind) {
        case BRENX_WG_ERROR:  // Replayed or forged messages end here, one per datagram.
            LogLimited(
                mLog, mInputLogLimits.wireguardError, CLogEvent::kError, kPeerTag,
                [&](CLogEvent& line) { line << "WG error on " << record->name << ": " << size; });
            return false;
        case BRENX_WG_WRITE_TO_NETWORK:
            WireguardParser::SetBrenxId(buffer, record->id);
            sendToRelay(record, buffer, size);
            return true;
        case BRENX_WG_WRITE_TO_TUNNEL_IPV4:
        case BRENX_WG_WRITE_TO_TUNNEL_IPV6:
            if (!writeToDevice(buffer, size)) return false;
            record->CountPacketIn(size);
            return true;
        default:
            return true;
    }
}

bool CTrafficProcessor::encryptForPeer(const PeerPtr& peer, const unsigned char* packet,
                                       unsigned long length) {
    if (!peer->tunnel) return false;
    unsigned char* buffer = mBuffers.encrypt.data();
    brenx_wg_result result;
    {
        PeerNameScope scope(peer->name);
        result = brenx_wg_encrypt(peer->tunnel.get(), packet, static_cast<uint32_t>(length), buffer,
                                  EngineTimers::kWireguardBufferSize);
    }
    return processWireguardResult(result.kind, peer, buffer, result.size);
}

// ---- Relay output ------------------------------------------------------------------------------

void CTrafficProcessor::sendToRelay(const PeerPtr& record, const unsigned char* message,
                                    unsigned long size) {
    if (!mRelaySocket) return;
    mRelayOutput.Add(record, message, size);
    if (!mRelayOutput.InBatch()) flushRelayOutput();
}

void CTrafficProcessor::flushRelayOutput() {
    if (!mRelaySocket) {
        mRelayOutput.Discard();
        return;
    }
    // Reports of datagrams that wait in the socket's queue come later and keep the engine.
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    mRelayOutput.Flush(*mRelaySocket, mRelayAddress, AddressLength(mRelayAddress.sa.sa_family),
                       [self](const PeerPtr& record, unsigned long size, int error) {
                           self->countRelaySend(record, size, error);
                       });
}

void CTrafficProcessor::countRelaySend(const PeerPtr& record, unsigned long size, int error) {
    assertInLoopThread(__func__);
    if (error != 0) {
        mWriteErrors += 1;
        // While the beats fail too the link is known to be down: no need to shout.
        int level = mBeatSendErrors != 0 ? CLogEvent::kDebug : CLogEvent::kError;
        // One failure per datagram: a peer's traffic would print a line for each.
        LogLimited(mLog, mInputLogLimits.relayWrite, level, kPeerTag, [&](CLogEvent& line) {
            line << "Cannot write data to VPN socket with error " << error << " len=" << size;
        });
        return;
    }
    mWritesAfter += 1;
    mNetInBytes += size;
    record->datagramBytesSent += size;
    record->datagramsSent += 1;
    record->lastDatagramSent = time(nullptr);
}
