// UDP NAT of a server: every flow (source and destination as the device sent them) gets one
// connected UDP socket of the host; the host's answers come back to the device as UDP packets
// from the address the device addressed. Fake destinations are translated to their host name's
// real addresses, resolved first when none is known; answers on port 53 fill the DNS cache.

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "CTrafficProcessor.h"
#include "DnsCacheLimits.h"
#include "IpParser.h"
#include "NatCommon.h"
#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using DnsParser::DnsKind;

namespace {

// Datagrams kept for a flow whose socket is not open yet.
constexpr size_t kMaxWaitingDatagrams = 10;
// Room for the largest datagram that can come back.
constexpr unsigned long kReceiveSize = 65600;
// A DNS message answered in place grows by one answer record (16 bytes for A, 28 for AAAA).
constexpr size_t kDnsAnswerRoom = 28;
// Records learned from answers that pass by live this long unless looked up again.
constexpr time_t kPassingAnswerLifetime = 2400;

std::string WithoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

bool CTrafficProcessor::processVpnXUdpData(packetSessionInformation& source, const char* sourceName,
                                           sockaddr_union& src, sockaddr_union& dst, uint8_t*,
                                           size_t, uint8_t*, uint8_t* payload,
                                           size_t payloadLength) {
    const sockaddr_storage& from = src.storage;
    const sockaddr_storage& to = dst.storage;
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) {
        CLogEvent(mLog, CLogEvent::kError, kRouterTag)
            << "Unsupported protocol for remote address at UDP";
        return false;
    }
    auto found = mUdpSessions.find(natKey(src, dst));
    bool known = found != mUdpSessions.end() && !opensUdpAgain(found->second);
    // Nothing goes into the server host itself, nor where its routes lead nowhere.
    if (!known && refuseExitByHostRoute(source, sourceName, from, to, IpParser::kProtocolUdp,
                                        nullptr, payloadLength))
        return false;
    DnsRecordPtr record = GetDnsRecFromIP(dst.storage);
    // Where the flow's datagrams go: the destination, a real address for a fake one, or a resolve.
    sockaddr_union remote = dst;
    UdpRemote choice = chooseUdpRemote(dst, known, record, remote);
    if (choice == UdpRemote::Refused) return false;
    // Existing flows never pass through the DNS interception again.
    if (known) {
        found->second->lastActivity = SteadyNow();
        noteDnsQuestion(found->second, payload, payloadLength);
        return sendDataToUdpSessionSocket(found->second, payload, payloadLength);
    }
    // Within the limits of the exit's descriptors, or dropped.
    CExitFlowLimits::Ticket ticket;
    if (!admitExitFlow(source, sourceName, IpParser::kProtocolUdp, to, ticket)) return false;
    bool result = openUdpFlow(source, sourceName, src, dst, remote, record,
                              choice == UdpRemote::Resolve, payload, payloadLength);
    // The flow holds its share while open; a query answered in place made none.
    auto made = mUdpSessions.find(natKey(src, dst));
    if (made != mUdpSessions.end() && made->second->closeTime == 0)
        made->second->exitTicket = std::move(ticket);
    return result;
}

CTrafficProcessor::UdpRemote CTrafficProcessor::chooseUdpRemote(const sockaddr_union& dst,
                                                                bool known,
                                                                const DnsRecordPtr& record,
                                                                sockaddr_union& remote) {
    auto unknownName = [&] {
        CLogEvent(mLog, CLogEvent::kError, kNatTag)
            << "Cannot find name for " << CNetTools::IpToStr(dst.storage);
        return UdpRemote::Refused;
    };
    if (!CNetTools::IsFakeIp(dst.storage)) {
        if (!known) mSocketsNeeded += 1;
        return UdpRemote::Direct;
    }
    if (!record) {
        if (known) return UdpRemote::Direct;
        mSocketsNeeded += 1;
        return unknownName();
    }
    uint16_t port = CNetTools::GetPort(dst.storage);
    if (!record->realIp4.empty() || !record->realIp6.empty()) {
        memset(&remote, 0, sizeof(remote));
        if (!record->realIp4.empty()) {
            remote.sin.sin_family = AF_INET;
            remote.sin.sin_addr = record->GetRealIp4();
        } else {
            remote.sin6.sin6_family = AF_INET6;
            remote.sin6.sin6_addr = record->GetRealIp6();
        }
        CNetTools::SetPort(remote.storage, port);
        if (!known) mSocketsNeeded += 1;
        return UdpRemote::Direct;
    }
    if (known) return UdpRemote::Direct;
    mSocketsNeeded += 1;
    if (record->name.empty()) return unknownName();
    return UdpRemote::Resolve;
}

bool CTrafficProcessor::openUdpFlow(packetSessionInformation& source, const char* sourceName,
                                    const sockaddr_union& src, const sockaddr_union& dst,
                                    sockaddr_union remote, const DnsRecordPtr& record, bool resolve,
                                    const unsigned char* payload, unsigned long payloadLength) {
    // Queries to the VPN DNS address go to the DNS server.
    redirectToDnsServer(dst, remote);
    if (CNetTools::GetPort(remote.storage) == kDnsPort) {
        // The interception may answer in place, which needs room behind the message.
        std::vector<uint8_t> message(payload, payload + payloadLength);
        message.resize(payloadLength + kDnsAnswerRoom);
        size_t length = payloadLength;
        sockaddr_union from = src;
        int verdict = processVpnUdpAsDnsInternal(from, remote, kNatTag, message.data(), length,
                                                 message.size());
        if (verdict == kDnsDrop) {
            CLogEvent(mLog, CLogEvent::kVerbose, kNatTag)
                << "UDP " << Endpoint(dst) << " - packet dropped";
            return true;
        }
        if (verdict == kDnsAnswered) {
            mDnsSocketsCreated += 1;
            CLogEvent(mLog, CLogEvent::kDebug, kNatTag)
                << "UDP " << Endpoint(dst) << " processed as DNS";
            sockaddr_union queried = dst;
            return answerDnsInPlace(from, queried, message.data(), length);
        }
    }
    auto session =
        makeNatSession<sessionInformationUdp>(source, sourceName, dst, getNewConnectionId());
    session->logTag = kNatTag;
    session->localAddress = src;
    session->remoteAddress = remote;
    const sockaddr_union& named = resolve ? dst : remote;
    session->targetText = (record && !record->name.empty() && CNetTools::IsFakeIp(dst.storage)
                               ? record->name
                               : CNetTools::IpToStr(remote.storage)) +
                          ":" + std::to_string(CNetTools::GetPort(named.storage));
    CLogEvent(mLog, CLogEvent::kDebug, kNatTag)
        << "UDP " << CNetTools::IpToStr(remote.storage) << " (" << session->targetText << ")";
    mUdpSessions[natKey(src, dst)] = session;
    if (CNetTools::GetPort(dst.storage) != kDnsPort)
        logSession(session.get(), CLogEvent::kVerbose,
                   "UDP " + session->targetText + " UDP connection from " + sourceName);
    if (resolve) {
        logSession(session.get(), CLogEvent::kDebug,
                   "hostname resolution " + record->name + " (" + Endpoint(remote) + ")");
        session->state = dynamicSessionInformation::kResolving;
        std::string error;
        if (!startResolveForSession(error, "target hostname", record, session->sessionId,
                                    session->logTag)) {
            logSession(session.get(), CLogEvent::kError,
                       "UDP " + session->targetText + " failed because " + record->name +
                           " is not resolved - " + error);
            closeTrafficSession(session.get(), false);
            return false;
        }
    } else {
        processUdpSocketRemoteConnect(session, remote.storage);
    }
    noteDnsQuestion(session, payload, payloadLength);
    return sendDataToUdpSessionSocket(session, payload, payloadLength);
}

bool CTrafficProcessor::opensUdpAgain(UdpSessionPtr session) {
    // A flow that the expiry closed was only quiet: its device's next datagram opens a new one
    // at once, as a new SYN does for TCP, instead of vanishing until the sweep erases the old
    // entry. A flow closed for a fault stays closed that long. Held by value: the table entry
    // that handed it in is erased here; the old session stays in the registry until the sweep.
    if (session->closeTime == 0 || !session->closedForIdleness) return false;
    mUdpSessions.erase(natKey(session->localAddress, session->deviceDestination));
    mSocketsManager.removeSocketsInfos(session->socketIds);
    return true;
}

bool CTrafficProcessor::processUdpSocketRemoteConnect(UdpSessionPtr& session,
                                                      sockaddr_storage& remote) {
    session->remoteAddress = FromStorage(remote);
    // A name's real address is known only now: the host's own addresses are refused here too.
    if (CNetTools::IsFakeIp(session->deviceDestination.storage)) {
        std::string reason = exitRouteRefusal(remote, IpParser::kProtocolUdp);
        if (!reason.empty()) {
            logExitRouteRefusal(false, session->deviceDestination.storage,
                                session->sourceName.c_str(), reason);
            closeTrafficSession(session.get(), false);
            return false;
        }
    }
    // A flow that can never send (no descriptor left, or no DNS server known to send to)
    // would only hold datagrams until its idle limit: closed now, it frees them at once.
    int family = session->remoteAddress.sa.sa_family;
    LoopPtr loop = taskProcessor();
    SocketPtr socket;
    if (loop && (family == AF_INET || family == AF_INET6)) {
        socket = TaskProcessor::CSocket::Create(loop, family, SOCK_DGRAM, IPPROTO_UDP);
        if (!socket) failUdpSocket(session, "created", errno);
    }
    if (!socket) {
        closeTrafficSession(session.get(), false);
        return false;
    }
    socket->NonBlock(true);
    SocketInfoPtr entry;
    registerSessionSocket(session, socket, false, &entry);
    mUdpSocketsCreated += 1;
    // A connected socket hears only its remote: nobody else can slip answers into the flow.
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    CProcessingResultCode result = socket->Connect(
        &session->remoteAddress.sa, static_cast<int>(AddressLength(family)),
        [weak, session, entry](const CSocketEvent& event) {
            auto engine = weak.lock();
            if (!engine) return;
            engine->assertInLoopThread("the UDP connect completion");
            UdpSessionPtr udp = session;
            if (udp->closeTime != 0 || event.isError) {
                // Closed while connecting, or not connected at all: the socket never becomes
                // the session's. An unconnected socket would hear anyone who writes to its port.
                entry->socket->CancelIO();
                entry->socket->Close();
                if (event.isError && udp->closeTime == 0) {
                    engine->failUdpSocket(udp, "connected", event.error);
                    engine->closeTrafficSession(udp.get(), false);
                }
                return;
            }
            udp->socket = entry->socket;
            engine->indexExitSocket(*udp, udp->socket, IpParser::kProtocolUdp,
                                    udp->remoteAddress.storage);
            engine->startUdpReceive(udp, entry);
            udp->state = dynamicSessionInformation::kOpen;
            engine->logSession(udp.get(), CLogEvent::kDebug, "UDP " + udp->targetText + " open");
            std::vector<std::vector<uint8_t>> waiting;
            waiting.swap(udp->waitingDatagrams);
            for (const auto& datagram : waiting)
                engine->sendDataToUdpSessionSocket(udp, datagram.data(), datagram.size());
        });
    if (result.Failed()) {
        entry->socket->Close();
        failUdpSocket(session, "connected", result.systemError);
        closeTrafficSession(session.get(), false);
        return false;
    }
    return session->closeTime == 0;
}

void CTrafficProcessor::failUdpSocket(UdpSessionPtr& session, const std::string& what, int error) {
    uint64_t heldBack = 0;
    if (!mNatLogLimits.udpSocketFailure.Allow(heldBack)) return;
    std::string text = "UDP " + session->targetText + " socket cannot be " + what;
    if (error != 0) text += ": (" + std::to_string(error) + ") " + strerror(error);
    if (heldBack != 0) text += " (" + std::to_string(heldBack) + " such lines held back)";
    logSession(session.get(), CLogEvent::kError, text);
}

void CTrafficProcessor::startUdpReceive(const UdpSessionPtr& session, const SocketInfoPtr& entry) {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    session->socket->ReceiveFrom(kReceiveSize, [weak, entry](const CSocketEvent& event) {
        auto engine = weak.lock();
        if (!engine) return;
        bool more = engine->processSessionSocketEvent(event, entry);
        // The flow reads on until it is closed.
        UdpSessionPtr udp = std::get<kUdpSession>(entry->session);
        if (more && event.kind == CSocketEvent::kReceive && udp->closeTime == 0 && udp->socket)
            engine->startUdpReceive(udp, entry);
    });
}

bool CTrafficProcessor::sendDataToUdpSessionSocket(const UdpSessionPtr& session,
                                                   const uint8_t* data, size_t length) {
    // A closed flow carries nothing more; the entry of one closed for a fault only keeps late
    // datagrams from opening a new one at once (an idle-closed one is replaced before this).
    if (session->closeTime != 0) return true;
    if (!session->socket) {
        if (session->waitingDatagrams.size() < kMaxWaitingDatagrams)
            session->waitingDatagrams.emplace_back(data, data + length);
        return true;
    }
    const socklen_t addressLength = AddressLength(session->remoteAddress.sa.sa_family);
    // Sent at once while nothing waits before it: no trip through the loop per datagram, so
    // that a burst taken from the relay in one wake-up leaves as fast as it came.
    if (session->queuedSends == 0) {
        long sent = session->socket->SendToNow(data, length, session->remoteAddress, addressLength);
        if (sent >= 0) {
            session->bytesSent += static_cast<uint64_t>(sent);
            mSessionsOutBytes += static_cast<uint64_t>(sent);
            return true;
        }
        // Any other failure loses the datagram, as a failed queued send does.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    session->queuedSends += 1;
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    std::weak_ptr<sessionInformationUdp> weakSession = session;
    session->socket->SendTo(data, length, session->remoteAddress, addressLength,
                            [weak, weakSession](const CSocketEvent& event) {
                                auto engine = weak.lock();
                                auto udp = weakSession.lock();
                                if (udp && udp->queuedSends > 0) udp->queuedSends -= 1;
                                if (!engine || !udp || event.isError) return;
                                udp->bytesSent += static_cast<uint64_t>(event.size);
                                engine->mSessionsOutBytes += static_cast<uint64_t>(event.size);
                            });
    return true;
}

bool CTrafficProcessor::processUdpSessionSocketEvent(UdpSessionPtr& session,
                                                     const CSocketEvent& event) {
    session->lastActivity = SteadyNow();
    if (event.isError) {
        if (session->closeTime == 0) {
            logSessionLimited(session.get(), mNatLogLimits.udpSocketError, CLogEvent::kError,
                              "UDP " + session->targetText +
                                  " cannot be processed because of error on socket: " +
                                  std::to_string(event.error));
            closeTrafficSession(session.get(), false);
        }
        return false;
    }
    if (event.kind == CSocketEvent::kSend) return true;
    // An answer that arrives after the flow was closed has nowhere to go.
    if (session->closeTime != 0) return false;
    const uint8_t* data = static_cast<const uint8_t*>(event.data);
    size_t size = static_cast<size_t>(event.size);
    if (CNetTools::GetPort(session->remoteAddress.storage) == kDnsPort)
        learnFromDnsAnswer(session, data, size);
    session->bytesReceived += size;
    mSessionsInBytes += size;
    sendDataToVpnX(session->source, session->localAddress, session->deviceDestination,
                   session->protocol, data, size);
    // The next answer is read whether this one could be delivered or not: a flow that stops
    // reading after one failed write would stay deaf for as long as the device keeps it alive.
    return true;
}

void CTrafficProcessor::noteDnsQuestion(const UdpSessionPtr& session, const uint8_t* data,
                                        size_t length) {
    if (CNetTools::GetPort(session->remoteAddress.storage) != kDnsPort) return;
    DnsParser::DnsRequestData request;
    std::string text;
    if (DnsParser::ParseDNSRequestPacket(data, length, request, text) != DnsParser::kParseDone)
        return;
    auto& questions = session->dnsQuestions;
    questions.push_back({request.id, request.qtype, request.name.lowerName});
    if (questions.size() > DnsCacheLimits::kMaxQuestionsPerFlow) questions.pop_front();
}

bool CTrafficProcessor::takeDnsQuestion(const UdpSessionPtr& session,
                                        const DnsParser::DnsRequestData& response) {
    // Names compare without regard to case (both are lowered), ids and types exactly.
    auto& questions = session->dnsQuestions;
    for (auto it = questions.begin(); it != questions.end(); ++it) {
        if (it->id == response.id && it->qtype == response.qtype &&
            it->lowerName == response.name.lowerName) {
            questions.erase(it);
            return true;
        }
    }
    return false;
}

void CTrafficProcessor::learnFromDnsAnswer(UdpSessionPtr& session, const uint8_t* data,
                                           size_t length) {
    DnsParser::DnsRequestData response;
    std::vector<DnsParser::DnsAnswerData> answers;
    std::string text;
    if (DnsParser::ParseDNSPacket(data, length, DnsParser::DNSPacketType::Response, response,
                                  answers, text) != DnsParser::kParseDone)
        return;
    std::string name = WithoutFinalDot(response.name.name);
    std::string lowerName = WithoutFinalDot(response.name.lowerName);
    logDnsAnswers(session, name + DnsKind(response), answers);
    if (response.family != AF_INET && response.family != AF_INET6) return;
    // The server may answer anything; only the question this flow asked is taken as taught.
    if (!takeDnsQuestion(session, response)) return;
    // Only an answer without error that holds an address of the asked family teaches anything:
    // empty and refused ones make no record, so that a flood of them cannot push names out.
    auto asked = [&](const DnsParser::DnsAnswerData& answer) {
        return answer.address.ss_family == response.family;
    };
    if (DnsParser::GetResponseCode(data, length) != 0 ||
        std::none_of(answers.begin(), answers.end(), asked))
        return;
    // One answer teaches the name it asked and a few of its addresses, however many it holds.
    DnsRecordPtr record = GetDnsPtrForName(lowerName, true);
    size_t taken = 0;
    for (const auto& answer : answers) {
        if (!asked(answer)) continue;
        if (taken++ == DnsCacheLimits::kMaxAddressesPerAnswer) break;
        if (response.family == AF_INET)
            record->AddRealIp4(reinterpret_cast<const sockaddr_in&>(answer.address).sin_addr);
        else
            record->AddRealIp6(reinterpret_cast<const sockaddr_in6&>(answer.address).sin6_addr);
    }
    SetDnsRecExpiryNoLock(record, time(nullptr) + kPassingAnswerLifetime);
    RegisterDnsRecByRealIps(record);
}

void CTrafficProcessor::logDnsAnswers(UdpSessionPtr& session, const std::string& what,
                                      const std::vector<DnsParser::DnsAnswerData>& answers) {
    if (answers.empty())
        logSession(session.get(), CLogEvent::kVerbose, "DNS for " + what + " is empty");
    // An answer may hold thousands of records: a few lines show it, one more counts the rest.
    size_t shown = std::min(answers.size(), DnsCacheLimits::kMaxLoggedAnswers);
    for (size_t i = 0; i < shown; ++i)
        logSession(session.get(), CLogEvent::kVerbose,
                   "DNS for " + what + " is " + CNetTools::IpToStr(answers[i].address));
    if (answers.size() > shown)
        logSession(session.get(), CLogEvent::kVerbose,
                   "DNS for " + what + ": " + std::to_string(answers.size() - shown) +
                       " more answers not shown");
}
