// The engine's own DNS client: when a flow goes to a fake address whose host name has no real
// address yet, a resolver session asks the DNS server for the name's A and AAAA records and then
// hands the waiting flow back to its own NAT with what it learned (the NAT connects it), or
// closes it.

#include <string.h>

#include "CTrafficProcessor.h"
#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using TaskProcessor::CSocketEvent;
using TaskProcessor::sockaddr_union;

namespace {

constexpr unsigned long kResponseSize = 600;
// A resolved name is kept this long unless looked up again.
constexpr time_t kResolvedLifetime = 40000;

}  // namespace

bool CTrafficProcessor::startResolveForSession(std::string& error, const std::string& purpose,
                                               const DnsRecordPtr& record,
                                               unsigned long waitingSessionId, int tag,
                                               ResumeFlow resume) {
    int family = mDnsServerAddress.sa.sa_family;
    if (family != AF_INET && family != AF_INET6) {
        error = "DNS server address is not known";
        return false;
    }
    LoopPtr loop = taskProcessor();
    SocketPtr socket;
    if (loop) socket = TaskProcessor::CSocket::Create(loop, family, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket) {
        error = "socket for DNS cannot be created";
        return false;
    }
    socket->NonBlock(true);
    auto session = std::make_shared<sessionInformationDnsResolver>();
    session->StampCreation();
    session->sessionId = mSessionsManager.getNewSessionId();
    session->logTag = tag;
    session->socket = socket;
    session->targetText = record->name;
    mSessionsManager.add(session, session->sessionId);
    SocketInfoPtr entry;
    registerSessionSocket(session, socket, false, &entry);
    startDnsReceive(session, entry);
    if (waitingSessionId != 0) session->waitingSessionIds.push_back(waitingSessionId);
    session->resumeWaiting = resume;
    // The queries for the name's families, one datagram each.
    std::weak_ptr<sessionInformationDnsResolver> weakSession = session;
    auto sent = [weakSession](const CSocketEvent& event) {
        auto resolver = weakSession.lock();
        if (resolver && !event.isError) resolver->bytesSent += static_cast<uint64_t>(event.size);
    };
    bool queried = session->resolver.sendRequest(
        purpose, record->name, mResolveIpv4Only ? AF_INET : 0, socket, mDnsServerAddress, sent);
    if (!queried) {
        error = "could not init DNS";
        // The caller closes its own flow; the resolver session only has to end.
        session->waitingSessionIds.clear();
        closeTrafficSession(session.get(), false);
        return false;
    }
    mResolverSessions.push_back(session);
    session->state = dynamicSessionInformation::kOpen;
    mResolves += 1;
    return true;
}

void CTrafficProcessor::startDnsReceive(const ResolverSessionPtr& session,
                                        const SocketInfoPtr& entry) {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    session->socket->ReceiveFrom(kResponseSize, [weak, entry](const CSocketEvent& event) {
        auto engine = weak.lock();
        if (engine) engine->processResolverReceive(entry, event);
    });
}

bool CTrafficProcessor::processResolverReceive(const SocketInfoPtr& entry,
                                               const CSocketEvent& event) {
    assertInLoopThread(__func__);
    if (!entry) return false;
    ResolverSessionPtr session = std::get<kResolverSession>(entry->session);
    session->lastActivity = SteadyNow();
    bool result = processDnsSocketEvent(session.get(), event);
    // The resolver reads on until it is closed.
    if (session->closeTime == 0 && session->socket) startDnsReceive(session, entry);
    return result;
}

bool CTrafficProcessor::processDnsSocketEvent(sessionInformationDnsResolver* session,
                                              const CSocketEvent& event) {
    const std::string& name = session->resolver.name();
    const std::string& purpose = session->resolver.purpose();
    if (event.isError) {
        logSession(session, CLogEvent::kError,
                   "Resolve for " + session->targetText + " cannot be finished: error on socket");
        closeTrafficSession(session, false);
        return false;
    }
    if (event.kind != CSocketEvent::kReceive || session->closeTime != 0) return true;
    int64_t now = SteadyNow();
    for (uint64_t id : session->waitingSessionIds)
        if (SessionVariant* waiting = mSessionsManager.find(id))
            std::visit([now](const auto& s) { s->lastActivity = now; }, *waiting);
    uint8_t* data = static_cast<uint8_t*>(event.data);
    size_t size = static_cast<size_t>(event.size);
    session->bytesReceived += size;
    writePcapDnsAnswer(data, size);
    // Only the server's answers to the queries sent count; anything else is ignored.
    if (!session->resolver.mayBeResponse(event.address, data, size)) return true;
    std::vector<DnsParser::DnsAnswerData> answers;
    uint8_t family = 0;
    if (!session->resolver.processResponse(data, size, answers, family)) {
        logSession(session, CLogEvent::kError,
                   purpose + " " + name + " cannot be resolved - answer cannot be processed");
        return true;
    }
    session->answers.insert(session->answers.end(), answers.begin(), answers.end());
    bool pending = session->resolver.hasPendingFamilies();
    bool collected = !session->answers.empty();
    if (family == AF_INET ? collected : !pending && collected) {
        finishResolve(session);
    } else if (!pending) {
        logSession(session, CLogEvent::kError,
                   purpose + " " + name + " cannot be resolved - hostname not found");
        closeTrafficSession(session, false);
    }
    return true;
}

void CTrafficProcessor::finishResolve(sessionInformationDnsResolver* session) {
    const std::string& name = session->resolver.name();
    DnsRecordPtr record = GetDnsPtrForName(name, false);
    if (!record) {
        logSession(session, CLogEvent::kError,
                   session->resolver.purpose() + " " + name +
                       " cannot be resolved - corresponding name not found");
        closeTrafficSession(session, false);
        return;
    }
    for (const auto& answer : session->answers) {
        if (answer.address.ss_family == AF_INET) {
            in_addr address = reinterpret_cast<const sockaddr_in&>(answer.address).sin_addr;
            record->AddRealIp4(address);
            record->AddRealIp6(CNetTools::GetIp6FromIp4(address, false));
        } else if (answer.address.ss_family == AF_INET6) {
            record->AddRealIp6(reinterpret_cast<const sockaddr_in6&>(answer.address).sin6_addr);
        }
        logSession(session, CLogEvent::kDebug,
                   "DNS answer for " + name + " is " + CNetTools::IpToStr(answer.address) + ":0");
    }
    SetDnsRecExpiryNoLock(record, time(nullptr) + kResolvedLifetime);
    RegisterDnsRecByRealIps(record);
    std::vector<uint64_t> waiting;
    waiting.swap(session->waitingSessionIds);
    for (uint64_t id : waiting) continueWaitingSession(session, record, id);
    if (!session->resolver.hasPendingFamilies()) closeTrafficSession(session, false);
}

void CTrafficProcessor::continueWaitingSession(sessionInformationDnsResolver* resolver,
                                               const DnsRecordPtr& record, uint64_t sessionId) {
    SessionVariant* found = mSessionsManager.find(sessionId);
    if (!found) return;
    SessionVariant waiting = *found;
    int64_t now = SteadyNow();
    std::visit([now](const auto& session) { session->lastActivity = now; }, waiting);
    // The flow's own NAT connects it, or closes it: the DNS client does not know the NATs.
    ResumeFlow resume = resolver->resumeWaiting;
    if (resume) (this->*resume)(waiting, record);
}

template <class Session>
std::shared_ptr<Session> CTrafficProcessor::resumableFlow(SessionVariant& waiting,
                                                          const DnsRecordPtr& record,
                                                          sockaddr_union& remote) {
    auto* found = std::get_if<std::shared_ptr<Session>>(&waiting);
    if (!found || (*found)->closeTime != 0) return nullptr;
    memset(&remote, 0, sizeof(remote));
    if (!record->realIp4.empty()) {
        remote.sin.sin_family = AF_INET;
        remote.sin.sin_addr = record->GetRealIp4();
    } else if (!record->realIp6.empty()) {
        remote.sin6.sin6_family = AF_INET6;
        remote.sin6.sin6_addr = record->GetRealIp6();
    } else {
        return nullptr;
    }
    CNetTools::SetPort(remote.storage, CNetTools::GetPort((*found)->deviceDestination.storage));
    return *found;
}
template CTrafficProcessor::TcpSessionPtr CTrafficProcessor::resumableFlow(SessionVariant&,
                                                                           const DnsRecordPtr&,
                                                                           sockaddr_union&);
template CTrafficProcessor::UdpSessionPtr CTrafficProcessor::resumableFlow(SessionVariant&,
                                                                           const DnsRecordPtr&,
                                                                           sockaddr_union&);
