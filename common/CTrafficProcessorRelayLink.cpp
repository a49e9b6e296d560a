// The relay link: the one UDP socket to the relay, its receive path up to the peers' tunnels,
// the beats and their acknowledgements, the relay answers, re-open, recovery and rebuild, the
// backend exchanges the link starts (config refresh, name check and claim) and the config timer.
// What the node sends to the relay leaves through CTrafficProcessorDelivery.

#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <system_error>
#include <thread>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "LimitedLogLine.h"
#include "NetTools.h"
#include "PerfTimeStorage.h"
#include "RelayProtocolLimits.h"
#include "TaskManagment/TaskProcessorSocketLin.h"
#include "WireguardParser.h"

using TaskProcessor::AddressLength;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;

namespace {

// The second of the first config check, for every engine of the process: relay answers within
// it carry the config id the node's first exchange has just fetched.
std::atomic<time_t> gFirstConfigCheck{0};

}  // namespace

// ---- Opening and closing ------------------------------------------------------------------------

bool CTrafficProcessor::initRelayConnection(std::function<void()> const&& completion) {
    if (!taskProcessor()) return false;
    bool opened = false;
    bool ran = runOnLoop([this, &opened, &completion] {
        opened = initRelayConnectionInternal(std::move(completion));
    });
    return ran && opened;
}

bool CTrafficProcessor::initRelayConnectionInternal(std::function<void()> const&& completion) {
    if (mStopping) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "Prevent relay socket initialization after stop";
        return false;
    }
    CLogEvent(mLog, CLogEvent::kDebug, kRelayTag) << "Initialize relay socket";
    CPerfTimeStorage::GetInstance().AddTimePoint("Initialization relay connection");
    LoopPtr loop = taskProcessor();
    int family = mRelayAddress.sa.sa_family == AF_INET6 ? AF_INET6 : AF_INET;
    SocketPtr socket;
    if (loop) socket = CSocket::Create(loop, family, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket || socket->GetFd() < 0) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Cannot initialize relay socket";
        setStatus(StatusInfo::Error, "Cannot initialize relay socket");
        return false;
    }
    TaskProcessor::sockaddr_union wildcard{};
    wildcard.sa.sa_family = static_cast<sa_family_t>(family);
    if (socket->Bind(&wildcard.sa, static_cast<int>(AddressLength(family))) != 0) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "Relay socket cannot be bound with error " << errno;
        socket->Close();
        return false;
    }
    socket->SetNonBlock();
    // Every peer's traffic shares this one socket, and a burst arrives faster than the loop
    // takes it: roomy kernel buffers hold a burst instead of dropping its tail.
    socket->SetBufferSizes(RelayLimits::kSocketBufferSize);
    mRelayAddressChanged = false;
    mRelaySocket = socket;
    mBeatsSent = 0;
    mRelayReadStarted = false;
    mLastRelayData = Clock::now();
    completion();
    return true;
}

bool CTrafficProcessor::reInitRelayConnection() {
    if (mStopping) return false;
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    // The socket to replace is taken on the loop, in the same turn that replaces it. Taken on
    // the calling thread, another thread's re-open could come in between: the socket that one
    // made would then leave the link without a shutdown, its receive pending (and the socket
    // holding itself open) for good. On the loop, the open below runs at once.
    bool opened = false;
    bool ran = runOnLoop([this, self, &opened] {
        SocketPtr previous = mRelaySocket;
        opened = initRelayConnection([self, previous]() mutable {
            if (previous) {
                previous->Shutdown(SHUT_RDWR);
                previous->CancelIO();
                previous.reset();
            }
            self->startRelaySocketRead();
            self->SendBeatPacketToRelay();
            CLogEvent(self->mLog, CLogEvent::kVerbose, kRelayTag) << "Relay socket recreated";
        });
    });
    opened = ran && opened;
    if (!opened) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Cannot reinitialize relay connection";
    }
    return opened;
}

void CTrafficProcessor::stopRelayConnection() {
    SocketPtr socket;
    socket.swap(mRelaySocket);
    if (socket) {
        socket->Shutdown(SHUT_RDWR);
        socket->CancelIO();
    }
    CLogEvent(mLog, CLogEvent::kVerbose, kRelayTag) << "Relay socket stopped";
}

// ---- Receiving ----------------------------------------------------------------------------------

bool CTrafficProcessor::startRelaySocketRead() {
    if (mStopping) return false;
    if (mRelayReadStarted.exchange(true)) {
        CLogEvent(mLog, CLogEvent::kDebug, kRelayTag) << "Relay socket read already started";
        return false;
    }
    if (!mRelaySocket) return false;
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    SharedPtr::CWeakPtr<CSocket> reading(mRelaySocket);
    mRelaySocket->ReceiveFrom(RelayLimits::kReceiveBufferSize,
                              [weak, reading](const CSocketEvent& event) {
                                  auto engine = weak.lock();
                                  if (!engine) return;
                                  auto socket = reading.lock();
                                  if (!socket || !(engine->mRelaySocket == socket)) return;
                                  engine->mRelayReadStarted.exchange(false);
                                  // Answers to what arrives leave together at the end.
                                  RelayBatch batch(*engine);
                                  PeerPtr none;
                                  if (engine->processVpnXSocketEvent(none, event) && event.size > 0)
                                      engine->drainRelaySocket(socket);
                              });
    return true;
}

bool CTrafficProcessor::startRelaySocketAsyncRead() {
    if (mStopping) return false;
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    return postToLoop([weak] {
        if (auto engine = weak.lock()) engine->startRelaySocketRead();
    });
}

bool CTrafficProcessor::processVpnXSocketEvent(PeerPtr& peer, const CSocketEvent& event) {
    assertInLoopThread(__func__);
    if (mStopping) return false;
    if (mRelayReadErrors > RelayLimits::kMaxReadErrors) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "Too many errors for VPN_X socket - reinit socket";
        mRelayReadErrors = 0;
        startRelayReinitThread();
        return false;
    }
    if (event.isError) {
        LogLimited(mLog, mInputLogLimits.readError, CLogEvent::kError, kRelayTag,
                   [&](CLogEvent& line) { line << "Error event on VPN_X socket " << event.error; });
        mRelayReadErrors += 1;
        startRelaySocketAsyncRead();
        return false;
    }
    // The datagram's buffer stays valid until this returns.
    mRelayReadErrors = 0;
    startRelaySocketRead();
    // A send completion has no business on the read side.
    if (event.kind == CSocketEvent::kSend) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Out event on VPN_X socket ";
        return false;
    }
    return processRelayDatagram(peer, event);
}

bool CTrafficProcessor::processRelayDatagram(PeerPtr& peer, const CSocketEvent& event) {
    // Only the relay may speak on this socket.
    if (!CNetTools::IsEqualAddrPort(event.address, mRelayAddress.storage)) {
        LogLimited(mLog, mInputLogLimits.foreignSender, CLogEvent::kError, kRelayTag,
                   [&](CLogEvent& line) {
                       line << "Data over relay socket from incorrect addrerss - "
                            << CNetTools::IpToStr(event.address) << " "
                            << CNetTools::GetPort(event.address);
                   });
        return false;
    }
    // Anything from the relay shows the link alive, beats acknowledged or not.
    mLastRelayData = Clock::now();
    mUnackedBeats = 0;
    mRelayReadsBefore += 1;
    mRelayReadsAfter += 1;
    if (event.size <= 0) return true;
    auto* data = static_cast<unsigned char*>(event.data);
    auto length = static_cast<unsigned long>(event.size);
    WireguardParser::PacketInfo info;
    if (WireguardParser::ParsePacket(data, length, info) &&
        info.type == WireguardParser::kControlPacketType) {
        bool isServer;
        {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            isServer = mStatusInfo.isServer;
        }
        if (isServer) setReady(2);
        return processBrenxPacket(peer, data, static_cast<long>(length));
    }
    // Everything else is the peers' WireGuard traffic.
    processPeerDatagram(peer, data, length);
    return true;
}

void CTrafficProcessor::processPeerDatagram(PeerPtr& peer, unsigned char* data,
                                            unsigned long length) {
    WireguardParser::PacketInfo info;
    if (!WireguardParser::ParsePacket(data, length, info) ||
        info.type == WireguardParser::kControlPacketType) {
        return;
    }
    // The WireGuard engine wants its reserved bytes back as zero.
    WireguardParser::ResetBrenxId(data);
    PeerPtr record = peer;
    if (!record) {
        auto found = mPeers.find(info.tunnelId);
        if (found != mPeers.end()) record = found->second;
    }
    if (!record || !record->tunnel) {
        LogLimited(mLog, mInputLogLimits.unknownTunnel, CLogEvent::kVerbose, kDeliveryTag,
                   [&](CLogEvent& line) {
                       line << "Wireguard packet with unknown tunnel id " << info.tunnelId;
                   });
        return;
    }
    // The exit server answering at all is what makes a client ready.
    bool isServer;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        isServer = mStatusInfo.isServer;
    }
    if (!isServer && record->server) {
        setReady(1);
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatusInfo.lastExitServerData = Clock::now().time_since_epoch().count();
    }
    record->datagramsReceived += 1;
    record->datagramBytesReceived += length;
    record->lastDatagramReceived = time(nullptr);
    unsigned char* buffer = mBuffers.decrypt.data();
    brenx_wg_result result = decryptFromPeer(record, data, length, buffer);
    if (result.kind != BRENX_WG_ERROR) record->lastDatagramProcessed = time(nullptr);
    // Whether the exit server holds our key: any message taken says it holds ours. One made for
    // another key (mac1 wrong) may say it holds another node's under our name, or may be forged
    // by anyone who can send as the relay: the backend is asked. Other errors (a replay, a
    // session we no longer hold) tell nothing either way.
    if (!isServer && record->server) {
        if (result.kind != BRENX_WG_ERROR) {
            noticeExitServerMessage(false);
        } else if (result.size == BRENX_WG_ERR_INVALID_MAC && noticeExitServerMessage(true)) {
            checkNameIfDue();
        }
    }
    if (result.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV4 ||
        result.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV6) {
        processVpnXSocketData(packetSessionInformation(record), record->name.c_str(), buffer,
                              static_cast<long>(result.size), 24);
        return;
    }
    processWireguardResult(result.kind, record, buffer, result.size);
}

// A busy link has more datagrams waiting than the one the wake-up delivered: they are taken in
// batches of one system call each, while the socket is still the link's and holds more. The
// receive queued meanwhile waits for what comes later.
void CTrafficProcessor::drainRelaySocket(const SocketPtr& socket) {
    for (int round = 0; round < RelayLimits::kMaxDrainRounds; ++round) {
        if (mStopping || !(mRelaySocket == socket)) return;
        int count = mRelayDrain.Take(*socket);
        for (int i = 0; i < count; ++i) {
            if (mStopping || !(mRelaySocket == socket)) return;
            PeerPtr none;
            processRelayDatagram(none, mRelayDrain.Event(static_cast<size_t>(i)));
        }
        if (count < static_cast<int>(mRelayDrain.Slots())) return;
    }
}

void CTrafficProcessor::startRelayReinitThread() {
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    try {
        std::thread([self] {
            std::this_thread::sleep_for(RelayLimits::kReadErrorReopenDelay);
            if (!self->reInitRelayConnection()) {
                CLogEvent(self->mLog, CLogEvent::kError, kRelayTag)
                    << "Cannot reinitialize relay connection";
            }
        }).detach();
    } catch (const std::system_error&) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Cannot reinitialize relay connection";
    }
}

// ---- Relay answers -----------------------------------------------------------------------------

bool CTrafficProcessor::processBrenxPacket(PeerPtr&, unsigned char* data, long length) {
    if (length < static_cast<long>(WireguardParser::kKindOffset + 1)) {
        LogLimited(mLog, mInputLogLimits.shortControl, CLogEvent::kError, kRelayTag,
                   [&](CLogEvent& line) { line << "Too short packet from relay: " << length; });
        return false;
    }
    unsigned kind = data[WireguardParser::kKindOffset];
    uint64_t configId = 0;
    if (kind == WireguardParser::kKindRelayAnswer || kind == WireguardParser::kKindStop) {
        if (length < static_cast<long>(WireguardParser::kAnswerMinLength)) {
            LogLimited(mLog, mInputLogLimits.shortControl, CLogEvent::kError, kRelayTag,
                       [&](CLogEvent& line) {
                           line << "Too short packet from relay: T=" << kind << " L=" << length;
                       });
            return false;
        }
        mLastAckedBeat =
            WireguardParser::DecodeValue(data + WireguardParser::kAnswerAckedBeatOffset);
        configId = WireguardParser::DecodeValue(data + WireguardParser::kAnswerConfigIdOffset);
        uint64_t token =
            WireguardParser::DecodeValue(data + WireguardParser::kAnswerSessionTokenOffset);
        if (mRelaySessionToken != 0 && mRelaySessionToken != token) {
            rebuildTunnels();
            return true;
        }
        if (mRelaySessionToken == 0 && token != 0 && !mRebuilding) mRelaySessionToken = token;
    } else if (mRelaySessionToken != 0) {
        // Another kind of answer while a session is known: the relay no longer has it.
        rebuildTunnels();
        return true;
    }
    checkRelayAcknowledgement();
    checkRelayConfigId(configId);
    return true;
}

void CTrafficProcessor::checkRelayAcknowledgement() {
    // The relay's number may be anything, up to all ones: only the difference to the count of
    // beats sent, which starts at 1 on every socket and cannot wrap, is safe to form.
    if (mBeatsSent <= mLastAckedBeat || mBeatsSent - mLastAckedBeat <= RelayLimits::kAckSlack)
        return;
    CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "No accnowleged from relay: restarting";
    setStatusUnlessStopping(StatusInfo::Initializing, "No accnowlage from relay");
    reInitRelayConnection();
}

void CTrafficProcessor::checkRelayConfigId(uint64_t configId) {
    if (configId <= mRelayConfigId) return;
    time_t now = time(nullptr);
    time_t expected = 0;
    gFirstConfigCheck.compare_exchange_strong(expected, now);
    // While a refresh runs, a rise waits for the first answer after it: refreshes one after
    // another fetch every change, while one started for every rise would pile up against a
    // backend slower than the rises (two nodes under one name move the relay's id every beat).
    if (gFirstConfigCheck.load() == now || mRebuilding || mConfigRefreshRunning) return;
    CLogEvent(mLog, CLogEvent::kVerbose, kRelayTag)
        << "Relay config ID changed " << mRelayConfigId << " -> " << configId;
    mRelayConfigId = configId;
    startConfigRefresh(configId);
}

void CTrafficProcessor::rebuildTunnels() {
    // The relay lost this node's session: everything keyed to it is made anew.
    CLogEvent(mLog, CLogEvent::kNormal, kRelayTag)
        << "The tunnel will be rebuilt after being inactive";
    setStatusUnlessStopping(StatusInfo::Initializing, "");
    mRebuilding = true;
    mRelaySessionToken = 0;
    stopRelayConnection();
    regenerateWireguardKeys();
    setPeersInternal({});
    mLastDbApplied = Clock::now();
    // New keys are published by "set" exchanges until one succeeds; then the link re-opens.
    if (!mayStartAsyncDbRequest()) return;
    makeDbRequestAsync(false, ReinitWhenAddressChanged,
                       [](CTrafficProcessor& engine, DbRequestResult r) {
                           if (engine.mStopping) return false;
                           if (r != kDbRequestDone) return true;
                           engine.runOnLoop([&engine] { engine.mRebuilding = false; });
                           if (!engine.mStopping) engine.reInitRelayConnection();
                           return false;
                       });
}

void CTrafficProcessor::startConfigRefresh(uint64_t configId) {
    if (!mayStartAsyncDbRequest()) return;
    mConfigRefreshRunning = true;
    makeDbRequestAsync(
        true, ReinitWhenAddressChanged, [configId](CTrafficProcessor& engine, DbRequestResult r) {
            engine.runOnLoop([&engine, configId, r] {
                engine.mConfigRefreshRunning = false;
                if (r == kDbRequestDone) {
                    engine.mRelayConfigId = std::max(engine.mRelayConfigId, configId);
                } else {
                    engine.mRelayConfigId = 0;
                }
            });
            return false;
        });
}

// ---- Beats and recovery ------------------------------------------------------------------------

void CTrafficProcessor::SendBeatPacketToRelay() {
    if (mStopping) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Beat packet sent prevented";
        return;
    }
    if (!mRelaySocket) return;
    mBeatsSent += 1;
    uint32_t peerId;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        peerId = mStatusInfo.peerId;
    }
    unsigned char beat[WireguardParser::kNodePacketLength] = {};
    unsigned char* cursor = beat;
    WireguardParser::PutMagic(cursor, peerId, mRelayToken, WireguardParser::kKindBeat);
    WireguardParser::EncodeValue(mBeatsSent, cursor);
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    mRelaySocket->SendTo(beat, sizeof(beat), mRelayAddress,
                         AddressLength(mRelayAddress.sa.sa_family),
                         [self](const CSocketEvent& event) { self->onBeatSent(event); });
}

void CTrafficProcessor::onBeatSent(const CSocketEvent& event) {
    assertInLoopThread(__func__);
    if (event.isError) {
        mWriteErrors += 1;
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "Cannot write data to VPN socket with error " << event.error;
        if (mBeatSendErrors++ > RelayLimits::kMaxBeatSendErrors) {
            CLogEvent(mLog, CLogEvent::kError, kRelayTag)
                << "Too many errors on VPN socket - restarting";
            RecoverRelaySocketError();
        }
        return;
    }
    mBeatSendErrors = 0;
    if (mUnackedBeats++ > RelayLimits::kMaxUnackedBeats) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag)
            << "Too many unacknowledged beats: restarting";
        RecoverRelaySocketError();
    }
}

void CTrafficProcessor::RecoverRelaySocketError() {
    mBeatSendErrors = 0;
    mUnackedBeats = 0;
    mRelayReadErrors = 0;
    mRelayConfigId = 0;
    // A rebuild under way re-opens the link itself.
    if (mRebuilding) return;
    stopRelayConnection();
    setPeersInternal({});
    // The new socket, relay address and peer list come from this exchange.
    if (!mayStartAsyncDbRequest()) return;
    makeDbRequestAsync(true, ReinitAlways, [](CTrafficProcessor& engine, DbRequestResult r) {
        if (r == kDbRequestDone) engine.runOnLoop([&engine] { engine.SendBeatPacketToRelay(); });
        return false;
    });
}

// While another node holds our name (CTrafficProcessorNameClaim), the name is claimed back one
// exchange at a time, and not more often than the claim interval.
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

// Whether another node holds our name is the backend's to say: a "get" exchange fetches the
// record under the name, and its result (CTrafficProcessorBackend) starts the claim when the
// record holds another key. At most one at a time, and not more often than a claim.
void CTrafficProcessor::checkNameIfDue() {
    if (mNameTaken || mNameCheckRunning || mRebuilding || mStopping) return;
    Clock::time_point now = Clock::now();
    if (mLastNameCheck != Clock::time_point{} &&
        now - mLastNameCheck < EngineTimers::kNameClaimInterval)
        return;
    if (!mayStartAsyncDbRequest()) return;
    mLastNameCheck = now;
    mNameCheckRunning = true;
    makeDbRequestAsync(true, ReinitWhenAddressChanged,
                       [](CTrafficProcessor& engine, DbRequestResult) {
                           engine.runOnLoop([&engine] { engine.mNameCheckRunning = false; });
                           return false;
                       });
}

// ---- Timers ------------------------------------------------------------------------------------

void CTrafficProcessor::ProcessConfigTimerEvent() {
    assertInLoopThread(__func__);
    SendBeatPacketToRelay();
    Clock::time_point now = Clock::now();
    auto limit = mRelayDataTimeout;
    long seconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    if (mRelaySocket) {
        if (now - mLastRelayData > limit) {
            mLastRelayData += limit;
            std::string text = "No data from relay during " + std::to_string(seconds) + " seconds";
            CLogEvent(mLog, CLogEvent::kError, kRelayTag) << text;
            setStatusUnlessStopping(StatusInfo::Initializing, text);
        }
        bool isServer;
        int64_t lastExit;
        {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            isServer = mStatusInfo.isServer;
            lastExit = mStatusInfo.lastExitServerData;
        }
        if (!isServer && lastExit != 0 &&
            now.time_since_epoch().count() - lastExit > limit.count()) {
            std::string text = "No data from server during " + std::to_string(seconds) + " seconds";
            {
                std::lock_guard<std::mutex> lock(mStatusMutex);
                mStatusInfo.lastExitServerData += limit.count();
            }
            CLogEvent(mLog, CLogEvent::kError, kRelayTag) << text;
            setStatusUnlessStopping(StatusInfo::Initializing, text);
        }
    }
    // A link silent for long with no exchange under way is recovered through the backend.
    if (now - mLastRelayData > limit && now - mLastDbRequest.load() > limit && !mRebuilding) {
        RecoverRelaySocketError();
    }
    // Another node under our name: the name is claimed back now and then while that lasts.
    claimNameIfDue();
}
