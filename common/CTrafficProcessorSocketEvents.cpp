// Completions of the sockets that belong to traffic sessions, taken in at the top like the
// device's packets and the relay link's datagrams: the event loop runs them, and each goes down
// to its session's own handler (the TCP NAT, the UDP NAT, or the resolver's answers here, which
// continue the flows that waited for a name by their own kind).

#include <string.h>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "NetTools.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using TaskProcessor::CSocketEvent;
using TaskProcessor::sockaddr_union;

namespace {

// A resolved name is kept this long unless looked up again.
constexpr time_t kResolvedLifetime = 40000;

// Where a flow that waited for a name now connects: the name's first real address family, the
// port the device addressed. False when the name has no address.
bool ResolvedRemote(const CTrafficProcessor::DnsRecord& record,
                    const sockaddr_union& deviceDestination, sockaddr_union& remote) {
    // Zeroing first leaves every field that is not set below at zero. When the record holds both
    // families, IPv4 wins.
    memset(&remote, 0, sizeof(remote));
    if (!record.realIp4.empty()) {
        remote.sin.sin_family = AF_INET;
        remote.sin.sin_addr = record.GetRealIp4();
    } else if (!record.realIp6.empty()) {
        remote.sin6.sin6_family = AF_INET6;
        remote.sin6.sin6_addr = record.GetRealIp6();
    } else {
        // With no address, the caller returns without connecting, and the waiting flow is left as
        // it is.
        return false;
    }
    // The family is already set, so SetPort writes the matching port field. For example, a device
    // that addressed port 443 on the name's address gets the real address on port 443.
    CNetTools::SetPort(remote.storage, CNetTools::GetPort(deviceDestination.storage));
    return true;
}

}  // namespace

// Refreshes the idle time of the session that owns the socket entry, then dispatches by session
// kind. UDP and TCP go through processStreamSocketEvent, and every other kind is handled as a
// resolver. A null entry returns false.
bool CTrafficProcessor::processSessionSocketEvent(const CSocketEvent& event,
                                                  std::shared_ptr<socketInformation> info) {
    assertInLoopThread(__func__);
    if (!info) return false;
    int64_t now = SteadyNow();
    switch (info->session.index()) {
        case kUdpSession:
            std::get<kUdpSession>(info->session)->lastActivity = now;
            return processStreamSocketEvent(info, event);
        case kTcpSession:
            std::get<kTcpSession>(info->session)->lastActivity = now;
            return processStreamSocketEvent(info, event);
        default: {
            const ResolverSessionPtr& session = std::get<kResolverSession>(info->session);
            session->lastActivity = now;
            return processDnsSocketEvent(session.get(), event);
        }
    }
}

// Second dispatch, for stream kinds only. TCP sets lastActivity again here because this path is
// also entered straight from accept completions. A resolver session reaching this point is logged
// and returns false.
bool CTrafficProcessor::processStreamSocketEvent(SocketInfoPtr& info, const CSocketEvent& event) {
    assertInLoopThread(__func__);
    if (!info) return false;
    switch (info->session.index()) {
        case kUdpSession:
            return processUdpSessionSocketEvent(std::get<kUdpSession>(info->session), event);
        case kTcpSession: {
            const TcpSessionPtr& session = std::get<kTcpSession>(info->session);
            session->lastActivity = SteadyNow();
            return processTcpSocketEvent(session, info, event);
        }
        default:
            CLogEvent(mLog, CLogEvent::kError, kDeliveryTag) << "Unknown stream type";
            return false;
    }
}

// Reads one resolver datagram. A socket error ends the resolve and closes the session. Other
// non-receive events, or a session already closing, return true without reading.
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
    // Every datagram received restarts the idle time of the flows waiting on this name, even one
    // that is rejected below.
    for (uint64_t id : session->waitingSessionIds)
        if (SessionVariant* waiting = mSessionsManager.find(id))
            std::visit([now](const auto& s) { s->lastActivity = now; }, *waiting);
    uint8_t* data = static_cast<uint8_t*>(event.data);
    size_t size = static_cast<size_t>(event.size);
    // The byte count and the pcap copy include datagrams that fail the response check.
    session->bytesReceived += size;
    writePcapDnsAnswer(data, size);
    // Only the server's answers to the queries sent count; anything else is ignored.
    if (!session->resolver.mayBeResponse(event.address, data, size)) return true;
    std::vector<DnsParser::DnsAnswerData> answers;
    uint8_t family = 0;
    // An unparsable answer is only logged. The session stays open for another response.
    if (!session->resolver.processResponse(data, size, answers, family)) {
        logSession(session, CLogEvent::kError,
                   purpose + " " + name + " cannot be resolved - answer cannot be processed");
        return true;
    }
    // Answers build up across responses, one per queried family, so a later response also sees
    // earlier answers.
    session->answers.insert(session->answers.end(), answers.begin(), answers.end());
    bool pending = session->resolver.hasPendingFamilies();
    bool collected = !session->answers.empty();
    // An IPv4 response finishes as soon as anything has been collected, even with IPv6 still
    // pending. Any other response waits until no family is pending. For example, an AAAA reply
    // arriving first with A pending only stores its answers. Nothing collected and nothing pending
    // means the name was not found.
    if (family == AF_INET ? collected : !pending && collected) {
        finishResolve(session);
    } else if (!pending) {
        logSession(session, CLogEvent::kError,
                   purpose + " " + name + " cannot be resolved - hostname not found");
        closeTrafficSession(session, false);
    }
    return true;
}

// Fills the name's record from the collected answers and dates its expiry. It then resumes every
// waiting flow and closes the resolver once no family is pending.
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
            // Each IPv4 answer also adds the IPv6 value that GetIp6FromIp4 derives from it.
            record->AddRealIp6(CNetTools::GetIp6FromIp4(address, false));
        } else if (answer.address.ss_family == AF_INET6) {
            record->AddRealIp6(reinterpret_cast<const sockaddr_in6&>(answer.address).sin6_addr);
        }
        logSession(session, CLogEvent::kDebug,
                   "DNS answer for " + name + " is " + CNetTools::IpToStr(answer.address) + ":0");
    }
    // time() counts seconds, so the record lasts 40000 s, about 11 hours.
    SetDnsRecExpiryNoLock(record, time(nullptr) + kResolvedLifetime);
    RegisterDnsRecByRealIps(record);
    std::vector<uint64_t> waiting;
    // Swapping empties the list first. A later finishResolve for the pending family then resumes
    // nobody twice, and the loop never walks a list that continueWaitingSession might change.
    waiting.swap(session->waitingSessionIds);
    for (uint64_t id : waiting) continueWaitingSession(record, id);
    // While another family is pending, the session stays open, and its answer runs finishResolve
    // again.
    if (!session->resolver.hasPendingFamilies()) closeTrafficSession(session, false);
}

void CTrafficProcessor::continueWaitingSession(const DnsRecordPtr& record, uint64_t sessionId) {
    SessionVariant* found = mSessionsManager.find(sessionId);
    if (!found) return;
    // A copy rather than a reference into the manager's storage, which closing the flow may
    // change.
    SessionVariant waiting = *found;
    int64_t now = SteadyNow();
    std::visit([now](const auto& session) { session->lastActivity = now; }, waiting);
    sockaddr_union remote;
    if (auto* udp = std::get_if<kUdpSession>(&waiting)) {
        UdpSessionPtr session = *udp;
        // A closing flow, or a name without addresses, is left untouched and is not closed here.
        if (session->closeTime != 0 || !ResolvedRemote(*record, session->deviceDestination, remote))
            return;
        // A failed UDP connect ends the flow.
        if (!processUdpSocketRemoteConnect(session, remote.storage))
            closeFlowNotConnected(session.get());
    } else if (auto* tcp = std::get_if<kTcpSession>(&waiting)) {
        TcpSessionPtr session = *tcp;
        if (session->closeTime != 0 || !ResolvedRemote(*record, session->deviceDestination, remote))
            return;
        // The chosen address is stored before the connect attempt.
        session->connectAddress = remote;
        std::string text;
        // On success the flow continues through the connect completion. On failure it falls
        // through to the refusal.
        if (processStreamSocketRemoteConnection(session, remote.storage, text)) return;
        // The device hears at once that its connection cannot be made.
        resetHeldSyn(*session);
        closeFlowNotConnected(session.get());
    }
    // Another resolver session waiting on this one is only touched.
}
