// Session expiry: once a second the cleanup timer closes the sessions that have been idle too
// long and erases the ones closed more than ten seconds ago from every table.

#include "CTrafficProcessor.h"
#include "EngineTimers.h"
#include "NatCommon.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

namespace {

using namespace EngineTimers;

bool IdleLongerThan(int64_t lastActivity, int64_t limit, int64_t steadyNow) {
    return lastActivity + limit < steadyNow;
}

bool ClosedLongAgo(time_t closeTime, time_t wallNow) {
    return closeTime != 0 && closeTime + kClosedKeepSeconds < wallNow;
}

}  // namespace

// With full set, the UDP, TCP and resolver tables are swept for idle and long-closed sessions;
// without it, only the sessions manager is pruned and recounted. It must run on the loop thread.
void CTrafficProcessor::cleanupSessions(bool full) {
    assertInLoopThread(__func__);
    // Close stamps are compared in wall-clock seconds and activity in steady time, so each check
    // reads the clock that its field was stamped with.
    time_t wallNow = time(nullptr);
    int64_t steadyNow = SteadyNow();
    if (full) {
        expireUdpSessions(wallNow, steadyNow);
        expireTcpSessions(wallNow, steadyNow);
    }
    // Every pass counts the sessions and forgets the ones closed long enough ago.
    uint64_t count = 0;
    mSessionsManager.walkBySessionsAndErase([&](const auto& session) {
        // The count is taken before the erase decision, so sessions erased in this pass are still
        // included in mDynamicSessions.
        ++count;
        return ClosedLongAgo(session->closeTime, wallNow);
    });
    mDynamicSessions = count;
    if (full) expireResolverSessions(wallNow, steadyNow);
}

// Closing and erasing are two separate passes: an idle session is closed and stamped now, and it
// is erased only on a later tick once its keep time has passed.
void CTrafficProcessor::expireUdpSessions(time_t wallNow, int64_t steadyNow) {
    uint64_t visited = 0;
    for (auto it = mUdpSessions.begin(); it != mUdpSessions.end();) {
        ++visited;
        UdpSessionPtr session = it->second;
        if (session->closeTime == 0) {
            uint16_t port = CNetTools::GetPort(session->deviceDestination.storage);
            // The idle limit depends on the destination port: DNS and HTTPS get their own limits,
            // and every other port gets the default.
            int64_t limit = port == kDnsPort     ? kUdpDnsIdleNs
                            : port == kHttpsPort ? kUdpHttpsIdleNs
                                                 : kUdpIdleNs;
            if (IdleLongerThan(session->lastActivity, limit, steadyNow)) {
                logSession(session.get(), CLogEvent::kVerbose,
                           "UDP " + session->targetText + " close, " +
                               std::to_string(session->bytesSent) + " sent, " +
                               std::to_string(session->bytesReceived) + " received, lifetime " +
                               TimeStringFormater(static_cast<long>(wallNow - session->startTime)));
                // The reason is recorded on the session before the close step runs, so that step
                // can see it.
                session->closedForIdleness = true;
                closeTrafficSession(session.get(), false);
            }
            ++it;
        } else if (ClosedLongAgo(session->closeTime, wallNow)) {
            mSocketsManager.removeSocketsInfos(session->socketIds);
            // erase returns the next iterator, so the loop must not advance again; the local
            // pointer keeps the session alive, so its socket can still be ended after the entry is
            // gone.
            it = mUdpSessions.erase(it);
            endSessionSocket(session->socket);
        } else {
            ++it;
        }
    }
    // Entries erased in this pass are counted too.
    mActiveUdpSessions = visited;
}

void CTrafficProcessor::expireTcpSessions(time_t wallNow, int64_t steadyNow) {
    uint64_t visited = 0;
    for (auto it = mTcpSessions.begin(); it != mTcpSessions.end();) {
        ++visited;
        TcpSessionPtr session = it->second;
        if (session->closeTime == 0) {
            int64_t last = session->lastActivity;
            // The general idle limit is checked first. After that, a session with a remote socket
            // but no accepted socket uses the uncompleted limit, and a session with no remote
            // socket uses the unconnected limit.
            if (IdleLongerThan(last, kTcpIdleNs, steadyNow)) {
                closeTrafficSession(session.get(), true);
            } else if (!session->acceptedSocket && session->remoteSocket) {
                if (IdleLongerThan(last, kTcpUncompletedIdleNs, steadyNow)) {
                    logSession(session.get(), CLogEvent::kVerbose,
                               session->getAddressId() + " timed out before the completion");
                    closeTrafficSession(session.get(), false);
                }
            } else if (!session->remoteSocket) {
                if (IdleLongerThan(last, kTcpUnconnectedIdleNs, steadyNow)) {
                    logSession(session.get(), CLogEvent::kError,
                               session->getAddressId() + " timed out: could not connect to " +
                                   session->getAddressId());
                    closeTrafficSession(session.get(), false);
                }
            }
            ++it;
        } else if (ClosedLongAgo(session->closeTime, wallNow)) {
            mSocketsManager.removeSocketsInfos(session->socketIds);
            it = mTcpSessions.erase(it);
        } else {
            ++it;
        }
    }
    // Each flow has two entries, one for each direction.
    mActiveTcpSessions = visited / 2;
}

void CTrafficProcessor::expireResolverSessions(time_t wallNow, int64_t steadyNow) {
    // The size is taken before any erasing, so sessions removed in this pass are still counted.
    mInternalResolves = mResolverSessions.size();
    for (auto it = mResolverSessions.begin(); it != mResolverSessions.end();) {
        ResolverSessionPtr session = *it;
        if (ClosedLongAgo(session->closeTime, wallNow)) {
            mSocketsManager.removeSocketsInfos(session->socketIds);
            it = mResolverSessions.erase(it);
            continue;
        }
        // Only an open session past kResolverIdleNs is stamped here. Its wall-clock stamp then
        // lets a later tick erase it through the check above.
        if (session->closeTime == 0 &&
            IdleLongerThan(session->lastActivity, kResolverIdleNs, steadyNow)) {
            // Marked closed without the close step: the sessions waiting on it keep their own
            // limits.
            session->closeTime = time(nullptr);
            endSessionSocket(session->socket);
        }
        ++it;
    }
}
