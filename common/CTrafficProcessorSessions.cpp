// Traffic session records: the NAT key, the session and socket registries with their ids, the
// session lines, and every close: the step all sessions share, each kind's own (a resolver's
// close ends the flows that wait for it), and the closes that the peer teardown and the stop run
// over all sessions. Nothing here calls back up into the NATs or the DNS client; their sockets'
// completions go to their own handlers.

#include <string.h>
#include <sys/socket.h>

#include <chrono>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "NetTools.h"
#include "Overloaded.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

namespace {

std::string Address(const TaskProcessor::sockaddr_union& address) {
    return CNetTools::IpToStr(address.storage);
}

}  // namespace

int64_t CTrafficProcessor::SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- NAT key ----

CTrafficProcessor::natKey::natKey(const TaskProcessor::sockaddr_union& from,
                                  const TaskProcessor::sockaddr_union& to) {
    setAddr(source, from);
    setAddr(destination, to);
}

void CTrafficProcessor::natKey::setAddr(TaskProcessor::sockaddr_union& to,
                                        const TaskProcessor::sockaddr_union& from) {
    memset(&to, 0, sizeof(to));
    size_t length = sizeof(to);
    if (from.sa.sa_family == AF_INET) length = sizeof(sockaddr_in);
    if (from.sa.sa_family == AF_INET6) length = sizeof(sockaddr_in6);
    memcpy(&to, &from, length);
}

bool CTrafficProcessor::natKey::operator<(const natKey& other) const {
    return memcmp(this, &other, sizeof(natKey)) < 0;
}

// ---- Registries ----

uint64_t CTrafficProcessor::SessionsManager::getNewSessionId() {
    if (mNextSessionId < 100) mNextSessionId = 100;
    return mNextSessionId++;
}

uint64_t CTrafficProcessor::SocketsManager::getNewSocketId() {
    if (mNextSocketId < 100) mNextSocketId = 100;
    return mNextSocketId++;
}

void CTrafficProcessor::SocketsManager::removeSocketsInfos(std::vector<uint64_t>& ids) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint64_t id : ids) mSockets.erase(id);
}

size_t CTrafficProcessor::SocketsManager::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSockets.size();
}

void CTrafficProcessor::SocketsManager::clear() {
    std::map<uint64_t, SocketInfoPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dropped.swap(mSockets);
    }
}

uint64_t CTrafficProcessor::getNewConnectionId() { return mNextConnectionId++; }

void CTrafficProcessor::clearSocketsForSessionOnSessionRemove(dynamicSessionInformation* session) {
    if (session) mSocketsManager.removeSocketsInfos(session->socketIds);
}

CTrafficProcessor::SocketInfoPtr CTrafficProcessor::retriveSocketInfo_preQ(
    int, const TaskProcessor::sockaddr_union&, const TaskProcessor::sockaddr_union&, const char*) {
    return {};
}

CTrafficProcessor::SocketInfoPtr CTrafficProcessor::retriveSocketInfo_preQ_int(
    int, const TaskProcessor::sockaddr_union&, const TaskProcessor::sockaddr_union&, const char*) {
    return {};
}

int64_t CTrafficProcessor::getSessionTime1(sessionInformationBase* session) {
    return session ? session->lastActivity : 0;
}

template <class Session>
std::shared_ptr<Session> CTrafficProcessor::makeNatSession(
    packetSessionInformation& source, const char* sourceName,
    const TaskProcessor::sockaddr_union& deviceDestination, uint64_t connectionId) {
    auto session = std::make_shared<Session>();
    session->StampCreation();
    session->sessionId = mSessionsManager.getNewSessionId();
    session->connectionId = connectionId;
    session->deviceDestination = deviceDestination;
    session->sourceName = sourceName;
    session->source = source;
    mSessionsManager.add(session, session->sessionId);
    return session;
}
template CTrafficProcessor::TcpSessionPtr CTrafficProcessor::makeNatSession(
    packetSessionInformation&, const char*, const TaskProcessor::sockaddr_union&, uint64_t);
template CTrafficProcessor::UdpSessionPtr CTrafficProcessor::makeNatSession(
    packetSessionInformation&, const char*, const TaskProcessor::sockaddr_union&, uint64_t);

template <class Session>
void CTrafficProcessor::registerSessionSocket(const std::shared_ptr<Session>& session,
                                              const SocketPtr& socket, bool keepInSockets,
                                              SocketInfoPtr* info) {
    SocketInfoPtr entry = mSocketsManager.getNewSocketInfo(socket, session);
    session->socketIds.push_back(entry->socketId);
    if (keepInSockets) session->sockets.push_back(socket);
    if (info) *info = std::move(entry);
}
template void CTrafficProcessor::registerSessionSocket(const TcpSessionPtr&, const SocketPtr&, bool,
                                                       SocketInfoPtr*);
template void CTrafficProcessor::registerSessionSocket(const UdpSessionPtr&, const SocketPtr&, bool,
                                                       SocketInfoPtr*);
template void CTrafficProcessor::registerSessionSocket(const ResolverSessionPtr&, const SocketPtr&,
                                                       bool, SocketInfoPtr*);

void CTrafficProcessor::indexExitSocket(dynamicSessionInformation& session, const SocketPtr& socket,
                                        unsigned char protocol, const sockaddr_storage& remote) {
    // The kernel picks the socket's source address and port at its connect, so its name is
    // known only now. What the socket sent into the device reaches the router in a later turn of
    // the loop, after the name is in the index.
    TaskProcessor::sockaddr_union local{};
    unsigned int length = sizeof(local);
    if (!socket || socket->GetSockName(&local.sa, &length) != 0) return;
    mExitSockets.Add(protocol, local.storage, remote, session.sessionId, session.exitSocket);
}

void CTrafficProcessor::logSession(dynamicSessionInformation* session, int level,
                                   const std::string& text) {
    CLogEvent event(mLog, level, session->logTag);
    event << text;
    if (event.GetScreenLevel() >= CLogEvent::kDebug || event.GetFileLevel() >= CLogEvent::kDebug)
        event.Debug(" (" + session->getDebugInfo() + ")");
}

void CTrafficProcessor::logSessionLimited(dynamicSessionInformation* session, CLogRateLimit& limit,
                                          int level, const std::string& text) {
    LogLimited(mLog, limit, level, session->logTag, [&](CLogEvent& event) {
        event << text;
        if (event.GetScreenLevel() >= CLogEvent::kDebug ||
            event.GetFileLevel() >= CLogEvent::kDebug)
            event.Debug(" (" + session->getDebugInfo() + ")");
    });
}

// ---- Close ----

void CTrafficProcessor::endSessionSocket(const SocketPtr& socket) {
    if (!socket) return;
    socket->Shutdown(SHUT_RDWR);
    socket->CancelIO();
    socket->Close();
}

void CTrafficProcessor::closeTrafficSessionCommon(dynamicSessionInformation* session,
                                                  bool withError) {
    session->state = dynamicSessionInformation::kClosed;
    if (session->closeTime != 0) return;
    if (withError) {
        mSessionsClosedWithErrors += 1;
        logSession(session, CLogEvent::kError,
                   session->getAddressId() + " closed with unknown reason");
    }
    session->closeTime = time(nullptr);
    // Its sockets close with it: the exit's share is free for new flows, and their names may be
    // given to other sockets of the host.
    session->exitTicket.Release();
    session->exitSocket.Release();
}

bool CTrafficProcessor::closeTrafficSession(sessionInformationTcp* session, bool withError) {
    if (session->closeTime != 0) return false;
    closeTrafficSessionCommon(session, withError);
    endSessionSocket(session->acceptedSocket);
    endSessionSocket(session->remoteSocket);
    for (const SocketPtr& socket : session->sockets) endSessionSocket(socket);
    CLogEvent(mLog, CLogEvent::kDebug, session->logTag)
        << session->targetText << " closed (" << session->getDebugInfo() << ")";
    return true;
}

bool CTrafficProcessor::closeTrafficSession(sessionInformationUdp* session, bool withError) {
    if (session->closeTime != 0) return false;
    closeTrafficSessionCommon(session, withError);
    endSessionSocket(session->socket);
    session->waitingDatagrams.clear();
    session->lastActivity = SteadyNow();
    CLogEvent(mLog, CLogEvent::kDebug, session->logTag)
        << "UDP " << session->targetText << " closed (" << session->getDebugInfo() << ")";
    return true;
}

bool CTrafficProcessor::closeTrafficSession(sessionInformationDnsResolver* session,
                                            bool withError) {
    if (session->closeTime != 0) return false;
    closeTrafficSessionCommon(session, withError);
    endSessionSocket(session->socket);
    session->socket = SocketPtr();
    std::vector<uint64_t> waiting;
    waiting.swap(session->waitingSessionIds);
    for (uint64_t id : waiting) {
        SessionVariant* found = mSessionsManager.find(id);
        if (!found) continue;
        SessionVariant other = *found;
        std::visit(
            [&](auto& s) {
                logSession(s.get(), CLogEvent::kError,
                           s->getAddressId() +
                               " connection failed: " + session->resolver.purpose() + " " +
                               session->resolver.name() + " cannot be resolved");
                closeTrafficSession(s.get(), false);
            },
            other);
    }
    return true;
}

template <class Session>
void CTrafficProcessor::closeFlowNotConnected(Session* session) {
    logSession(session, CLogEvent::kDebug,
               session->getAddressId() + " closed - could not connect to remote");
    closeTrafficSession(session, false);
}
template void CTrafficProcessor::closeFlowNotConnected(sessionInformationTcp*);
template void CTrafficProcessor::closeFlowNotConnected(sessionInformationUdp*);

void CTrafficProcessor::closeSessionsOfPeer(const PeerPtr& peer) {
    auto closeIfFromPeer = [&](auto& session) {
        if (!session || session->source.index() != kPeer) return;
        if (std::get<kPeer>(session->source) != peer) return;
        logSession(session.get(), CLogEvent::kVerbose,
                   session->getAddressId() + " close, " + std::to_string(session->bytesSent) +
                       " sent, " + std::to_string(session->bytesReceived) + " received, lifetime " +
                       TimeStringFormater(static_cast<long>(time(nullptr) - session->startTime)));
        closeTrafficSession(session.get(), false);
    };
    for (auto& [key, session] : mUdpSessions) closeIfFromPeer(session);
    for (auto& [key, session] : mTcpSessions) closeIfFromPeer(session);
}

void CTrafficProcessor::closeAllTrafficSessions() {
    assertInLoopThread(__func__);
    auto close = [this](const auto& session) {
        const char* kind = session->type == dynamicSessionInformation::kTypeUdp   ? "UDP "
                           : session->type == dynamicSessionInformation::kTypeTcp ? "TCP "
                                                                                  : "Resolve ";
        CLogEvent(mLog, CLogEvent::kNormal, session->logTag)
            << kind << session->targetText << " closed (Brenx stopped)";
        closeTrafficSession(session.get(), false);
    };
    mSessionsManager.walkBySessions(close);
    // Nothing sweeps after the stop: the tables let go of the sessions and their sockets here.
    mUdpSessions.clear();
    mTcpSessions.clear();
    mResolverSessions.clear();
    mSessionsManager.clear();
    mSocketsManager.clear();
}

// ---- Names and dumps ----

std::string CTrafficProcessor::dynamicSessionInformation::getAddressId() {
    return "UNK " + targetText;
}

std::string CTrafficProcessor::sessionInformationTcp::getAddressId() { return targetText; }

std::string CTrafficProcessor::sessionInformationUdp::getAddressId() { return "UDP " + targetText; }

std::string CTrafficProcessor::sessionInformationDnsResolver::getAddressId() {
    return "DNS " + targetText;
}

std::string CTrafficProcessor::dynamicSessionInformation::getDebugInfo() { return baseDebugInfo(); }

std::string CTrafficProcessor::dynamicSessionInformation::baseDebugInfo() {
    using std::to_string;
    std::string statePart =
        closeTime != 0 ? ", closed " + to_string(time(nullptr) - closeTime) : ", opened";
    return "id: " + to_string(sessionId) + "/" + to_string(connectionId) +
           ", type: " + to_string(type) + statePart + ", remote: " + Address(remoteAddress) + "/" +
           Address(deviceDestination) + ", data: " + to_string(bytesSent) + "/" +
           to_string(bytesReceived) + ", ls: " + to_string(socketIds.size());
}

std::string CTrafficProcessor::sessionInformationTcp::getDebugInfo() {
    using std::to_string;
    return baseDebugInfo() + ", uid: " + to_string(logTag) + ", nat: " + Address(listeningAddress) +
           "/" + Address(internalAddress) + "/" + Address(deviceSource) +
           ", cnt: " + to_string(packetCount) + ", op: " + to_string(viaProxy);
}

std::string CTrafficProcessor::sessionInformationUdp::getDebugInfo() {
    using std::to_string;
    return baseDebugInfo() + ", uid: " + to_string(logTag) + ", local: " + Address(localAddress) +
           ", proto: " + to_string(protocol) + ", us: " + to_string(socket ? socket->GetFd() : 0) +
           ", sd: " + to_string(waitingDatagrams.size());
}

std::string CTrafficProcessor::sessionInformationDnsResolver::getDebugInfo() {
    using std::to_string;
    return baseDebugInfo() + ", rs: " + to_string(socket ? socket->GetFd() : 0) +
           ", ls: " + to_string(waitingSessionIds.size()) +
           ", answers: " + to_string(answers.size());
}
