// TCP NAT of a server: the host's own TCP stack terminates every flow of a device. A new flow
// gets a listening socket on the own VPN address; the device's packets are rewritten so that the
// host sees a connection from the internal address to that socket, and the host's answers are
// rewritten back. The accepted connection and a second connection to the real destination are
// then joined by copying both byte streams.

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "CTrafficProcessor.h"
#include "IpParser.h"
#include "NatCommon.h"
#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

namespace {

constexpr int kListenBacklog = 4096;
// One buffer in flight per direction: a slow side slows the other through TCP flow control.
// A read takes whatever the socket holds up to this size, so a busy flow moves tens of kilobytes
// per pass through the loop (one receive, one send) instead of a page.
constexpr unsigned long kCopyChunk = 65536;
constexpr int64_t kDnsOverTcpLinePeriodNs = 60'000'000'000;

std::string ErrnoText(int error) { return "(" + std::to_string(error) + ") " + strerror(error); }

}  // namespace

bool CTrafficProcessor::processVpnXTcpData(packetSessionInformation& source, const char* sourceName,
                                           sockaddr_union& src, sockaddr_union& dst,
                                           unsigned char* packet, unsigned long length,
                                           const unsigned char* tcpHeader) {
    const sockaddr_storage& from = src.storage;
    const sockaddr_storage& to = dst.storage;
    if (from.ss_family != AF_INET && from.ss_family != AF_INET6) {
        CLogEvent(mLog, CLogEvent::kError, kRouterTag)
            << "Unsupported protocol family for local address of TCP connection";
        return false;
    }
    if (to.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(to).sin_addr.s_addr == mOptions.dnsAddress.s_addr &&
        mDropDnsOverTcp) {
        int64_t now = SteadyNow();
        int64_t& last = mNatLogLimits.lastDnsOverTcp;
        if (last == 0 || now - last > kDnsOverTcpLinePeriodNs) {
            last = now;
            CLogEvent(mLog, CLogEvent::kVerbose, kNatTag) << "Drop DNS connection over TCP";
        }
        return false;
    }
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) {
        CLogEvent(mLog, CLogEvent::kError, kRouterTag)
            << "Unsupported protocol family for remote address of TCP connection";
        return false;
    }
    // A packet of a known flow is forwarded, unless it opens the flow again.
    natKey key(src, dst);
    auto found = mTcpSessions.find(key);
    unsigned char flags = IpParser::TcpFlags(tcpHeader);
    if (found != mTcpSessions.end() && !opensAgain(found->second, src, flags)) {
        if (!found->second->heldSyn.empty()) return holdWhileConnecting(found->second, flags);
        return forwardKnownTcpFlow(found->second, key, packet, length);
    }
    // Only the first SYN of a flow opens it; anything else for an unknown flow is stale.
    if (!(flags & IpParser::kTcpSyn) || (flags & (IpParser::kTcpFin | IpParser::kTcpAck)))
        return false;
    // The internal address is the NAT's own: no device may send to it.
    bool toInternal = dst.sa.sa_family == AF_INET
                          ? dst.sin.sin_addr.s_addr == mOptions.internalAddress.s_addr
                          : CNetTools::IsIpInNet(dst.sin6.sin6_addr, mOptions.internalAddress6,
                                                 mOptions.vpnMask6);
    if (toInternal) {
        LogLimited(mLog, mNatLogLimits.tcpInternal, CLogEvent::kError, kNatTag,
                   [](CLogEvent& line) { line << "TCP packet with internal address dropped."; });
        return false;
    }
    unsigned long headerEnd =
        static_cast<unsigned long>(tcpHeader - packet) + IpParser::kTcpHeaderLength;
    unsigned long payload = static_cast<unsigned long>(length) > headerEnd
                                ? static_cast<unsigned long>(length) - headerEnd
                                : 0;
    // Nothing goes into the server host itself, nor where its routes lead nowhere.
    if (refuseExitByHostRoute(source, sourceName, from, to, IpParser::kProtocolTcp, tcpHeader,
                              payload))
        return false;
    // Within the limits of the exit's descriptors, or refused as the destination would.
    CExitFlowLimits::Ticket ticket;
    if (!admitExitFlow(source, sourceName, IpParser::kProtocolTcp, to, ticket)) {
        sendTcpRefusal(source, from, to, tcpHeader, payload);
        return false;
    }
    bool result = processNewTcpFlow(source, sourceName, src, dst, packet, length);
    // The flow holds its share while open; one that failed to open gives it back here.
    auto made = mTcpSessions.find(key);
    if (made != mTcpSessions.end() && made->second->closeTime == 0)
        made->second->exitTicket = std::move(ticket);
    return result;
}

bool CTrafficProcessor::opensAgain(TcpSessionPtr session, const sockaddr_union& src,
                                   unsigned char flags) {
    // A device that reuses its port for a new connection while the old flow's entries wait for
    // the sweep would otherwise be sent to a listener that is gone. Its first SYN makes the flow
    // anew; the old session stays in the registry until the sweep erases it. Held by value: the
    // table entry that handed it in is erased here.
    if (session->closeTime == 0 || !(src == session->deviceSource)) return false;
    if ((flags & (IpParser::kTcpSyn | IpParser::kTcpAck | IpParser::kTcpFin)) != IpParser::kTcpSyn)
        return false;
    mTcpSessions.erase(natKey(session->deviceSource, session->deviceDestination));
    // Its listener is closed, so the host may have given that port to a newer flow since,
    // whose host-side entry then holds the key: that one stays.
    auto hostSide = mTcpSessions.find(natKey(session->listeningAddress, session->internalAddress));
    if (hostSide != mTcpSessions.end() && hostSide->second == session) mTcpSessions.erase(hostSide);
    mSocketsManager.removeSocketsInfos(session->socketIds);
    return true;
}

bool CTrafficProcessor::holdWhileConnecting(const TcpSessionPtr& session, unsigned char flags) {
    // Until the remote side is connected the host has not seen the flow: the device's
    // retransmitted SYNs wait with the first, and a device that gives up ends the flow.
    session->lastActivity = SteadyNow();
    if (flags & IpParser::kTcpRst) {
        session->heldSyn.clear();
        closeTrafficSession(session.get(), false);
    }
    return false;
}

bool CTrafficProcessor::forwardKnownTcpFlow(const TcpSessionPtr& session, const natKey& key,
                                            unsigned char* packet, long length) {
    session->lastActivity = SteadyNow();
    sockaddr_union *newSource, *newDestination;
    packetSessionInformation destination{packetSessionSpecial{kNoDestination}};
    if (key.source == session->deviceSource && key.destination == session->deviceDestination) {
        // Device to host.
        if (session->logTag == kUntaggedSession) session->logTag = kNatTag;
        newSource = &session->internalAddress;
        newDestination = &session->listeningAddress;
        destination = mVpnSession;
    } else if (key.source == session->listeningAddress &&
               key.destination == session->internalAddress) {
        // Host to device.
        newSource = &session->deviceDestination;
        newDestination = &session->deviceSource;
        destination = session->source;
    } else {
        return false;
    }
    session->packetCount += 1;
    return sendDataPacketToVpnX(destination, *newDestination, *newSource, IpParser::kProtocolTcp,
                                packet, static_cast<unsigned long>(length));
}

bool CTrafficProcessor::chooseTcpConnectAddress(const sockaddr_union& dst, sockaddr_union& connect,
                                                DnsRecordPtr& record, bool& waitForResolve) {
    waitForResolve = false;
    bool fake = CNetTools::IsFakeIp(dst.storage);
    record = GetDnsRecFromIP(dst.storage);
    uint16_t port = dst.sa.sa_family == AF_INET ? dst.sin.sin_port : dst.sin6.sin6_port;
    connect = dst;
    if (fake) {
        if (!record) {
            CLogEvent(mLog, CLogEvent::kError, kNatTag)
                << "TCP " << CNetTools::IpToStr(dst.storage)
                << " is not processed - hostname cannot be found";
            return false;
        }
        memset(&connect, 0, sizeof(connect));
        if (!record->realIp4.empty()) {
            connect.sin.sin_family = AF_INET;
            connect.sin.sin_addr = record->GetRealIp4();
            connect.sin.sin_port = port;
        } else if (!record->realIp6.empty()) {
            connect.sin6.sin6_family = AF_INET6;
            connect.sin6.sin6_addr = record->GetRealIp6();
            connect.sin6.sin6_port = port;
        } else {
            waitForResolve = true;
        }
    }
    if (dst.sa.sa_family == AF_INET && dst.sin.sin_addr.s_addr == mOptions.dnsAddress.s_addr &&
        !mDropDnsOverTcp) {
        if (mDnsServerAddress.sa.sa_family != AF_INET &&
            mDnsServerAddress.sa.sa_family != AF_INET6) {
            CLogEvent(mLog, CLogEvent::kError, kNatTag)
                << "TCP to DNS server failed - the real DNS server address is not known";
            return false;
        }
        connect = mDnsServerAddress;
        if (connect.sa.sa_family == AF_INET)
            connect.sin.sin_port = port;
        else
            connect.sin6.sin6_port = port;
    }
    return true;
}

CTrafficProcessor::SocketPtr CTrafficProcessor::openTcpListeningSocket(int family,
                                                                       const std::string& target,
                                                                       sockaddr_union& listening) {
    auto fail = [&](const std::string& reason) {
        CLogEvent(mLog, CLogEvent::kError, kNatTag)
            << "TCP " << target << " - socket cannot be created: " << reason;
        return SocketPtr();
    };
    LoopPtr loop = taskProcessor();
    SocketPtr socket;
    if (loop) socket = TaskProcessor::CSocket::Create(loop, family, SOCK_STREAM, IPPROTO_TCP);
    if (!socket) return fail(ErrnoText(errno));
    memset(&listening, 0, sizeof(listening));
    if (family == AF_INET) {
        listening.sin.sin_family = AF_INET;
        listening.sin.sin_addr = mOptions.ownAddress;
    } else if (family == AF_INET6) {
        listening.sin6.sin6_family = AF_INET6;
        listening.sin6.sin6_addr = mOptions.ownAddress6;
    } else {
        return fail("unsupported addr family");
    }
    if (socket->Bind(&listening.sa, static_cast<int>(AddressLength(family))) != 0)
        return fail("could not bind socket " + ErrnoText(errno));
    // A wake-up whose connection is gone again must not block the loop in accept.
    socket->NonBlock(true);
    if (socket->Listen(kListenBacklog) != 0) return fail("could not listen socket");
    unsigned int length = sizeof(listening);
    if (socket->GetSockName(&listening.sa, &length) != 0) return fail("could not get name");
    return socket;
}

bool CTrafficProcessor::processNewTcpFlow(packetSessionInformation& source, const char* sourceName,
                                          const sockaddr_union& src, const sockaddr_union& dst,
                                          unsigned char* packet, long length) {
    // Where the flow connects: its destination, or a resolve first for a fake one.
    mSocketsNeeded += 1;
    sockaddr_union connect;
    DnsRecordPtr record;
    bool waitForResolve = false;
    if (!chooseTcpConnectAddress(dst, connect, record, waitForResolve)) return false;
    // The flow's number and its name in log lines.
    uint64_t connectionId = getNewConnectionId();
    const sockaddr_union& named = waitForResolve ? dst : connect;
    std::string target = (record ? record->name : CNetTools::IpToStr(connect.storage)) + ":" +
                         std::to_string(CNetTools::GetPort(named.storage));
    // The listening side speaks the device's family, whatever the remote's: only then can
    // the device's packets be rewritten onto it.
    sockaddr_union listening;
    SocketPtr listener = openTcpListeningSocket(dst.sa.sa_family, target, listening);
    if (!listener) return false;
    // To the host, the device's side comes from the internal address to the listener.
    sockaddr_union internal;
    memset(&internal, 0, sizeof(internal));
    if (dst.sa.sa_family == AF_INET) {
        internal.sin.sin_family = AF_INET;
        internal.sin.sin_addr = mOptions.internalAddress;
        internal.sin.sin_port = listening.sin.sin_port;
    } else {
        internal.sin6.sin6_family = AF_INET6;
        internal.sin6.sin6_addr = mOptions.internalAddress6;
        memset(&internal.sin6.sin6_addr.s6_addr[12], 0, 2);
        memcpy(&internal.sin6.sin6_addr.s6_addr[14], &listening.sin6.sin6_port, 2);
        internal.sin6.sin6_port = listening.sin6.sin6_port;
    }
    auto session = makeNatSession<sessionInformationTcp>(source, sourceName, dst, connectionId);
    session->deviceSource = src;
    session->listeningAddress = listening;
    session->internalAddress = internal;
    session->connectAddress = connect;
    session->targetText = target;
    SocketInfoPtr listenerEntry;
    registerSessionSocket(session, listener, true, &listenerEntry);
    session->listeningEntry = listenerEntry;
    mTcpSessions[natKey(src, dst)] = session;
    mTcpSessions[natKey(listening, internal)] = session;
    mTcpSocketsCreated += 1;
    session->logTag = kNatTag;
    markViaProxy(*session);
    if (session->viaProxy)
        CLogEvent(mLog, CLogEvent::kVerbose, session->logTag)
            << target << " via proxy" << session->sourceName << " " << GetProxyNameForLog(true);
    else
        CLogEvent(mLog, CLogEvent::kVerbose, session->logTag)
            << target << " connection from " << session->sourceName;
    // The SYN waits, rewritten onto the listener, until the remote side is connected (see the
    // connect completion): a destination that refuses or cannot be reached is then answered
    // with a reset instead of a handshake the host's stack completed on its behalf.
    if (!IpParser::RebuildIpPacket(internal.storage, listening.storage, IpParser::kProtocolTcp,
                                   packet, static_cast<unsigned long>(length), 0, 0)) {
        closeTrafficSession(session.get(), false);
        return false;
    }
    session->heldSyn.assign(packet, packet + length);
    if (session->viaProxy && !resolveProxyHost(session.get())) {
        failTcpFlow(*session);
        return false;
    }
    if (waitForResolve) {
        logSession(session.get(), CLogEvent::kVerbose, "Need resolve " + record->name);
        std::string error;
        if (!startResolveForSession(error, "target hostname", record, session->sessionId,
                                    session->logTag)) {
            logSession(session.get(), CLogEvent::kError,
                       target + " hostname cannot be resolved: " + error);
            failTcpFlow(*session);
            return false;
        }
        // The DNS client connects the remote side once the answer is in.
        session->state = dynamicSessionInformation::kResolving;
    } else {
        std::string unused;
        if (!processStreamSocketRemoteConnection(session, session->connectAddress.storage,
                                                 unused) ||
            session->closeTime != 0) {
            failTcpFlow(*session);
            return false;
        }
    }
    return true;
}

bool CTrafficProcessor::processStreamSocketRemoteConnection(TcpSessionPtr& session,
                                                            sockaddr_storage& remote,
                                                            std::string&) {
    // A name's real address is known only now: the host's own addresses are refused here too.
    if (CNetTools::IsFakeIp(session->deviceDestination.storage)) {
        std::string reason = exitRouteRefusal(remote, IpParser::kProtocolTcp);
        if (!reason.empty()) {
            logExitRouteRefusal(true, session->deviceDestination.storage,
                                session->sourceName.c_str(), reason);
            return false;
        }
    }
    LoopPtr loop = taskProcessor();
    SocketPtr socket;
    if (loop)
        socket = TaskProcessor::CSocket::Create(loop, remote.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!socket) {
        logSession(session.get(), CLogEvent::kError,
                   session->targetText +
                       " cannot initialize connection - remote socket could not be created - "
                       "socket creation failed with error: " +
                       strerror(errno));
        return false;
    }
    session->state = dynamicSessionInformation::kConnecting;
    SocketInfoPtr entry;
    registerSessionSocket(session, socket, true, &entry);
    logSession(session.get(), CLogEvent::kVerbose,
               session->targetText + " open " + (session->viaProxy ? "via proxy " : "") +
                   session->proxyText);
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    sockaddr_union address = FromStorage(remote);
    auto completion = [self, entry, session, socket, address](const CSocketEvent& event) {
        std::string remoteText = CNetTools::IpToStr(address.storage);
        if (event.isError) {
            self->logSessionLimited(session.get(), self->mNatLogLimits.tcpConnectFailure,
                                    CLogEvent::kError,
                                    session->targetText + " connot connect to " + remoteText);
            // Nothing can be carried: the device hears of it at once, as from the destination.
            self->failTcpFlow(*session);
            return;
        }
        self->logSession(session.get(), CLogEvent::kVerbose,
                         session->targetText + " connection established to " + remoteText);
        session->remoteSocket = socket;
        self->processSessionSocketEvent(event, entry);
    };
    CProcessingResultCode result = socket->Connect(
        &address.sa, static_cast<int>(AddressLength(address.sa.sa_family)), std::move(completion));
    if (result.Failed()) {
        logSession(session.get(), CLogEvent::kError, session->targetText + ": " + result.message);
        return false;
    }
    // The connect has sent the SYN from the name the kernel chose for the socket.
    if (session->closeTime == 0)
        indexExitSocket(*session, socket, IpParser::kProtocolTcp, address.storage);
    return true;
}

void CTrafficProcessor::releaseHeldSyn(sessionInformationTcp& session) {
    if (session.heldSyn.empty()) return;
    std::vector<unsigned char> syn;
    syn.swap(session.heldSyn);
    packetSessionInformation device{mVpnSession};
    sendRawPacketToVpnX(device, syn.data(), static_cast<unsigned long>(syn.size()));
}

void CTrafficProcessor::resetHeldSyn(sessionInformationTcp& session) {
    std::vector<unsigned char> syn;
    syn.swap(session.heldSyn);
    // A closed flow's device may be gone (a peer's teardown closes its flows first).
    if (syn.empty() || session.closeTime != 0) return;
    unsigned long header = (syn[0] & 0x0F) * 4ul;
    if ((syn[0] >> 4) != 4 || syn.size() < header + IpParser::kTcpHeaderLength) return;
    sendTcpRefusal(session.source, session.deviceSource.storage, session.deviceDestination.storage,
                   syn.data() + header, syn.size() - header - IpParser::kTcpHeaderLength);
}

void CTrafficProcessor::failTcpFlow(sessionInformationTcp& session) {
    resetHeldSyn(session);
    closeTrafficSession(&session, false);
}

void CTrafficProcessor::startTcpAccept(const TcpSessionPtr& session,
                                       const SocketInfoPtr& listening) {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    SocketPtr socket = listening->socket;
    socket->Accept([weak, listening, session](const CSocketEvent& event) {
        auto engine = weak.lock();
        if (!engine) return;
        SocketInfoPtr entry = listening;
        engine->processStreamSocketEvent(entry, event);
    });
}

bool CTrafficProcessor::processTcpSocketEvent(const TcpSessionPtr& session, SocketInfoPtr& info,
                                              const CSocketEvent& event) {
    session->lastActivity = SteadyNow();
    if (session->logTag == kUntaggedSession) session->logTag = kNatTag;
    if (event.isError) {
        if (event.kind == CSocketEvent::kAccept &&
            (event.error == EAGAIN || event.error == EWOULDBLOCK || event.error == ECONNABORTED)) {
            // The connection went away between the wake-up and the accept: wait for the next.
            if (session->closeTime == 0) startTcpAccept(session, info);
            return false;
        }
        if (session->closeTime != 0) return false;
        const char* what = event.kind == CSocketEvent::kAccept
                               ? " cannot be processed - socket cannot be accepted: "
                           : event.kind == CSocketEvent::kConnect
                               ? " cannot be processed - socket cannot be connected: "
                               : " failed with error: ";
        logSession(session.get(), CLogEvent::kError,
                   session->targetText + what + ErrnoText(event.error));
        closeTrafficSession(session.get(), false);
        return false;
    }
    if (session->closeTime != 0) return false;
    if (event.kind == CSocketEvent::kConnect) {
        session->state = dynamicSessionInformation::kOpen;
        // The destination has taken the connection: only now may the host's stack complete the
        // device's handshake, and its side of the connection be taken.
        if (auto listening = session->listeningEntry.lock()) startTcpAccept(session, listening);
        releaseHeldSyn(*session);
    } else if (event.kind == CSocketEvent::kAccept) {
        sockaddr_union peer = FromStorage(event.address);
        if (!(peer == session->internalAddress)) {
            // Only the host's connection for this flow may be joined to the remote; anyone else
            // on the own VPN address is turned away (the socket closes with the event).
            logSession(session.get(), CLogEvent::kVerbose,
                       session->targetText + " refused a connection from " +
                           CNetTools::IpToStr(event.address) + ":" +
                           std::to_string(CNetTools::GetPort(event.address)));
            startTcpAccept(session, info);
            return false;
        }
        session->acceptedSocket = *static_cast<SocketPtr*>(event.data);
        registerSessionSocket(session, session->acceptedSocket, false);
        session->state = dynamicSessionInformation::kAccepted;
        // Each flow accepts exactly one connection.
        SocketPtr listener = info->socket;
        listener->Shutdown(SHUT_RDWR);
        listener->CancelIO();
        listener->Close();
    }
    if (!session->acceptedSocket || !session->remoteSocket || session->forwardingStarted)
        return true;
    session->forwardingStarted = true;
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    std::weak_ptr<sessionInformationTcp> weakSession = session;
    std::shared_ptr<void> guard(nullptr, [self, weakSession](void*) {
        if (auto closing = weakSession.lock()) self->closeTrafficSession(closing.get(), false);
    });
    processStreamSocketForwarding(self, info, session->acceptedSocket, session->remoteSocket, guard,
                                  true);
    processStreamSocketForwarding(self, info, session->remoteSocket, session->acceptedSocket, guard,
                                  false);
    return true;
}

void CTrafficProcessor::processStreamSocketForwarding(
    SharedPtr::CSharedPtr<CTrafficProcessor> engine, SocketInfoPtr info, SocketPtr from,
    SocketPtr to, std::shared_ptr<void> guard, bool deviceToRemote) {
    from->Receive(kCopyChunk,
                  [engine, info, from, to, guard, deviceToRemote](const CSocketEvent& event) {
                      engine->onForwardingReceived(info, from, to, guard, deviceToRemote, event);
                  });
}

void CTrafficProcessor::onForwardingReceived(const SocketInfoPtr& info, const SocketPtr& from,
                                             const SocketPtr& to,
                                             const std::shared_ptr<void>& guard,
                                             bool deviceToRemote, const CSocketEvent& event) {
    assertInLoopThread(__func__);
    TcpSessionPtr session = std::get<kTcpSession>(info->session);
    if (event.isError) {
        session->lastActivity = SteadyNow();
        logSessionLimited(session.get(), mNatLogLimits.tcpReadFailure,
                          session->closeTime == 0 ? CLogEvent::kError : CLogEvent::kDebug,
                          session->targetText + (deviceToRemote ? " NAT" : " remote") +
                              " socket read failed with error: " + ErrnoText(event.error));
        closeTrafficSession(session.get(), false);
        return;
    }
    if (event.size == 0) {
        // The other end has finished sending; the opposite direction goes on.
        to->Shutdown(SHUT_WR);
        return;
    }
    if (session->closeTime != 0) return;
    session->lastActivity = SteadyNow();
    if (deviceToRemote)
        session->bytesSent += static_cast<uint64_t>(event.size);
    else
        session->bytesReceived += static_cast<uint64_t>(event.size);
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    to->Send(static_cast<const unsigned char*>(event.data), static_cast<unsigned long>(event.size),
             [self, info, from, to, guard, deviceToRemote](const CSocketEvent& sent) {
                 TcpSessionPtr session = std::get<kTcpSession>(info->session);
                 if (sent.isError) {
                     session->lastActivity = SteadyNow();
                     self->logSessionLimited(
                         session.get(), self->mNatLogLimits.tcpWriteFailure, CLogEvent::kError,
                         session->targetText + (deviceToRemote ? " remote" : " NAT") +
                             " socket write failed with error: " + ErrnoText(sent.error));
                     self->closeTrafficSession(session.get(), false);
                     return;
                 }
                 self->processStreamSocketForwarding(self, info, from, to, guard, deviceToRemote);
             });
}
