#pragma once

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "CLogTransfer.h"
#include "CRelayConnector.h"
#include "Rule.h"
#include "TaskManagment/SharedPtr.h"
#include "TaskManagment/SockaddrUnion.h"
#include "TaskManagment/SocketEvent.h"
#include "TaskManagment/TaskProcessor.h"
#include "VpnWrapper.h"
#include "brenx_wg.h"

namespace TaskProcessor {
class CSocket;
}

// Tests reach the engine's inner state through this one class (defined by the tests only).
class CTrafficProcessorTestAccess;

// The engine of a node: the control half (start, stop, relay link, peers, backend exchanges) and
// the traffic half (routing between the VPN device and the peers) work on the state held here.
// Its definition is split by concern over CTrafficProcessor*.cpp. Everything not marked
// otherwise runs on the event-loop thread.
class CTrafficProcessor : public SharedPtr::CEnableSharedFromThis<CTrafficProcessor> {
    friend class CTrafficProcessorTestAccess;

public:
    struct this_is_private {
        explicit this_is_private() = default;
    };

    using CVpnWrapper = ::CVpnWrapper;

    // The VPN addressing; every address in network byte order.
    struct CIntegrationOptions {
        in_addr netAddress;
        in_addr ownAddress;
        in6_addr ip6Template;
        in6_addr ownAddress6;
        in_addr internalAddress;
        in6_addr internalAddress6;
        in_addr dnsAddress;
        in_addr vpnNet;
        in6_addr vpnNet6;
        in_addr vpnMask;
        in6_addr vpnMask6;

        CIntegrationOptions();
        void UpdateAddrassesUsingId(unsigned peerId);
        // The VPN addresses a peer with this id owns.
        in_addr AddressOfPeer(unsigned peerId) const;
        in6_addr Address6OfPeer(unsigned peerId) const;
    };

    // One peer as the backend lists it. The four flags and the id lie next to each other.
    struct peerParameters {
        std::string name;
        std::string publicKey;
        bool verified = false;
        bool server = false;
        bool live = false;
        bool stopped = false;
        uint32_t id = 0;
        uint8_t bOs = 0;
    };
    using PeerList = std::map<unsigned, peerParameters>;

    // The common head of every session-like record.
    struct sessionInformationBase {
        uint64_t sessionId = 0;
        int type = 0;
        int64_t lastActivity = 0;  // steady-clock nanoseconds
        int64_t created = 0;       // steady-clock nanoseconds
        time_t startTime = 0;      // wall-clock seconds
        uint64_t connectionId = 0;

        static constexpr int kTypeVpnLevel = 3;
        void StampCreation();
    };

    // The local VPN device.
    struct vpnSessionInformation : sessionInformationBase {
        std::shared_ptr<CVpnWrapper> device;
        uint32_t id = 0;
    };

    // One live peer with its WireGuard tunnel, tick timer and traffic counters.
    struct peerSessionInformation : sessionInformationBase {
        uint32_t peerId = 0;
        std::shared_ptr<brenx_wg_tunnel> tunnel;
        std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> tickTimer;
        std::string name;
        std::string publicKey;
        bool verified = false;
        bool server = false;
        bool live = false;
        bool stopped = false;
        uint32_t id = 0;
        uint8_t bOs = 0;
        uint64_t datagramBytesSent = 0;
        uint64_t datagramBytesReceived = 0;
        uint64_t datagramsSent = 0;
        uint64_t datagramsReceived = 0;
        uint64_t packetBytesIn = 0;
        uint64_t packetBytesOut = 0;
        uint64_t packetsIn = 0;
        uint64_t packetsOut = 0;
        uint64_t packetsOutSinceLastIn = 0;
        time_t lastDatagramReceived = 0;
        time_t lastDatagramProcessed = 0;
        time_t lastDatagramSent = 0;
        time_t lastPacketIn = 0;
        time_t lastPacketOut = 0;

        void CountPacketIn(unsigned long length);
        void CountPacketOut(unsigned long length);
    };

    // No deliverable end: 0 no destination found, 1 handed to the server's NAT, 2 dropped.
    struct packetSessionSpecial {
        int reason = 0;
    };
    using packetSessionInformation =
        std::variant<std::shared_ptr<vpnSessionInformation>,
                     std::shared_ptr<peerSessionInformation>, packetSessionSpecial>;

    // Registry of the traffic sessions; only its id counter exists until the NAT is built.
    class SessionsManager {
    public:
        uint64_t getNewSessionId();
        uint64_t mNextSessionId = 1;
    };

    // The status record that the front end polls; copied for it on the event loop.
    struct StatusInfo {
        enum ConnectionStatus { Stopped = 0, Ready = 1, Stopping = 2, Initializing = 3, Error = 4 };

        CRelayConnector::CPeerInfoRequest peerInfoRequest;
        std::string backendHost;
        std::string nodeName;
        bool isServer = false;
        bool useExitServer = false;
        int64_t lastExitServerData = 0;  // steady-clock ticks; 0 until the first
        std::string privateKey;
        std::string publicKey;
        uint32_t peerId = 0xFFFFFFFF;
        PeerList peers;
        std::map<unsigned, std::shared_ptr<peerSessionInformation>> peerSessions;
        int connectionStatus = Stopped;
        int subState = 0;
        bool firstRunLogged = false;
        uint64_t stopCode = 0;
        std::string statusText;
    };

    // What a successful backend exchange does with the relay socket.
    enum dbRequestReinitRelaySocket {
        ReinitAlways = 1,
        ReinitWhenAddressChanged = 2,
        ReinitNever = 3,
    };
    using DbFollowUp = std::function<bool(CTrafficProcessor&, int)>;  // true: try again

    CTrafficProcessor(const this_is_private&, std::shared_ptr<CLogTransfer> log,
                      SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& processor,
                      const CRelayConnector::CAuthData& auth, const std::string& instanceKey);
    CTrafficProcessor(const CTrafficProcessor&) = delete;
    CTrafficProcessor& operator=(const CTrafficProcessor&) = delete;

    // Settings, status and statistics (any thread).
    bool setSettings(bool fakeDnsAnswers, bool secondFlag, int screenLevel, int fileLevel);
    std::shared_ptr<StatusInfo> getStatusInfoCopy();
    std::string getStat(bool full);
    static std::string TimeStringFormater(long seconds);
    void SetSelfPeerId(unsigned peerId);

    // Start and stop (the front end's threads).
    bool startVPN(std::string backendHost, std::string name, bool isServer, bool isServer2,
                  std::shared_ptr<CVpnWrapper> vpn, std::string workDir, bool registrationMode);
    void stopVPN(unsigned long stopCode, std::string text);
    bool IsStopping() const { return mStopping; }
    bool IsInitialRequestDone() const { return mInitialRequestDone; }

    // Offered to other front ends; nothing in this program calls them.
    bool protectSocket(SharedPtr::CSharedPtr<TaskProcessor::CSocket>&, int) { return true; }
    bool protectSocket(int) { return true; }
    bool protectSocketCallBack(int fd);
    void setProxyParam(const char* type, const char* host, int port, const char* user,
                       const char* password);
    bool setRule(bool, const char* targets, const char* ports);
    std::string checkRule(bool, const char* targets, const char* ports);

    // The IPv4 routes that cover the includes except the excludes (see CTrafficProcessorRoutes).
    static std::list<CSubnetTools::SSubnet<in_addr>> ComputeRoutes(
        const std::list<CSubnetTools::SSubnet<in_addr>>& includes,
        const std::list<CSubnetTools::SSubnet<in_addr>>& excludes);

private:
    using Clock = std::chrono::steady_clock;
    using LoopPtr = SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>;
    using SocketPtr = SharedPtr::CSharedPtr<TaskProcessor::CSocket>;
    using PeerPtr = std::shared_ptr<peerSessionInformation>;
    class Reseter2;

    // Status writers (CTrafficProcessorStatus.cpp); all take the status lock.
    void setStatus(int status, const std::string& text);
    bool setStatusUnlessStopping(int status, const std::string& text);
    void setReady(int subState);
    LoopPtr taskProcessor() const;
    void resetTaskProcessor();
    bool runOnLoop(std::function<void()>&& fn);
    bool postToLoop(std::function<void()>&& fn);
    void zeroStatistics();

    // Lifecycle (CTrafficProcessorLifecycle.cpp).
    bool mainVpnThread(bool isServer2, std::shared_ptr<CVpnWrapper> vpn, std::string workDir,
                       bool registrationMode);
    void startDevice(const std::shared_ptr<CVpnWrapper>& vpn);
    bool handleVPN(std::shared_ptr<CVpnWrapper> vpn, std::string workDir);
    void createTimers();
    bool handleStopVPN(unsigned long stopCode, std::string text);
    void startBackendStopThread(std::shared_ptr<Reseter2> guard);

    // Routes (CTrafficProcessorRoutes.cpp).
    std::list<CSubnetTools::SSubnet<in_addr>> makeRouteList();

    // Relay link (CTrafficProcessorRelayLink.cpp).
    bool initRelayConnection(std::function<void()> const&& completion);
    bool initRelayConnectionInternal(std::function<void()> const&& completion);
    bool reInitRelayConnection();
    void stopRelayConnection();
    bool startRelaySocketRead();
    bool startRelaySocketAsyncRead();
    bool processVpnXSocketEvent(PeerPtr& peer, const TaskProcessor::CSocketEvent& event);
    bool processBrenxPacket(PeerPtr& peer, unsigned char* data, long length);
    void checkRelayAcknowledgement();
    void checkRelayConfigId(uint64_t configId);
    void rebuildTunnels();
    void startConfigRefresh(uint64_t configId);
    bool mayStartAsyncDbRequest();
    void SendBeatPacketToRelay();
    void onBeatSent(const TaskProcessor::CSocketEvent& event);
    void RecoverRelaySocketError();
    void ProcessConfigTimerEvent();
    void ProcessCleanupTimerEvent();
    void startStopNoticeThread(SocketPtr socket, std::shared_ptr<Reseter2> guard);
    void startRelayReinitThread();

    // Peers (CTrafficProcessorPeers.cpp).
    bool setPeers(PeerList peers);
    bool setPeersInternal(PeerList peers);
    bool updatePeerSession(peerParameters& parameters, PeerPtr& record, bool isNew);
    void stopPeerInteraction(PeerPtr& record);
    bool processWireguardResult(int kind, const PeerPtr& record, unsigned char* buffer,
                                unsigned long size);
    void processPeerDatagram(PeerPtr& peer, unsigned char* data, unsigned long length);
    void tickPeer(const PeerPtr& record, unsigned char* buffer);
    void regenerateWireguardKeys();
    static void installWireguardLog(const std::shared_ptr<CLogTransfer>& log);
    void sendToRelay(const PeerPtr& record, const unsigned char* message, unsigned long size);

    // Backend exchanges (CTrafficProcessorBackend.cpp).
    int makeDbRequestSync(bool get, dbRequestReinitRelaySocket reinit);
    void makeDbRequestAsync(bool get, dbRequestReinitRelaySocket reinit, DbFollowUp followUp);
    struct DbOutcome;
    int applyDbResult(DbOutcome& outcome, dbRequestReinitRelaySocket reinit);
    void reportDbFailure(const DbOutcome& outcome);
    PeerList readPeerList(DbOutcome& outcome);
    void applyRelayAddress(const std::string& relayIp, uint16_t relayPort);
    std::function<bool(int)> makeProtectSocketCallback();

    // Router (CTrafficProcessorRouter.cpp) and the exits a server offers (CTrafficProcessorExit).
    void vpnProcessorThread();
    bool processVpnXSocketData(packetSessionInformation&& source, const char* sourceName,
                               unsigned char* packet, long length, unsigned long);
    struct ParsedPacket;
    bool isSourceAllowed(const packetSessionInformation& source, const sockaddr_storage& from);
    enum class Route { Deliver, Dropped, Refused, Outside, Exit };
    Route routeInVpnNetwork(const ParsedPacket& parsed, packetSessionInformation& destination);
    Route routeOutside(packetSessionInformation& source, const char* sourceName,
                       ParsedPacket& parsed, packetSessionInformation& destination, bool& result);
    PeerPtr findExitServer() const;
    bool sendRawPacketToVpnX(packetSessionInformation& destination, unsigned char* packet,
                             unsigned long length);
    bool writeToDevice(const unsigned char* packet, unsigned long length);
    bool encryptForPeer(const PeerPtr& peer, const unsigned char* packet, unsigned long length);
    bool processVpnXTcpData(packetSessionInformation& source, const char* sourceName,
                            const sockaddr_storage& from, const sockaddr_storage& to,
                            unsigned char* packet, long length, const unsigned char* tcpHeader);
    bool processVpnXUdpData(packetSessionInformation& source, const char* sourceName,
                            const sockaddr_storage& from, const sockaddr_storage& to,
                            unsigned char* packet, long length, const unsigned char* udpHeader,
                            const unsigned char* payload, unsigned long payloadLength);
    bool processVpnXIPRawData(packetSessionInformation& source, const sockaddr_storage& from,
                              const sockaddr_storage& to, const unsigned char* packet,
                              unsigned long length, unsigned long payloadLength);

    // Members, in the order of their initial values.
    std::random_device mRandomDevice;
    uint64_t mSeed;
    std::mt19937 mRandomGenerator;
    std::atomic<int64_t> mDbRequestAttempts{0};
    LoopPtr mTaskProcessor;
    mutable std::mutex mTaskProcessorMutex;
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> mCleanupTimer;
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> mConfigTimer;
    TaskProcessor::sockaddr_union mDnsServerAddress{};
    char mPrivateDnsName[128] = {};
    CRule mRule;
    CIntegrationOptions mOptions;
    std::string mInstanceKey;
    std::variant<std::string, in_addr, in6_addr> mProxyHost{in_addr{}};
    uint16_t mProxyPort = 0;
    int mProxyType = 0;
    std::string mProxyUser;
    std::string mProxyPassword;
    bool mDropDnsOverTcp = true;
    bool mFakeDnsAnswers = false;
    bool mDropIpv4DnsRequests = false;
    bool mResolveIpv4Only = false;
    bool mSecondSettingsFlag = false;
    uint64_t mNextConnectionId = 1;
    uint64_t mStatRequests = 0;
    time_t mStartTime = 0;

    uint64_t mTotalPackets = 0;
    uint64_t mNetOutBytes = 0;
    uint64_t mSessionsOutBytes = 0;
    uint64_t mSessionsInBytes = 0;
    uint64_t mUdpSocketsCreated = 0;
    uint64_t mTcpSocketsCreated = 0;
    uint64_t mSocketsNeeded = 0;
    uint64_t mDnsSocketsCreated = 0;
    uint64_t mMaxSockets = 0;
    uint64_t mDynamicSessions = 0;
    uint64_t mActiveUdpSessions = 0;
    uint64_t mActiveTcpSessions = 0;
    uint64_t mInternalResolves = 0;
    uint64_t mRelayReadsBefore = 0;
    uint64_t mRelayReadsAfter = 0;
    uint64_t mWritesBefore = 0;
    uint64_t mWriteErrors = 0;
    uint64_t mWritesAfter = 0;
    uint64_t mNetInBytes = 0;
    uint64_t mSessionsClosedWithErrors = 0;
    uint64_t mFirstSessionId = 0;
    uint64_t mResolves = 0;
    // Packets a routing rule refused: not for this node, or from a peer speaking for an address
    // that is not its own.
    uint64_t mDroppedBySender = 0;
    uint64_t mDroppedForExit = 0;

    SessionsManager mSessionsManager;
    std::shared_ptr<vpnSessionInformation> mVpnSession;
    std::map<unsigned, PeerPtr> mPeers;

    std::atomic<bool> mRelayReadStarted{false};
    SocketPtr mRelaySocket;
    uint64_t mBeatsSent = 0;
    uint64_t mLastAckedBeat = 0;
    uint64_t mRelaySessionToken = 0;
    bool mRebuilding = false;
    uint64_t mRelayReadErrors = 0;
    uint64_t mBeatSendErrors = 0;
    uint64_t mUnackedBeats = 0;
    std::chrono::nanoseconds mRelayDataTimeout;
    Clock::time_point mLastRelayData;
    std::atomic<Clock::time_point> mLastDbRequest;
    Clock::time_point mLastDbApplied;
    std::atomic<uint16_t> mActiveDbRequests{0};
    std::atomic<bool> mBackendKnowsPeer{false};
    TaskProcessor::sockaddr_union mBackendAddress{};
    TaskProcessor::sockaddr_union mRelayAddress{};
    std::atomic<bool> mRelayAddressChanged{false};
    uint64_t mRelayConfigId = 0;
    uint64_t mRelayToken = 0;

    std::atomic<bool> mStopping{false};
    std::atomic<bool> mInitialRequestDone{false};
    CLogTransfer& mLog;
    std::shared_ptr<CLogTransfer> mLogTransfer;

    // Output buffers of the WireGuard engine calls, reused: a decrypted packet may be encrypted
    // again for another peer while it still lies in the receive buffer, so the two differ.
    std::vector<unsigned char> mDecryptBuffer;
    std::vector<unsigned char> mEncryptBuffer;

    StatusInfo mStatusInfo;
    mutable std::mutex mStatusMutex;
};

// A byte count as text with " B", " KB", " MB" or " GB".
std::string GetTrafficFormattedString(unsigned long bytes);

// Handed to the WireGuard engine as its log hook.
extern "C" void WGLog(const char* line);

bool protectSocketCallBackF(void* engine, int fd);
bool protectSocketCallBack(CTrafficProcessor* engine, int fd);
