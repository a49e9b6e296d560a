// Backend exchanges: one login and one data request run off the event loop, and their result
// applied on it: relay address and token, own peer id and addresses, the peer list and the
// status texts of the failures.

#include <string.h>

#include <system_error>
#include <thread>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "NetTools.h"
#include "PerfTimeStorage.h"
#include "RelayProtocolLimits.h"

namespace {

constexpr const char kMappedPrefix[] = "::ffff:";
constexpr size_t kMappedPrefixLength = sizeof(kMappedPrefix) - 1;

}  // namespace

// What one exchange brought back, carried from its thread to the result step on the loop.
struct CTrafficProcessor::DbOutcome {
    std::chrono::steady_clock::time_point started;
    bool get = false;
    CProcessingResultCode result;
    std::string errType;
    CRelayConnector::CPeerInfoRequest request;  // the own record as the exchange left it
    std::string relayIp;
    uint16_t relayPort = 0;
    uint64_t relayToken = 0;
    std::vector<CRelayConnector::CPeerInfoResponce> peers;
    CRelayConnector::CPeerInfoResponce ownPeer;
};

// Runs on a worker thread and blocks in the backend exchange, then hands the outcome to
// applyDbResult on the loop and returns its verdict. It fails early when the slot limit is
// reached, or when the loop cannot take the result step.
CTrafficProcessor::DbRequestResult CTrafficProcessor::makeDbRequestSync(
    bool get, dbRequestReinitRelaySocket reinit) {
    // Reserved before the check, so that racing callers cannot pass it together.
    if (mActiveDbRequests.fetch_add(1) >= EngineTimers::kMaxActiveDbRequests) {
        // Gives back the slot taken above; without this the counter would stay raised and later
        // callers would be refused.
        mActiveDbRequests.fetch_sub(1);
        CLogEvent(mLog, CLogEvent::kError, kBackendTag)
            << "DB request failed: too many active connections";
        return kDbRequestFailed;
    }
    DbOutcome outcome;
    outcome.started = Clock::now();
    outcome.get = get;
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request initialization");
    mLastDbRequest = outcome.started;
    std::string host;
    bool client;
    sockaddr_storage backendAddress;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        host = mStatusInfo.backendHost;
        client = !mStatusInfo.isServer;
        outcome.request = mStatusInfo.peerInfoRequest;
        backendAddress = mBackendAddress.storage;
    }
    // The callback lets the connector ask for its socket to be kept out of the VPN device, so
    // backend traffic does not loop into the tunnel.
    CRelayConnector connector(host, makeProtectSocketCallback());
    void* context = nullptr;
    int vpnSessionId = 0;
    // mVpnSession belongs to the loop, so it is read there. The context stays null unless a device
    // exists, and vpnSessionId stays 0 without a session.
    runOnLoop([this, &context, &vpnSessionId] {
        if (!mVpnSession) return;
        if (mVpnSession->device) context = this;
        vpnSessionId = static_cast<int>(mVpnSession->id);
    });
    // Blocking call on this thread: it fills errType, and its request record and backend address
    // are written back below.
    outcome.result = connector.postPeerParams(context, backendAddress, outcome.request, get,
                                              mInstanceKey, outcome.errType, client, vpnSessionId);
    // Released before the loop step, so the limit counts only exchanges still talking to the
    // backend.
    mActiveDbRequests.fetch_sub(1);
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        // A stop that began meanwhile has marked the record stopped: the mark outlives this
        // exchange, or the final exchange could tell the backend the node still runs.
        bool stopped = mStatusInfo.peerInfoRequest.peerData.stopped;
        mStatusInfo.peerInfoRequest = outcome.request;
        // For example, if stop set the mark while the exchange's copy still says running, the
        // result is still stopped: the mark can only be added here, never cleared.
        mStatusInfo.peerInfoRequest.peerData.stopped |= stopped;
        memcpy(&mBackendAddress.storage, &backendAddress, sizeof(backendAddress));
    }
    outcome.relayIp = connector.mRelayIp;
    outcome.relayPort = connector.mRelayPort;
    outcome.relayToken = connector.mRelayToken;
    outcome.peers = std::move(connector.mPeers);
    outcome.ownPeer = connector.mOwnPeer;
    // A completed data request means the backend has a record for this node.
    if (connector.mDataRequestDone) mBackendKnowsPeer = true;
    DbRequestResult value = kDbRequestFailed;
    // value is read right after, so the step is awaited. runOnLoop reports false when it could not
    // run the step.
    bool ran =
        runOnLoop([this, &outcome, reinit, &value] { value = applyDbResult(outcome, reinit); });
    if (!ran) {
        // While stopping, the loop refusing work is expected, so the line drops to debug.
        CLogEvent(mLog, mStopping ? CLogEvent::kDebug : CLogEvent::kError, kBackendTag)
            << "DB request failed: update task cannot be made";
        return kDbRequestFailed;
    }
    return value;
}

// The order matters: stale results are ignored, failures are reported, a stop leaves the state
// untouched, and only then are the key, peers, relay address, own id and relay connection updated.
CTrafficProcessor::DbRequestResult CTrafficProcessor::applyDbResult(
    DbOutcome& outcome, dbRequestReinitRelaySocket reinit) {
    assertInLoopThread(__func__);
    // A result from before a newer applied one, or from before a rebuild, was made with what
    // is no longer true.
    if (outcome.started < mLastDbApplied) {
        CLogEvent(mLog, CLogEvent::kDebug, kBackendTag)
            << "Backend request failed: the newer request applyed";
        return kDbRequestDone;
    }
    if (outcome.result.Failed()) {
        reportDbFailure(outcome);
        return kDbRequestFailed;
    }
    // A stopping engine takes no new state, yet this is not treated as a failure.
    if (mStopping) return kDbRequestDone;
    mLastDbApplied = outcome.started;
    // Only a non-get exchange sends the key, so only it moves mKeyPublished.
    if (!outcome.get) mKeyPublished = outcome.started;
    if (backendHoldsAnotherKey(outcome)) {
        if (noticeNameTaken("the backend holds another key for it")) claimNameIfDue();
    } else if (outcome.get) {
        noticeOwnKeyAtBackend();
    }
    PeerList peers = readPeerList(outcome);
    applyRelayAddress(outcome.relayIp, outcome.relayPort);
    mRelayToken = outcome.relayToken;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatusInfo.peerId = outcome.ownPeer.peerId;
    }
    mOptions.UpdateAddrassesUsingId(outcome.ownPeer.peerId);
    showServerPresence(peers, outcome.request.networkName);
    setPeers(std::move(peers));
    // ReinitWhenAddressChanged relies on applyRelayAddress having just set mRelayAddressChanged
    // when the relay moved.
    if (reinit == ReinitAlways || (reinit == ReinitWhenAddressChanged && mRelayAddressChanged)) {
        if (!reInitRelayConnection()) return kDbRequestFailed;
    }
    return kDbRequestDone;
}

// Logs the failure and, unless stopping, maps the backend's error type to a status text for the
// user.
void CTrafficProcessor::reportDbFailure(const DbOutcome& outcome) {
    {
        CLogEvent line(mLog, CLogEvent::kError, kBackendTag);
        line << "Could not connect to backend";
        line.Verbose(": ", outcome.result.message);
    }
    if (mStopping) return;
    bool isServer;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        isServer = mStatusInfo.isServer;
    }
    std::string text;
    const std::string& type = outcome.errType;
    // Unknown or empty types fall back to a generic status and are not logged a second time.
    if (type == "srp_failed") {
        text = "Authentication failed. Please make sure that the provided credentials are correct.";
    } else if (type == "no_net") {
        text = "Server not found. Please make sure that the provided credentials are correct.";
    } else if (type == "no_url") {
        text = "URL data not found.";
    } else if (type == "name_reuse") {
        // For example, a server node gets "Server with this name already exists."
        text = std::string(isServer ? "Server" : "Client") + " with this name already exists.";
    }
    if (text.empty()) {
        setStatusUnlessStopping(StatusInfo::Initializing, "Backend request failed");
        return;
    }
    CLogEvent(mLog, CLogEvent::kError, kBackendTag) << text;
    setStatusUnlessStopping(StatusInfo::Initializing, text);
}

// Turns the listed records into a map keyed by peer id; a later record with the same id replaces
// an earlier one.
CTrafficProcessor::PeerList CTrafficProcessor::readPeerList(DbOutcome& outcome) {
    bool isServer;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        isServer = mStatusInfo.isServer;
    }
    std::vector<unsigned char>& pinHash = outcome.request.peerData.pinHash;
    PeerList peers;
    for (CRelayConnector::CPeerInfoResponce& listed : outcome.peers) {
        peerParameters p;
        p.name = listed.peerName;
        p.publicKey = listed.peerData.publicKey;
        // Verification is checked against this node's own pinHash.
        p.verified = listed.verifyData(pinHash);
        p.server = listed.peerData.server;
        p.live = listed.live;
        p.stopped = listed.peerData.stopped;
        p.id = listed.peerId;
        p.bOs = listed.peerData.bOs;
        // A client routes everything through a server: only the network's own may be one.
        if (p.server && p.name != outcome.request.networkName) {
            CLogEvent(mLog, CLogEvent::kError, kBackendTag)
                << "The server with incorrect name is found (" << p.name << ") - skipping";
            p.server = false;
        }
        // On a client, a stopped server sends the status back to Initializing with subState 1,
        // unless a stop of this node is under way.
        if (!isServer && p.server && p.stopped) {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            if (mStatusInfo.connectionStatus != StatusInfo::Stopping) {
                mStatusInfo.connectionStatus = StatusInfo::Initializing;
                mStatusInfo.statusText.clear();
                mStatusInfo.subState = 1;
            }
        }
        peers[p.id] = p;
    }
    return peers;
}

// Logs only when the server's presence changes; mWaitingForServer remembers the last state told.
void CTrafficProcessor::showServerPresence(const PeerList& peers, const std::string& serverName) {
    if (isServerNode()) return;
    // All of the host's traffic goes to the exit server: without it nothing passes, and the
    // user should know what the node waits for.
    bool online = false;
    for (const auto& [id, p] : peers) {
        if (p.server && p.verified && p.live && !p.stopped) online = true;
    }
    // For example, if the server is online and mWaitingForServer is already false, nothing has
    // changed and no line is printed.
    if (online == !mWaitingForServer) return;
    mWaitingForServer = !online;
    CLogEvent line(mLog, CLogEvent::kNormal, kBackendTag);
    if (online) {
        line << "The server " << serverName << " is online";
    } else {
        line << "Waiting for the server " << serverName << " to come online";
    }
}

// True when the own record, or a listed record matched by name or by a non-zero own id, carries a
// non-empty key different from ours. An empty key of ours never conflicts.
bool CTrafficProcessor::backendHoldsAnotherKey(const DbOutcome& outcome) {
    const std::string& ours = outcome.request.peerData.publicKey;
    auto another = [&ours](const CRelayConnector::CPeerInfoResponce& record) {
        return !record.peerData.publicKey.empty() && record.peerData.publicKey != ours;
    };
    if (ours.empty()) return false;
    if (another(outcome.ownPeer)) return true;
    for (const CRelayConnector::CPeerInfoResponce& listed : outcome.peers) {
        bool us = listed.peerName == outcome.request.peerName ||
                  (outcome.ownPeer.peerId != 0 && listed.peerId == outcome.ownPeer.peerId);
        if (us && another(listed)) return true;
    }
    return false;
}

void CTrafficProcessor::applyRelayAddress(const std::string& relayIp, uint16_t relayPort) {
    std::string text = relayIp;
    if (text.compare(0, kMappedPrefixLength, kMappedPrefix) == 0)
        text.erase(0, kMappedPrefixLength);
    // Starts from the current address, so that bytes this step does not write stay equal in the
    // memcmp and do not count as a change.
    TaskProcessor::sockaddr_union address = mRelayAddress;
    // Only IPv6 text contains a colon once the mapped prefix is gone.
    if (text.find(':') != std::string::npos) {
        address.sin6.sin6_family = AF_INET6;
        address.sin6.sin6_port = htons(relayPort);
        CNetTools::StrToIpv6(text, address.sin6.sin6_addr);
    } else {
        address.sin.sin_family = AF_INET;
        address.sin.sin_port = htons(relayPort);
        CNetTools::StrToIpv4(text, address.sin.sin_addr);
    }
    if (memcmp(&address, &mRelayAddress, sizeof(address)) != 0) {
        // Read by applyDbResult to decide on reinitialising the relay connection.
        mRelayAddressChanged.exchange(true);
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mRelayAddress = address;
    }
}

// Refuses a new background exchange once more than kMaxDbRequestAttempts threads are counted.
// Otherwise it stamps the request time.
bool CTrafficProcessor::mayStartAsyncDbRequest() {
    if (mDbRequestAttempts > RelayLimits::kMaxDbRequestAttempts) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "DB request failed: too many connection attempts";
        return false;
    }
    mLastDbRequest = Clock::now();
    return true;
}

// Starts a detached thread that repeats the exchange until the engine stops or followUp returns
// false, pausing kRetryPause between rounds.
void CTrafficProcessor::makeDbRequestAsync(bool get, dbRequestReinitRelaySocket reinit,
                                           DbFollowUp followUp) {
    // The thread holds this shared pointer, so the engine lives as long as the thread runs.
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    // Counted while the thread lives, so that exchanges that never end cannot pile up.
    mDbRequestAttempts += 1;
    try {
        std::thread([self, get, reinit, followUp] {
            while (!self->mStopping) {
                DbRequestResult r = self->makeDbRequestSync(get, reinit);
                if (r == kDbRequestDone) {
                    self->runOnLoop(
                        [&self] { self->mRelayDataTimeout = RelayLimits::kDataTimeoutConfigured; });
                }
                if (!followUp(*self, r)) break;
                std::this_thread::sleep_for(EngineTimers::kRetryPause);
            }
            self->mDbRequestAttempts -= 1;
        }).detach();
    } catch (const std::system_error&) {
        mDbRequestAttempts -= 1;
        CLogEvent(mLog, CLogEvent::kError, kBackendTag) << "DB request failed: thread not started";
        // As a failed exchange, so that its starter may try again.
        followUp(*this, kDbRequestFailed);
    }
}

// Holds only a weak pointer, so a connector that outlives the engine gets false instead of keeping
// the engine alive.
std::function<bool(int)> CTrafficProcessor::makeProtectSocketCallback() {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    return [weak](int fd) {
        auto engine = weak.lock();
        if (!engine) return false;
        bool hasDevice = false;
        // The device is loop-owned, so the exclusion runs there. The result is true only if a
        // device took the socket.
        engine->runOnLoop([&engine, &hasDevice, fd] {
            if (!engine->mVpnSession || !engine->mVpnSession->device) return;
            hasDevice = true;
            engine->mVpnSession->device->ExcludeSocket(fd);
        });
        return hasDevice;
    };
}
