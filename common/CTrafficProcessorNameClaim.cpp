// Another node under this node's name: the network then carries that node's key for the name
// (the backend stores the last one published, the exit server makes its tunnel for it), and this
// node would be cut off for good, even after the other one has stopped. Only the backend's word
// makes the name taken: a message that seems made for another key may be anyone's, since the
// relay's datagrams carry no proof of who sent them, so it only makes the node ask the backend.
// Once the backend holds another key for the name, the node tells so once, and the relay link
// claims the name back with "set" exchanges now and then, until the exit server speaks with this
// node's key again.

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"

bool CTrafficProcessor::noticeNameTaken(const char* cause) {
    if (mStopping || mNameTaken) return false;
    mNameTaken = true;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        name = mStatusInfo.nodeName;
    }
    CLogEvent(mLog, CLogEvent::kNormal, kNameTag)
        << "Another node uses the name " << name << " (" << cause
        << "): this node claims it back until that node stops";
    return true;
}

bool CTrafficProcessor::noticeExitServerMessage(bool madeForAnotherKey) {
    if (!madeForAnotherKey) {
        // The exit server speaks with our key again: the name is ours.
        if (mNameTaken) {
            mNameTaken = false;
            CLogEvent(mLog, CLogEvent::kNormal, kNameTag)
                << "The exit server takes this node's key again";
        }
        return false;
    }
    // Already claiming: the claim goes on at its own pace.
    if (mStopping || mNameTaken) return false;
    // A node that has not published its key yet cannot have lost it; right after we published a
    // new key, the server may still speak to our old one.
    if (mKeyPublished == Clock::time_point{}) return false;
    if (mRebuilding || Clock::now() - mKeyPublished < EngineTimers::kNameClaimGrace) return false;
    return true;
}

void CTrafficProcessor::noticeOwnKeyAtBackend() {
    // A client learns that from its exit server; a server has none, and the record it fetched
    // back is its word.
    if (!mNameTaken || !isServerNode()) return;
    mNameTaken = false;
    CLogEvent(mLog, CLogEvent::kNormal, kNameTag) << "The backend holds this node's key again";
}
