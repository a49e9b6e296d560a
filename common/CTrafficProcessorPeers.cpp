// The peer table: one WireGuard tunnel per verified and live peer, its ticks, the decryption of
// its datagrams, the own keys and the engine's log hook. Datagrams from the relay come in
// through CTrafficProcessorRelayLink; what the WireGuard engine makes of a call, and everything
// that goes to the relay, leaves through CTrafficProcessorDelivery.

#include <mutex>

#include "CTrafficProcessor.h"
#include "CWireguardCrypto.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "LimitedLogLine.h"
#include "PeerNameScope.h"
#include "WireguardParser.h"

using TaskProcessor::CTaskProcessor;

namespace {

// Where the WireGuard engine's log lines go. Every engine of the process points it at its log
// when it starts; the lock keeps two starting engines from tearing it.
std::mutex gWgLogMutex;
std::weak_ptr<CLogTransfer> wgLogPtr;
// The peer whose tunnel the calling thread is working on (PeerNameScope.h).
thread_local std::string wgLogCurrentPeerName;

bool SameIdentity(const CTrafficProcessor::peerParameters& p,
                  const CTrafficProcessor::peerSessionInformation& r) {
    return r.name == p.name && r.publicKey == p.publicKey && r.server == p.server && r.id == p.id;
}

}  // namespace

PeerNameScope::PeerNameScope(const std::string& name) { wgLogCurrentPeerName = name; }

PeerNameScope::~PeerNameScope() { wgLogCurrentPeerName.clear(); }

const std::string& PeerNameScope::Current() { return wgLogCurrentPeerName; }

extern "C" void WGLog(const char* line) {
    if (line == nullptr || *line == '\0') return;
    std::shared_ptr<CLogTransfer> log;
    {
        std::lock_guard<std::mutex> lock(gWgLogMutex);
        log = wgLogPtr.lock();
    }
    if (!log) return;
    // The engine's lines carry a fixed 28-character prefix and end with a newline.
    std::string text(line);
    if (text.size() > 27) {
        text = text.size() > 28 ? text.substr(28, text.size() - 29) : std::string();
    } else {
        text.pop_back();
    }
    CLogEvent(*log, CLogEvent::kVerbose, kPeerTag) << "WG " << wgLogCurrentPeerName << ": " << text;
}

void CTrafficProcessor::installWireguardLog(const std::shared_ptr<CLogTransfer>& log) {
    {
        std::lock_guard<std::mutex> lock(gWgLogMutex);
        wgLogPtr = log;
    }
    brenx_wg_set_log_hook(WGLog);
}

// ---- The peer table
// -------------------------------------------------------------------------------

bool CTrafficProcessor::setPeers(PeerList peers) {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    return postToLoop([weak, peers = std::move(peers)]() mutable {
        if (auto engine = weak.lock()) engine->setPeersInternal(std::move(peers));
    });
}

bool CTrafficProcessor::setPeersInternal(PeerList peers) {
    assertInLoopThread(__func__);
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatusInfo.peers = peers;
    }
    std::map<unsigned, PeerPtr> toStop = mPeers;
    if (toStop.empty() && peers.empty()) return true;
    // Only a peer whose key is bound to the network's pin hash and that the backend lists as
    // live gets a tunnel.
    bool result = true;
    for (auto& [key, parameters] : peers) {
        if (!parameters.verified || !parameters.live) continue;
        unsigned id = parameters.id;
        toStop.erase(id);
        auto existing = mPeers.find(id);
        if (existing != mPeers.end() && existing->second) {
            if (!updatePeerSession(parameters, existing->second, false)) result = false;
            continue;
        }
        auto record = std::make_shared<peerSessionInformation>();
        record->sessionId = id;
        record->type = sessionInformationBase::kTypeVpnLevel;
        record->StampCreation();
        record->peerId = id;
        if (updatePeerSession(parameters, record, true)) {
            mPeers[id] = record;
        } else {
            result = false;
        }
    }
    for (auto& [id, record] : toStop) {
        if (record) stopPeerInteraction(record);
        mPeers.erase(id);
    }
    return result;
}

bool CTrafficProcessor::updatePeerSession(peerParameters& parameters, PeerPtr& record, bool isNew) {
    // Flags other than the server flag do not renew a tunnel.
    if (record->tunnel && SameIdentity(parameters, *record)) return true;
    if (!isNew) stopPeerInteraction(record);
    static_cast<peerParameters&>(*record) = parameters;
    std::string privateKey;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        privateKey = mStatusInfo.privateKey;
    }
    brenx_wg_tunnel* tunnel =
        brenx_wg_tunnel_new(privateKey.c_str(), record->publicKey.c_str(), nullptr,
                            EngineTimers::kPersistentKeepaliveSeconds, 0);
    if (tunnel == nullptr) return false;
    record->tunnel = std::shared_ptr<brenx_wg_tunnel>(tunnel, brenx_wg_tunnel_free);
    LoopPtr loop = taskProcessor();
    if (!record->tickTimer && loop) {
        SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
        record->tickTimer = CTaskProcessor::CTimer::Create(
            EngineTimers::kPeerTickMs, EngineTimers::kPeerTickMs,
            [weak, record] {
                if (auto engine = weak.lock())
                    engine->tickPeer(record, engine->mBuffers.encrypt.data());
            },
            loop);
    }
    CLogEvent(mLog, CLogEvent::kNormal, kPeerTag) << "Connection with " << record->name;
    return true;
}

void CTrafficProcessor::stopPeerInteraction(PeerPtr& record) {
    std::shared_ptr<CTaskProcessor::CTimer> timer = std::move(record->tickTimer);
    record->tickTimer.reset();
    if (timer) {
        CLogEvent(mLog, CLogEvent::kNormal, kPeerTag) << "Connection closed with " << record->name;
        timer->Disarm();
        timer->CloseTimer();
    }
    closeSessionsOfPeer(record);
}

void CTrafficProcessor::tickPeer(const PeerPtr& record, unsigned char* buffer) {
    assertInLoopThread(__func__);
    if (!record->tunnel) return;
    brenx_wg_result result;
    {
        PeerNameScope scope(record->name);
        result = brenx_wg_tick(record->tunnel.get(), buffer, EngineTimers::kWireguardBufferSize);
    }
    processWireguardResult(result.kind, record, buffer, result.size);
}

// ---- Receive path
// ---------------------------------------------------------------------------------

// The engine's log lines name the peer whose datagram it works on.
brenx_wg_result CTrafficProcessor::decryptFromPeer(const PeerPtr& record, const unsigned char* data,
                                                   unsigned long length, unsigned char* buffer) {
    PeerNameScope scope(record->name);
    return brenx_wg_decrypt(record->tunnel.get(), data, static_cast<uint32_t>(length), buffer,
                            EngineTimers::kWireguardBufferSize);
}

// ---- Own keys
// -------------------------------------------------------------------------------------

void CTrafficProcessor::regenerateWireguardKeys() {
    CWireguardCrypto::Key privateKey = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key publicKey = CWireguardCrypto::GetPublicKey(privateKey);
    std::string privateText = CWireguardCrypto::KeyToBase64(privateKey);
    std::string publicText = CWireguardCrypto::KeyToBase64(publicKey);
    // The private key lives on only as text in the status record.
    volatile unsigned char* wipe = privateKey.bytes;
    for (size_t i = 0; i < sizeof(privateKey.bytes); ++i) wipe[i] = 0;
    std::lock_guard<std::mutex> lock(mStatusMutex);
    mStatusInfo.privateKey = privateText;
    mStatusInfo.publicKey = publicText;
    mStatusInfo.peerInfoRequest.setData(mStatusInfo.nodeName, mStatusInfo.isServer, publicText);
}
