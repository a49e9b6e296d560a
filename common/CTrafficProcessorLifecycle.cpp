// Start of the VPN (checks, the main VPN thread, the hand-over to the event loop, the cleanup
// tick) and its stop (the sequence on the loop and the threads that tell the backend and the
// relay).

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "EngineTimers.h"
#include "PerfTimeStorage.h"
#include "RelayProtocolLimits.h"
#include "TaskManagment/TaskProcessorSocketLin.h"
#include "WireguardParser.h"

using TaskProcessor::AddressLength;
using TaskProcessor::CSocketEvent;
using TaskProcessor::CTaskProcessor;

namespace {

void TimePoint(const char* label) { CPerfTimeStorage::GetInstance().AddTimePoint(label); }

}  // namespace

// Shared by the stop sequence and its threads; when the last of them lets go, the engine lets
// go of the event loop.
class CTrafficProcessor::Reseter2 {
public:
    explicit Reseter2(SharedPtr::CSharedPtr<CTrafficProcessor> engine)
        : mEngine(std::move(engine)) {}
    ~Reseter2() {
        mEngine->resetTaskProcessor();
        CLogEvent(mEngine->mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: cleanup complete";
    }

private:
    SharedPtr::CSharedPtr<CTrafficProcessor> mEngine;
};

bool CTrafficProcessor::startVPN(std::string backendHost, std::string name, bool isServer,
                                 bool isServer2, std::shared_ptr<CVpnWrapper> vpn,
                                 std::string workDir, bool registrationMode) {
    // Each later failure replaces the earlier text.
    std::string error;
    if (backendHost.empty()) error = "Backend hostname is empty";
    if (name.empty()) error = "The name cannot be empty";
    if (name.size() > EngineTimers::kMaxNameLength) error = "The name is too long";
    if (!error.empty()) {
        CLogEvent(mLog, CLogEvent::kError, kControlTag) << error;
        setStatus(StatusInfo::Error, error);
        return false;
    }
    CLogEvent(mLog, CLogEvent::kVerbose, kControlTag)
        << "Connect VPN using " << backendHost.substr(0, backendHost.find('.'));
    installWireguardLog(mLogTransfer);
    setStatusUnlessStopping(StatusInfo::Initializing, "");
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    if (!taskProcessor()) return false;
    runOnLoop([this, &backendHost, &name, isServer] {
        {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            mStatusInfo.backendHost = backendHost;
            mStatusInfo.isServer = isServer;
            mStatusInfo.useExitServer = !isServer;
            mStatusInfo.nodeName = name;
        }
        regenerateWireguardKeys();
    });
    TimePoint("TP Start");
    try {
        std::thread([self, isServer2, vpn, workDir, registrationMode] {
            self->mainVpnThread(isServer2, vpn, workDir, registrationMode);
        }).detach();
    } catch (const std::system_error&) {
        CLogEvent(mLog, CLogEvent::kError, kControlTag) << "Main processing thread creation failed";
        setStatus(StatusInfo::Error, "Main processing thread creation failed");
    }
    return true;
}

bool CTrafficProcessor::mainVpnThread(bool, std::shared_ptr<CVpnWrapper> vpn, std::string workDir,
                                      bool registrationMode) {
    // The first exchange logs the node in; without it nothing else can be known.
    while (!mStopping) {
        if (makeDbRequestSync(false, ReinitNever) == kDbRequestDone) break;
        std::this_thread::sleep_for(EngineTimers::kRetryPause);
    }
    // The loop also ends when a stop comes first; the backend holds the node only once it has
    // answered a data request, which an exchange under way when the stop came may still do.
    // Set before the done flag, so that whoever sees that flag reads the final answer.
    mRegistered = mBackendKnowsPeer.load();
    // Such an exchange registered the node after the stop had found nothing to tell the
    // backend; the stop applies its results on the loop first, so the mark is set by now.
    if (mRegistered && mBackendStopSkipped.exchange(false)) startBackendStopThread(nullptr);
    mInitialRequestDone = true;
    CLogEvent(mLog, CLogEvent::kVerbose, kControlTag) << "Initial backend request done";
    // The front end saves the own record that the exchange filled.
    if (registrationMode) return true;
    TimePoint("Main thread start");
    // Made on the loop: the router and the backend exchanges read it there.
    uint32_t sessionId = std::uniform_int_distribution<uint32_t>(1, 0x7fffffff)(mRandomGenerator);
    runOnLoop([this, &vpn, sessionId] {
        auto session = std::make_shared<vpnSessionInformation>();
        session->type = sessionInformationBase::kTypeVpnLevel;
        session->StampCreation();
        session->device = vpn;
        session->id = sessionId;
        mVpnSession = session;
    });
    startDevice(vpn);
    if (!mStopping) handleVPN(vpn, workDir);
    return true;
}

void CTrafficProcessor::startDevice(const std::shared_ptr<CVpnWrapper>& vpn) {
    std::list<CSubnetTools::SSubnet<in_addr>> routes = makeRouteList();
    std::list<CSubnetTools::SSubnet<in6_addr>> routes6;
    TimePoint("VPN interface initialization begin");
    bool isServer = false;
    CIntegrationOptions options;
    TaskProcessor::sockaddr_union relay{};
    runOnLoop([&] {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        isServer = mStatusInfo.isServer;
        options = mOptions;
        relay = mRelayAddress;
    });
    while (!mStopping) {
        CVpnWrapper::SResult result = vpn->Start(isServer, options.netAddress, options.vpnMask,
                                                 EngineTimers::kVpnPrefixLength, options.ownAddress,
                                                 relay, routes, routes6, mLogTransfer);
        if (!result.Failed()) break;
        std::string text = "Cannot start VPN session: " + result.message;
        CLogEvent(mLog, CLogEvent::kError, kControlTag) << text;
        setStatusUnlessStopping(StatusInfo::Initializing, text);
        std::this_thread::sleep_for(EngineTimers::kRetryPause);
        TimePoint("VPN interface initialization loop");
    }
    TimePoint("VPN interface initialization end");
}

bool CTrafficProcessor::handleVPN(std::shared_ptr<CVpnWrapper>, std::string) {
    runOnLoop([this] {
        zeroStatistics();
        mFirstSessionId = mSessionsManager.lastSessionId();
        mStartTime = time(nullptr);
    });
    // The reader thread holds the engine until the device quits.
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    try {
        std::thread([self] { self->vpnProcessorThread(); }).detach();
    } catch (const std::system_error&) {
        CLogEvent(mLog, CLogEvent::kError, kControlTag) << "VPN reader thread creation failed";
    }
    for (int i = 0; i < RelayLimits::kOpenTriesAtStart; ++i) {
        if (reInitRelayConnection()) break;
    }
    runOnLoop([this] { SendBeatPacketToRelay(); });
    runOnLoop([this] { createTimers(); });
    runOnLoop([this] { ProcessConfigTimerEvent(); });
    return true;
}

void CTrafficProcessor::createTimers() {
    // A stop that ran before this step has closed the timers it could see; timers made after it
    // would tick for good, so none are made then.
    if (mStopping) return;
    LoopPtr loop = taskProcessor();
    if (!loop) return;
    SharedPtr::CWeakPtr<CTrafficProcessor> weak = weak_from_this();
    mCleanupTimer = CTaskProcessor::CTimer::Create(
        EngineTimers::kCleanupTimerMs, EngineTimers::kCleanupTimerMs,
        [weak] {
            if (auto engine = weak.lock()) engine->ProcessCleanupTimerEvent();
        },
        loop);
    mConfigTimer = CTaskProcessor::CTimer::Create(
        EngineTimers::kConfigTimerMs, EngineTimers::kConfigTimerMs,
        [weak] {
            if (auto engine = weak.lock()) engine->ProcessConfigTimerEvent();
        },
        loop);
}

void CTrafficProcessor::ProcessCleanupTimerEvent() {
    assertInLoopThread(__func__);
    cleanupSessions(true);
    // One buffer serves every peer's tick.
    for (auto& [id, record] : mPeers) {
        if (record && record->tunnel) tickPeer(record, mBuffers.encrypt.data());
    }
}

void CTrafficProcessor::stopVPN(unsigned long stopCode, std::string text) {
    setStatus(StatusInfo::Stopping, text);
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    LoopPtr loop = taskProcessor();
    if (!loop) return;
    loop->RunAsyncTask([self, stopCode, text] { self->handleStopVPN(stopCode, text); });
}

bool CTrafficProcessor::handleStopVPN(unsigned long stopCode, std::string text) {
    assertInLoopThread(__func__);
    // Runs once: a second stop would start a second guard, which could let go of the loop
    // while the first stop's notices still need it.
    if (mStopping.exchange(true)) return true;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatusInfo.connectionStatus = StatusInfo::Stopping;
        mStatusInfo.statusText = text;
        mStatusInfo.stopCode = stopCode;
        mStatusInfo.peerInfoRequest.peerData.stopped = true;
    }
    mStartTime = 0;
    auto guard = std::make_shared<Reseter2>(shared_from_this());
    if (mBackendKnowsPeer) {
        startBackendStopThread(guard);
    } else {
        mBackendStopSkipped = true;
        CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: backend notification skipped";
    }
    if (mCleanupTimer) mCleanupTimer->CloseTimer();
    if (mConfigTimer) mConfigTimer->CloseTimer();
    CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: timers stopped";
    closeAllTrafficSessions();
    CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: traffic sessions erased";
    setPeersInternal({});
    CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: peer sessions erased";
    SocketPtr socket;
    socket.swap(mRelaySocket);
    startStopNoticeThread(socket, guard);
    CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: relay close initiated";
    if (mVpnSession) mVpnSession->device.reset();
    CLogEvent(mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: main session cleared";
    return true;
}

void CTrafficProcessor::startStopNoticeThread(SocketPtr socket, std::shared_ptr<Reseter2> guard) {
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    uint64_t token = mRelayToken;
    TaskProcessor::sockaddr_union relay = mRelayAddress;
    uint32_t peerId;
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        peerId = mStatusInfo.peerId;
    }
    auto body = [self, socket, guard, token, relay, peerId] {
        if (socket) {
            auto notice =
                std::make_shared<std::vector<unsigned char>>(WireguardParser::kNodePacketLength, 0);
            unsigned char* cursor = notice->data();
            WireguardParser::PutMagic(cursor, peerId, token, WireguardParser::kKindStop);
            for (int i = 0; i < RelayLimits::kStopNoticeCount; ++i) {
                self->postToLoop([self, socket, notice, relay] {
                    socket->SendTo(
                        notice->data(), notice->size(), relay, AddressLength(relay.sa.sa_family),
                        [self](const CSocketEvent& event) {
                            if (!event.isError) return;
                            self->mWriteErrors += 1;
                            CLogEvent(self->mLog, CLogEvent::kError, kRelayTag)
                                << "Cannot write data to VPN socket with error " << event.error;
                        });
                });
                std::this_thread::sleep_for(RelayLimits::kStopNoticeInterval);
            }
            CLogEvent(self->mLog, CLogEvent::kDebug, kRelayTag)
                << "Stop VPN: relay notification sent";
            socket->CancelIO();  // hands itself to the socket's loop
        }
        CLogEvent(self->mLog, CLogEvent::kDebug, kRelayTag) << "Stop VPN: relay notified";
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        CLogEvent(mLog, CLogEvent::kError, kRelayTag) << "Stop VPN: relay notification failed";
    }
}

void CTrafficProcessor::startBackendStopThread(std::shared_ptr<Reseter2> guard) {
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    try {
        std::thread([self, guard] {
            CLogEvent(self->mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: DB notification";
            for (int i = 0; i < EngineTimers::kStopNotificationTries; ++i) {
                if (self->makeDbRequestSync(false, ReinitNever) == kDbRequestDone) break;
                // Without a guard the loop may be gone: the exchange has been made, but no
                // answer can be applied, so each try would make it again.
                if (!guard && !self->taskProcessor()) break;
                std::this_thread::sleep_for(EngineTimers::kRetryPause);
            }
            CLogEvent(self->mLog, CLogEvent::kDebug, kControlTag) << "Stop VPN: DB updated";
        }).detach();
    } catch (const std::system_error&) {
        CLogEvent(mLog, CLogEvent::kError, kControlTag) << "Stop VPN: DB notification failed";
    }
}
