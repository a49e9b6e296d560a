// The status record, its copies for the front end, the statistics text, and the engine's ways
// onto the event loop.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CTrafficProcessor.h"
#include "PerfTimeStorage.h"

using TaskProcessor::CTaskProcessor;

// Writes unconditionally, so it can also set or leave Stopping.
void CTrafficProcessor::setStatus(int status, const std::string& text) {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    mStatusInfo.connectionStatus = status;
    mStatusInfo.statusText = text;
}

// The check and the write share one lock, so a stop cannot land between them. Returns false and
// changes nothing while stopping.
bool CTrafficProcessor::setStatusUnlessStopping(int status, const std::string& text) {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    if (mStatusInfo.connectionStatus == StatusInfo::Stopping) return false;
    mStatusInfo.connectionStatus = status;
    mStatusInfo.statusText = text;
    return true;
}

// Ignored while stopping. Also clears the text and records the sub-state.
void CTrafficProcessor::setReady(int subState) {
    bool firstRun = false;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        if (mStatusInfo.connectionStatus == StatusInfo::Stopping) return;
        mStatusInfo.connectionStatus = StatusInfo::Ready;
        // firstRunLogged is never cleared here, so the timing table is printed at most once per
        // object.
        firstRun = !mStatusInfo.firstRunLogged;
        mStatusInfo.firstRunLogged = true;
        mStatusInfo.statusText.clear();
        mStatusInfo.subState = subState;
    }
    // Printed after the lock is released, so mStatusMutex is not held while logging.
    if (firstRun) {
        CPerfTimeStorage::GetInstance().AddTimePoint("Run first time");
        CPerfTimeStorage::GetInstance().PrintTableToLog(mLog);
    }
}

bool CTrafficProcessor::isServerNode() const {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    return mStatusInfo.isServer;
}

// Returns a copy of the pointer taken under the lock. The caller's copy keeps the loop alive even
// if resetTaskProcessor runs meanwhile.
CTrafficProcessor::LoopPtr CTrafficProcessor::taskProcessor() const {
    std::lock_guard<std::mutex> lock(mTaskProcessorMutex);
    return mTaskProcessor;
}

void CTrafficProcessor::resetTaskProcessor() {
    LoopPtr released;
    {
        std::lock_guard<std::mutex> lock(mTaskProcessorMutex);
        // Only the swap happens under the lock.
        released.swap(mTaskProcessor);
    }
    // The loop may go with this reference: let it go outside the lock.
}

#ifndef NDEBUG
// Passes when there is no loop or when called on the loop thread. Otherwise it prints the caller's
// name and aborts.
void CTrafficProcessor::assertInLoopThread(const char* where) const {
    LoopPtr loop = taskProcessor();
    if (!loop || loop->IsLoopThread()) return;
    fprintf(stderr, "brenx: %s ran outside the engine's event loop thread\n", where);
    abort();
}
#endif

// Runs fn through CSyncWork on the loop. Returns false with no loop or when the work fails.
bool CTrafficProcessor::runOnLoop(std::function<void()>&& fn) {
    LoopPtr loop = taskProcessor();
    if (!loop) return false;
    return !CTaskProcessor::CSyncWork::CreateAndRun(std::move(loop), std::move(fn)).Failed();
}

// Queues fn on the loop and returns once it is queued. Returns false with no loop or when queuing
// fails.
bool CTrafficProcessor::postToLoop(std::function<void()>&& fn) {
    LoopPtr loop = taskProcessor();
    if (!loop) return false;
    return !loop->RunAsyncTask(std::move(fn)).Failed();
}

// Resets every listed counter, mFirstSessionId included. After this, Total connections counts from
// session id 0; for example, a last id of 120 shows 120.
void CTrafficProcessor::zeroStatistics() {
    for (uint64_t* counter :
         {&mTotalPackets,      &mNetOutBytes,       &mSessionsOutBytes,  &mSessionsInBytes,
          &mUdpSocketsCreated, &mTcpSocketsCreated, &mSocketsNeeded,     &mDnsSocketsCreated,
          &mMaxSockets,        &mDynamicSessions,   &mActiveUdpSessions, &mActiveTcpSessions,
          &mInternalResolves,  &mRelayReadsBefore,  &mRelayReadsAfter,   &mWritesBefore,
          &mWriteErrors,       &mWritesAfter,       &mNetInBytes,        &mSessionsClosedWithErrors,
          &mFirstSessionId,    &mResolves,          &mDroppedBySender,   &mStatRequests}) {
        *counter = 0;
    }
}

// copy is captured by reference, so it must be filled before runOnLoop returns. mPeers is read on
// the loop thread. With no loop or failed work, an empty pointer is returned.
std::shared_ptr<CTrafficProcessor::StatusInfo> CTrafficProcessor::getStatusInfoCopy() {
    std::shared_ptr<StatusInfo> copy;
    bool ran = runOnLoop([this, &copy] {
        {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            copy = std::make_shared<StatusInfo>(mStatusInfo);
        }
        // mPeers is copied outside the status lock.
        copy->peerSessions = mPeers;
    });
    if (!ran) return {};
    return copy;
}

CRelayConnector::CPeerInfoRequest CTrafficProcessor::getOwnPeerRecord() const {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    return mStatusInfo.peerInfoRequest;
}

namespace {

// Formats the elapsed time since start as an optional day count plus hh:mm:ss. A zero start gives
// "OFF". For example, 90061 s gives "1d 01:01:01" and 3725 s gives "01:02:05".
std::string WorkingTime(time_t startTime) {
    if (startTime == 0) return "OFF";
    long e = static_cast<long>(time(nullptr) - startTime);
    std::string text;
    // A day prefix appears from 86400 s upward.
    if (e > 86399) text = std::to_string(e / 86400) + "d ";
    char clock[32];
    snprintf(clock, sizeof(clock), "%02ld:%02ld:%02ld", (e / 3600) % 24, (e / 60) % 60, e % 60);
    return text + clock;
}

}  // namespace

std::string CTrafficProcessor::getStat(bool full) {
    using std::to_string;
    auto T = [](uint64_t bytes) { return GetTrafficFormattedString(bytes); };
    // Counted before formatting, so the first request reports 1.
    mStatRequests += 1;
    std::string s;
    // The short form leaves out every line guarded by full.
    if (full) s += "Request number: " + to_string(mStatRequests);
    s += "\nWorking time: " + WorkingTime(mStartTime) + "\n";
    // Sessions created since mFirstSessionId.
    s += "\nConnections:\n    Total:       " +
         to_string(mSessionsManager.lastSessionId() - mFirstSessionId);
    if (full) s += "\n    Dyn: " + to_string(mDynamicSessions);
    s += "\n    Active TCP:  " + to_string(mActiveTcpSessions) +
         "\n    Active UDP:  " + to_string(mActiveUdpSessions) +
         "\n    Resolves:    " + to_string(mResolves);
    if (full) s += "\nTotal packets: " + to_string(mTotalPackets);
    s += "\n\nTraffic:\n    Net Out:       " + T(mNetOutBytes) +
         "\n    Net In:        " + T(mNetInBytes) + "\n    Sessions Out:  " + T(mSessionsOutBytes) +
         "\n    Sessions In:   " + T(mSessionsInBytes);
    if (full) {
        s += "\nSockets created: \n   Need: " + to_string(mSocketsNeeded) +
             "\n   UDP: " + to_string(mUdpSocketsCreated) +
             "\n   TCP: " + to_string(mTcpSocketsCreated) +
             "\n   DNS: " + to_string(mDnsSocketsCreated) + "\n   MAX: " + to_string(mMaxSockets) +
             "\n VPN op count:\n  Read pre: " + to_string(mRelayReadsBefore) +
             "\n  Read post: " + to_string(mRelayReadsAfter) +
             "\n  Write pre: " + to_string(mWritesBefore) +
             "\n  Write post: " + to_string(mWritesAfter) +
             "\n\nNot for release:\nConnections closed with errors: " +
             to_string(mSessionsClosedWithErrors) +
             "\nInternal resolves: " + to_string(mInternalResolves) +
             "\n\nLog gaps: " + to_string(mLog.GetGapCount()) +
             "\nLog loss: " + to_string(mLog.GetLossCount());
    }
    // The text always ends with a newline.
    return s + "\n";
}
