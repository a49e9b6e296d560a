// Another node under this node's name: the network then carries that node's key for the name
// (the backend stores the last one published, the exit server makes its tunnel for it), and this
// node would be cut off for good, even after the other one has stopped. The node tells so once and
// claims its name back with "set" exchanges now and then, until its exit server speaks with its
// key again.

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"

void CTrafficProcessor::noticeNameTaken(const char* cause) {
    if (mStopping || mNameTaken) return;
    mNameTaken = true;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        name = mStatusInfo.nodeName;
    }
    CLogEvent(mLog, CLogEvent::kNormal, kNameTag)
        << "Another node uses the name " << name << " (" << cause
        << "): this node claims it back until that node stops";
    claimNameIfDue();
}

void CTrafficProcessor::noticeExitServerMessage(bool madeForAnotherKey) {
    if (!madeForAnotherKey) {
        // The exit server speaks with our key again: the name is ours.
        if (mNameTaken) {
            mNameTaken = false;
            CLogEvent(mLog, CLogEvent::kNormal, kNameTag)
                << "The exit server takes this node's key again";
        }
        return;
    }
    // A node that has not published its key yet cannot have lost it; right after we published a
    // new key, the server may still speak to our old one.
    if (mKeyPublished == Clock::time_point{}) return;
    if (mRebuilding || Clock::now() - mKeyPublished < EngineTimers::kNameClaimGrace) return;
    noticeNameTaken("the exit server holds another key for it");
}

void CTrafficProcessor::claimNameIfDue() {
    if (!mNameTaken || mNameClaimRunning || mRebuilding || mStopping) return;
    Clock::time_point now = Clock::now();
    if (mLastNameClaim != Clock::time_point{} &&
        now - mLastNameClaim < EngineTimers::kNameClaimInterval)
        return;
    if (!mayStartAsyncDbRequest()) return;
    mLastNameClaim = now;
    mNameClaimRunning = true;
    // A "set" exchange publishes our key (and that we run) under the name again; the new relay
    // socket that follows makes the relay, and through it the network, learn this node anew.
    makeDbRequestAsync(false, ReinitAlways, [](CTrafficProcessor& engine, DbRequestResult r) {
        engine.runOnLoop([&engine, r] {
            engine.mNameClaimRunning = false;
            if (r == kDbRequestDone) engine.SendBeatPacketToRelay();
        });
        return false;
    });
}

void CTrafficProcessor::noticeOwnKeyAtBackend() {
    // A client learns that from its exit server; a server has none, and the record it fetched
    // back is its word.
    if (!mNameTaken || !isServerNode()) return;
    mNameTaken = false;
    CLogEvent(mLog, CLogEvent::kNormal, kNameTag) << "The backend holds this node's key again";
}
