// The engine's own DNS client: when a flow goes to a fake address whose host name has no real
// address yet, a resolver session asks the DNS server for the name's A and AAAA records. Its
// answers come in through the session sockets' completions (CTrafficProcessorSocketEvents.cpp),
// which continue the waiting flows or close them.

#include "CTrafficProcessor.h"
#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using TaskProcessor::CSocketEvent;

namespace {

constexpr unsigned long kResponseSize = 600;

}  // namespace

bool CTrafficProcessor::startResolveForSession(std::string& error, const std::string& purpose,
                                               const DnsRecordPtr& record,
                                               unsigned long waitingSessionId, int tag) {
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
        if (!engine) return;
        engine->processSessionSocketEvent(event, entry);
        // The resolver reads on until it is closed.
        ResolverSessionPtr resolver = std::get<kResolverSession>(entry->session);
        if (resolver->closeTime == 0 && resolver->socket) engine->startDnsReceive(resolver, entry);
    });
}
