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
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "CLogTransfer.h"
#include "CRelayConnector.h"
#include "DnsExpiryIndex.h"
#include "DnsParser.h"
#include "DnsResolver.h"
#include "EngineBuffers.h"
#include "EngineLogLimits.h"
#include "ExitFlowLimits.h"
#include "ExitSocketIndex.h"
#include "LimitedLogLine.h"
#include "LogRateLimit.h"
#include "NetTools.h"
#include "PcapWriter.h"
#include "Proxy.h"
#include "RelayBatching.h"
#include "RelayProtocolLimits.h"
#include "RouteLookup.h"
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

    // Session records of the device and the peers (CTrafficProcessorRecords.h).
    struct sessionInformationBase;
    struct vpnSessionInformation;
    struct peerSessionInformation;
    // No deliverable end, and why: the reason is one of these values.
    enum SpecialReason { kNoDestination = 0, kToServerNat = 1, kSpecialDropped = 2 };
    struct packetSessionSpecial {
        int reason = kNoDestination;
    };
    using packetSessionInformation =
        std::variant<std::shared_ptr<vpnSessionInformation>,
                     std::shared_ptr<peerSessionInformation>, packetSessionSpecial>;
    // The alternatives of a packetSessionInformation, by index().
    enum PacketSessionIndex { kLocalDevice = 0, kPeer = 1, kSpecial = 2 };

    // ---- Traffic sessions (CTrafficProcessorSessions.cpp) ----

    struct socketInformation;

    // What every NAT and resolver session has, and the three kinds of session
    // (CTrafficProcessorRecords.h).
    struct dynamicSessionInformation;
    struct sessionInformationTcp;
    struct sessionInformationUdp;
    struct sessionInformationDnsResolver;
    using UdpSessionPtr = std::shared_ptr<sessionInformationUdp>;
    using TcpSessionPtr = std::shared_ptr<sessionInformationTcp>;
    using ResolverSessionPtr = std::shared_ptr<sessionInformationDnsResolver>;
    using SessionVariant = std::variant<UdpSessionPtr, TcpSessionPtr, ResolverSessionPtr>;
    // The alternatives of a SessionVariant, by index().
    enum SessionVariantIndex { kUdpSession = 0, kTcpSession = 1, kResolverSession = 2 };

    // Key of the NAT tables and one socket of a session (CTrafficProcessorRecords.h).
    struct natKey;
    using SocketInfoPtr = std::shared_ptr<socketInformation>;

    // Registry of the traffic sessions by id (ids from 100; CTrafficProcessorSessions.cpp).
    class SessionsManager {
    public:
        uint64_t getNewSessionId();
        void add(const SessionVariant& session, uint64_t id) { mSessions[id] = session; }
        size_t size() const { return mSessions.size(); }

        template <class F>
        void walkBySessions(F&& f) {
            for (auto& [id, session] : mSessions) std::visit(f, session);
        }
        // Erases a session for which f returns true.
        template <class F>
        void walkBySessionsAndErase(F&& f) {
            for (auto it = mSessions.begin(); it != mSessions.end();) {
                if (std::visit(f, it->second))
                    it = mSessions.erase(it);
                else
                    ++it;
            }
        }
        bool contains(uint64_t id) const { return mSessions.count(id) != 0; }
        SessionVariant* find(uint64_t id) {
            auto found = mSessions.find(id);
            return found == mSessions.end() ? nullptr : &found->second;
        }
        void clear() { mSessions.clear(); }
        // The last id handed out (0 before the first); ids are not reused when the VPN restarts.
        uint64_t lastSessionId() const { return mNextSessionId - 1; }

    private:
        uint64_t mNextSessionId = 1;
        std::map<uint64_t, SessionVariant> mSessions;
    };

    // Registry of the sockets that belong to sessions (ids from 100). Its lock is the only one of
    // the traffic half: dropping an entry may close a socket, which must not race a reader.
    class SocketsManager {
    public:
        uint64_t getNewSocketId();
        template <class Session>
        SocketInfoPtr getNewSocketInfo(SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket,
                                       std::shared_ptr<Session> session);
        void removeSocketsInfos(std::vector<uint64_t>& ids);
        size_t size();
        void clear();

    private:
        uint64_t mNextSocketId = 1;
        std::mutex mMutex;
        std::map<uint64_t, SocketInfoPtr> mSockets;
    };

    // A host name seen in DNS traffic (CTrafficProcessorRecords.h).
    struct DnsRecord;
    using DnsRecordPtr = std::shared_ptr<DnsRecord>;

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

    // Construction (CTrafficProcessor.cpp); the front end makes the engine through its facade.
    CTrafficProcessor(const this_is_private&, std::shared_ptr<CLogTransfer> log,
                      SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& processor,
                      const CRelayConnector::CAuthData& auth, const std::string& instanceKey);
    CTrafficProcessor(const CTrafficProcessor&) = delete;
    CTrafficProcessor& operator=(const CTrafficProcessor&) = delete;

    // Settings (CTrafficProcessor.cpp), status and statistics (CTrafficProcessorStatus.cpp);
    // any thread.
    bool setSettings(bool fakeDnsAnswers, bool secondFlag, int screenLevel, int fileLevel);
    std::shared_ptr<StatusInfo> getStatusInfoCopy();
    std::string getStat(bool full);
    static std::string TimeStringFormater(long seconds);
    void SetSelfPeerId(unsigned peerId);

    // Start and stop (CTrafficProcessorLifecycle.cpp; the own record:
    // CTrafficProcessorStatus.cpp), from the front end's threads.
    bool startVPN(std::string backendHost, std::string name, bool isServer, bool isServer2,
                  std::shared_ptr<CVpnWrapper> vpn, std::string workDir, bool registrationMode);
    void stopVPN(unsigned long stopCode, std::string text);
    bool IsStopping() const { return mStopping; }
    bool IsInitialRequestDone() const { return mInitialRequestDone; }
    // Once IsInitialRequestDone: whether the backend answered the first exchange's data request
    // (false when a stop ended the first exchanges before that). Only then does the own record
    // hold a login worth keeping.
    bool IsRegistered() const { return mRegistered; }
    // The own peer record as the last exchange left it; read under the status lock, so it is
    // there also after a stop has let go of the event loop.
    CRelayConnector::CPeerInfoRequest getOwnPeerRecord() const;

    // Offered to other front ends; nothing in this program calls them (CTrafficProcessor.cpp;
    // the rules: CTrafficProcessorRules.cpp).
    bool protectSocket(SharedPtr::CSharedPtr<TaskProcessor::CSocket>&, int) { return true; }
    bool protectSocket(int) { return true; }
    bool protectSocketCallBack(int fd);
    void setProxyParam(const char* type, const char* host, int port, const char* user,
                       const char* password);
    bool setRule(bool, const char* targets, const char* ports);
    std::string checkRule(bool, const char* targets, const char* ports);
    // The raw one's complement sum for a caller that builds its own checksums: initial plus the
    // 16-bit words of data in memory order, folded and not complemented, in memory order too (it
    // stores into a checksum field as it is once complemented); initial unchanged for no data.
    static unsigned short checkSumm(unsigned short initial, const unsigned char* data,
                                    unsigned long length);

    // The DNS server that queries to the VPN DNS address go to, and the engine's own resolver
    // asks (CTrafficProcessorDnsInterception.cpp). Called before traffic flows.
    bool setDnsServer(const char* server, const char* privateName);

    // Capture files (CTrafficProcessorCapture.cpp): every packet the engine takes in or delivers,
    // and its resolver's answers, go to directory/VPN.0.pcap until the capture stops. Any thread;
    // the work runs on the event loop. False, with the reason in error, when the file cannot be
    // opened or the loop is gone.
    bool startCapture(const std::string& directory, std::string& error);
    void stopCapture();

    // Outbound proxy (CTrafficProcessorProxy.cpp): nothing in this program configures one.
    enum ProxyType : int { kProxyNone = 0, kProxySocks = 1, kProxyHttps = 2 };
    static std::unique_ptr<CProxy> CreateProxy(TaskProcessor::sockaddr_union, bool);
    static std::unique_ptr<CProxy> CreateProxy(const std::string&, unsigned short);
    std::string GetProxyNameForLog(bool withPort);
    // A new TCP flow goes via the proxy when one is set: the session is marked and named so.
    void markViaProxy(sessionInformationTcp& session) const;
    // Starts the resolution of a proxy given by host name, unless its record has an IPv4
    // address already; false after the error line when it cannot be started.
    bool resolveProxyHost(sessionInformationTcp* session);

    // The IPv4 routes that cover the includes except the excludes (CTrafficProcessorRoutes.cpp).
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
    bool isServerNode() const;
    LoopPtr taskProcessor() const;
    void resetTaskProcessor();
    bool runOnLoop(std::function<void()>&& fn);
    // The engine's tables have no lock: what the loop's completions, timers and works call
    // must run on its thread. A debug build stops at once, naming the caller, when one does
    // not; a release build does not look.
#ifdef NDEBUG
    void assertInLoopThread(const char*) const {}
#else
    void assertInLoopThread(const char* where) const;
#endif
    bool postToLoop(std::function<void()>&& fn);
    void zeroStatistics();

    // Lifecycle (CTrafficProcessorLifecycle.cpp).
    bool mainVpnThread(bool isServer2, std::shared_ptr<CVpnWrapper> vpn, std::string workDir,
                       bool registrationMode);
    void startDevice(const std::shared_ptr<CVpnWrapper>& vpn);
    bool handleVPN(std::shared_ptr<CVpnWrapper> vpn, std::string workDir);
    void createTimers();
    void ProcessCleanupTimerEvent();
    bool handleStopVPN(unsigned long stopCode, std::string text);
    void startBackendStopThread(std::shared_ptr<Reseter2> guard);
    void startStopNoticeThread(SocketPtr socket, std::shared_ptr<Reseter2> guard);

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
    bool processRelayDatagram(PeerPtr& peer, const TaskProcessor::CSocketEvent& event);
    void processPeerDatagram(PeerPtr& peer, unsigned char* data, unsigned long length);
    void drainRelaySocket(const SocketPtr& socket);
    bool processBrenxPacket(PeerPtr& peer, unsigned char* data, long length);
    void checkRelayAcknowledgement();
    void checkRelayConfigId(uint64_t configId);
    void rebuildTunnels();
    void startConfigRefresh(uint64_t configId);
    void SendBeatPacketToRelay();
    void onBeatSent(const TaskProcessor::CSocketEvent& event);
    void RecoverRelaySocketError();
    void claimNameIfDue();
    void checkNameIfDue();
    void ProcessConfigTimerEvent();
    void startRelayReinitThread();

    // Peers (CTrafficProcessorPeers.cpp).
    bool setPeers(PeerList peers);
    bool setPeersInternal(PeerList peers);
    bool updatePeerSession(peerParameters& parameters, PeerPtr& record, bool isNew);
    void stopPeerInteraction(PeerPtr& record);
    brenx_wg_result decryptFromPeer(const PeerPtr& record, const unsigned char* data,
                                    unsigned long length, unsigned char* buffer);
    void tickPeer(const PeerPtr& record, unsigned char* buffer);
    void regenerateWireguardKeys();
    static void installWireguardLog(const std::shared_ptr<CLogTransfer>& log);

    // Backend exchanges (CTrafficProcessorBackend.cpp). A synchronous exchange either failed or
    // was done and its answer applied.
    enum DbRequestResult { kDbRequestFailed = 0, kDbRequestDone = 1 };
    using DbFollowUp = std::function<bool(CTrafficProcessor&, DbRequestResult)>;  // true: try again
    DbRequestResult makeDbRequestSync(bool get, dbRequestReinitRelaySocket reinit);
    bool mayStartAsyncDbRequest();
    void makeDbRequestAsync(bool get, dbRequestReinitRelaySocket reinit, DbFollowUp followUp);
    struct DbOutcome;
    DbRequestResult applyDbResult(DbOutcome& outcome, dbRequestReinitRelaySocket reinit);
    void reportDbFailure(const DbOutcome& outcome);
    PeerList readPeerList(DbOutcome& outcome);
    // What the user reads at the default level about the exit server.
    void showServerPresence(const PeerList& peers, const std::string& serverName);
    bool backendHoldsAnotherKey(const DbOutcome& outcome);
    void applyRelayAddress(const std::string& relayIp, uint16_t relayPort);
    std::function<bool(int)> makeProtectSocketCallback();

    // Another node under this node's name, found in the backend's answer: told once, and the
    // name claimed back (claimNameIfDue) until the exit server takes our key again
    // (CTrafficProcessorNameClaim.cpp). True when the name was newly found taken: the caller then
    // starts the claim at once. noticeExitServerMessage is true when a message of the exit
    // server seemed made for another key: the caller then asks the backend (checkNameIfDue).
    bool noticeNameTaken(const char* cause);
    void noticeOwnKeyAtBackend();
    bool noticeExitServerMessage(bool madeForAnotherKey);

    // Router (CTrafficProcessorRouter.cpp) and the exits a server offers
    // (CTrafficProcessorExit.cpp).
    void vpnProcessorThread();
    void processDevicePackets(CVpnWrapper::SPacket* packets, unsigned long count);
    bool processVpnXSocketData(packetSessionInformation&& source, const char* sourceName,
                               unsigned char* packet, long length, unsigned long);
    struct ParsedPacket;
    bool isSourceAllowed(const packetSessionInformation& source, const sockaddr_storage& from);
    enum class Route { Deliver, Dropped, Refused, Outside, Exit };
    Route routeInVpnNetwork(const ParsedPacket& parsed, packetSessionInformation& destination);
    Route routeOutside(packetSessionInformation& source, const char* sourceName,
                       ParsedPacket& parsed, packetSessionInformation& destination, bool& result);
    // True when a packet from the device is one of the exit's own sockets' (both its ends are
    // that socket's), which the host's routing sent into the device: dropped, and the flow of
    // that socket refused.
    bool refuseOwnExitPacket(const ParsedPacket& parsed);
    // True when the exit refuses the flow because it is addressed into the server host itself.
    bool refuseExitToServerHost(packetSessionInformation& source, const char* sourceName,
                                const sockaddr_storage& from, const sockaddr_storage& to,
                                unsigned char protocol, const unsigned char* transportHeader,
                                unsigned long payloadLength);
    // True when the exit refuses the flow because it is addressed into the VPN network, where
    // the host's routes would bring the exit's own socket back through the device.
    bool refuseExitIntoVpnNetwork(packetSessionInformation& source, const char* sourceName,
                                  const sockaddr_storage& from, const sockaddr_storage& to,
                                  unsigned char protocol, const unsigned char* transportHeader,
                                  unsigned long payloadLength);
    // True when the exit refuses a new flow because the host's routes would deliver its
    // destination to the host itself, or nowhere (a reset answers a TCP flow's SYN).
    bool refuseExitByHostRoute(packetSessionInformation& source, const char* sourceName,
                               const sockaddr_storage& from, const sockaddr_storage& to,
                               unsigned char protocol, const unsigned char* transportHeader,
                               unsigned long payloadLength);
    // Why the exit does not carry a flow of `protocol` to `remote` (empty: it does), from the
    // host's routes; with the line that says so, naming the destination the device addressed.
    std::string exitRouteRefusal(const sockaddr_storage& remote, unsigned char protocol);
    void logExitRouteRefusal(bool tcp, const sockaddr_storage& to, const char* sourceName,
                             const std::string& reason);
    // The same line for a flow whose packets the host's routing sent into the device.
    void logExitIntoDevice(bool tcp, const sockaddr_storage& to, const char* sourceName);
    // Takes a new flow's share of the exit's descriptors for its client; false (with a line at
    // most once a second) when the client or the exit as a whole is at its limit.
    bool admitExitFlow(const packetSessionInformation& source, const char* sourceName,
                       unsigned char protocol, const sockaddr_storage& to,
                       CExitFlowLimits::Ticket& ticket);
    void sendTcpRefusal(packetSessionInformation& source, const sockaddr_storage& from,
                        const sockaddr_storage& to, const unsigned char* syn,
                        unsigned long payloadLength);
    bool processVpnXIPRawData(packetSessionInformation& source, TaskProcessor::sockaddr_union& src,
                              TaskProcessor::sockaddr_union& dst, const unsigned char* packet,
                              unsigned long length, unsigned long payloadLength);
    PeerPtr findExitServer() const;
    void logNoSessionFor(const sockaddr_storage& to);

    // Delivery (CTrafficProcessorDelivery.cpp): calls only downward, into the WireGuard engine,
    // the relay output and the device.
    // Where a packet addressed to this address would be delivered inside the VPN network.
    bool routeToVpnAddress(const TaskProcessor::sockaddr_union& address,
                           packetSessionInformation& destination);
    // The same for an IPv4 address: the device or a peer (Deliver), nowhere (Dropped), or an
    // address that no node of the VPN network holds (Outside).
    Route routeInVpnNetwork4(const in_addr& to, packetSessionInformation& destination);
    bool sendRawPacketToVpnX(packetSessionInformation& destination, unsigned char* packet,
                             unsigned long length);
    bool writeToDevice(const unsigned char* packet, unsigned long length);
    bool sendDataToVpnX(packetSessionInformation& destination, TaskProcessor::sockaddr_union& to,
                        TaskProcessor::sockaddr_union& from, unsigned char protocol,
                        const unsigned char* payload, unsigned long length);
    // Re-addresses a whole packet in place (addresses, ports, checksums) and delivers it; false
    // when the two addresses differ in family or the packet cannot be rewritten.
    bool sendDataPacketToVpnX(packetSessionInformation& destination,
                              TaskProcessor::sockaddr_union& to,
                              TaskProcessor::sockaddr_union& from, unsigned char protocol,
                              unsigned char* packet, unsigned long length);

    // What the WireGuard engine made of a call: a message for the relay, a packet for the device.
    bool processWireguardResult(int kind, const PeerPtr& record, unsigned char* buffer,
                                unsigned long size);
    bool encryptForPeer(const PeerPtr& peer, const unsigned char* packet, unsigned long length);
    // Relay output. While a RelayBatch lives, datagrams for the relay wait in mRelayOutput and
    // leave together, in order, when it ends.
    class RelayBatch {
    public:
        explicit RelayBatch(CTrafficProcessor& engine) : mEngine(engine) {
            engine.mRelayOutput.Open();
        }
        ~RelayBatch() {
            if (mEngine.mRelayOutput.Close()) mEngine.flushRelayOutput();
        }
        RelayBatch(const RelayBatch&) = delete;
        RelayBatch& operator=(const RelayBatch&) = delete;

    private:
        CTrafficProcessor& mEngine;
    };
    void sendToRelay(const PeerPtr& record, const unsigned char* message, unsigned long size);
    void flushRelayOutput();
    void countRelaySend(const PeerPtr& record, unsigned long size, int error);

    // Traffic sessions and their socket registry (CTrafficProcessorSessions.cpp).
    uint64_t getNewConnectionId();
    // Closing a session: the step every kind shares, then each kind's own. A resolver's close
    // ends the flows that wait for it.
    void closeTrafficSessionCommon(dynamicSessionInformation* session, bool withError);
    bool closeTrafficSession(sessionInformationTcp* session, bool withError);
    bool closeTrafficSession(sessionInformationUdp* session, bool withError);
    bool closeTrafficSession(sessionInformationDnsResolver* session, bool withError);
    // A flow whose remote side cannot be connected after its name was resolved.
    template <class Session>
    void closeFlowNotConnected(Session* session);
    // Ends a session's socket for good: both directions shut, pending requests dropped, closed.
    static void endSessionSocket(const SocketPtr& socket);
    void clearSocketsForSessionOnSessionRemove(dynamicSessionInformation* session);
    // Lookups of a registry entry by descriptor and addresses, kept for callers to come: the
    // registry is keyed by socket id only, so both find nothing.
    SocketInfoPtr retriveSocketInfo_preQ(int descriptor, const TaskProcessor::sockaddr_union& local,
                                         const TaskProcessor::sockaddr_union& remote,
                                         const char* purpose);
    SocketInfoPtr retriveSocketInfo_preQ_int(int descriptor,
                                             const TaskProcessor::sockaddr_union& local,
                                             const TaskProcessor::sockaddr_union& remote,
                                             const char* purpose);
    static int64_t getSessionTime1(sessionInformationBase* session);
    void closeSessionsOfPeer(const PeerPtr& peer);
    void closeAllTrafficSessions();
    // A session for a device's new flow, numbered and entered in the session registry; the
    // NAT that makes it fills in the rest.
    template <class Session>
    std::shared_ptr<Session> makeNatSession(packetSessionInformation& source,
                                            const char* sourceName,
                                            const TaskProcessor::sockaddr_union& deviceDestination,
                                            uint64_t connectionId);
    template <class Session>
    void registerSessionSocket(const std::shared_ptr<Session>& session, const SocketPtr& socket,
                               bool keepInSockets, SocketInfoPtr* info = nullptr);
    // Enters a connected exit socket of a flow in the exit's socket index under both its ends,
    // the local one as the kernel gave it; the flow's close takes it out.
    void indexExitSocket(dynamicSessionInformation& session, const SocketPtr& socket,
                         unsigned char protocol, const sockaddr_storage& remote);
    static int64_t SteadyNow();
    // A line about a session under its own tag, with its dump at debug level.
    void logSession(dynamicSessionInformation* session, int level, const std::string& text);
    // The same for a kind of line that a device can cause once per flow: under its limiter.
    void logSessionLimited(dynamicSessionInformation* session, CLogRateLimit& limit, int level,
                           const std::string& text);

    // TCP NAT (CTrafficProcessorTcpNat.cpp).
    bool processVpnXTcpData(packetSessionInformation& source, const char* sourceName,
                            TaskProcessor::sockaddr_union& src, TaskProcessor::sockaddr_union& dst,
                            unsigned char* packet, unsigned long length,
                            const unsigned char* tcpHeader);
    bool opensAgain(TcpSessionPtr session, const TaskProcessor::sockaddr_union& src,
                    unsigned char flags);
    bool forwardKnownTcpFlow(const TcpSessionPtr& session, const natKey& key, unsigned char* packet,
                             long length);
    bool processNewTcpFlow(packetSessionInformation& source, const char* sourceName,
                           const TaskProcessor::sockaddr_union& src,
                           const TaskProcessor::sockaddr_union& dst, unsigned char* packet,
                           long length);
    bool chooseTcpConnectAddress(const TaskProcessor::sockaddr_union& dst,
                                 TaskProcessor::sockaddr_union& connect, DnsRecordPtr& record,
                                 bool& waitForResolve);
    SocketPtr openTcpListeningSocket(int family, const std::string& target,
                                     TaskProcessor::sockaddr_union& listening);
    bool processStreamSocketRemoteConnection(TcpSessionPtr& session, sockaddr_storage& remote,
                                             std::string& text);
    void startTcpAccept(const TcpSessionPtr& session, const SocketInfoPtr& listening);
    // The held SYN goes on to the host once the remote side is connected; a flow that cannot be
    // connected answers it with a reset, as the destination would have, and closes.
    void releaseHeldSyn(sessionInformationTcp& session);
    void resetHeldSyn(sessionInformationTcp& session);
    void failTcpFlow(sessionInformationTcp& session);
    bool holdWhileConnecting(const TcpSessionPtr& session, unsigned char flags);
    // The accept and connect completions of a flow's sockets, as the dispatcher hands them on.
    bool processTcpSocketEvent(const TcpSessionPtr& session, SocketInfoPtr& info,
                               const TaskProcessor::CSocketEvent& event);
    void processStreamSocketForwarding(SharedPtr::CSharedPtr<CTrafficProcessor> engine,
                                       SocketInfoPtr info, SocketPtr from, SocketPtr to,
                                       std::shared_ptr<void> guard, bool deviceToRemote);
    void onForwardingReceived(const SocketInfoPtr& info, const SocketPtr& from, const SocketPtr& to,
                              const std::shared_ptr<void>& guard, bool deviceToRemote,
                              const TaskProcessor::CSocketEvent& event);

    // Session expiry (CTrafficProcessorExpiry.cpp).
    void cleanupSessions(bool full);
    void expireUdpSessions(time_t wallNow, int64_t steadyNow);
    void expireTcpSessions(time_t wallNow, int64_t steadyNow);
    void expireResolverSessions(time_t wallNow, int64_t steadyNow);

    // DNS cache and fake addresses (CTrafficProcessorDnsCache.cpp).
    DnsRecordPtr GetDnsPtrForName(const std::string& name, bool create);
    DnsRecordPtr CreateDnsRecNoLock(const std::string& name, in_addr fakeIp4, in6_addr fakeIp6,
                                    unsigned ttl);
    void RegisterDnsRecByRealIps(DnsRecordPtr record);
    DnsRecordPtr GetDnsRecFromIP(in_addr address);
    DnsRecordPtr GetDnsRecFromIP(in6_addr address);
    DnsRecordPtr GetDnsRecFromIP(const sockaddr_storage& address);
    DnsRecordPtr GetDnsRecFromIP(const TaskProcessor::sockaddr_union& address);
    in_addr GetFakeIPNoLock();
    in_addr GetIP4ForName(const std::string& name, bool create);
    in6_addr GetIP6ForName(const std::string& name, bool create);
    bool SetTtlForRec(DnsRecordPtr record, unsigned ttl);
    bool CleanupDNSCasheNoLock(bool force);
    template <class Map>
    void CleanupDNSCasheFor(Map& map);
    // Every change of a cached record's expiry goes through here, to keep the index in order.
    void SetDnsRecExpiryNoLock(const DnsRecordPtr& record, time_t expiry);
    void EraseDnsRecNoLock(DnsRecordPtr record);
    void SweepExpiredDnsRecsNoLock(time_t now);

    // UDP NAT (CTrafficProcessorUdpNat.cpp).
    bool processVpnXUdpData(packetSessionInformation& source, const char* sourceName,
                            TaskProcessor::sockaddr_union& src, TaskProcessor::sockaddr_union& dst,
                            uint8_t* packet, size_t packetLength, uint8_t* udpHeader,
                            uint8_t* payload, size_t payloadLength);
    enum class UdpRemote { Direct, Resolve, Refused };
    UdpRemote chooseUdpRemote(const TaskProcessor::sockaddr_union& dst, bool known,
                              const DnsRecordPtr& record, TaskProcessor::sockaddr_union& remote);
    bool openUdpFlow(packetSessionInformation& source, const char* sourceName,
                     const TaskProcessor::sockaddr_union& src,
                     const TaskProcessor::sockaddr_union& dst, TaskProcessor::sockaddr_union remote,
                     const DnsRecordPtr& record, bool resolve, const unsigned char* payload,
                     unsigned long payloadLength);
    bool opensUdpAgain(UdpSessionPtr session);
    bool processUdpSocketRemoteConnect(UdpSessionPtr& session, sockaddr_storage& remote);
    void failUdpSocket(UdpSessionPtr& session, const std::string& what, int error);
    void startUdpReceive(const UdpSessionPtr& session, const SocketInfoPtr& entry);
    bool sendDataToUdpSessionSocket(const UdpSessionPtr& session, const uint8_t* data,
                                    size_t length);
    bool processUdpSessionSocketEvent(UdpSessionPtr& session,
                                      const TaskProcessor::CSocketEvent& event);
    // A DNS flow's questions are kept until answered; an answer teaches only one of them.
    void noteDnsQuestion(const UdpSessionPtr& session, const uint8_t* data, size_t length);
    bool takeDnsQuestion(const UdpSessionPtr& session, const DnsParser::DnsRequestData& response);
    void learnFromDnsAnswer(UdpSessionPtr& session, const uint8_t* data, size_t length);
    void logDnsAnswers(UdpSessionPtr& session, const std::string& what,
                       const std::vector<DnsParser::DnsAnswerData>& answers);

    // DNS interception (CTrafficProcessorDnsInterception.cpp). What becomes of a query, one of
    // these values: it goes on to the DNS server, it was answered in place, or it is dropped.
    enum DnsVerdict { kDnsPass = 0, kDnsAnswered = 1, kDnsDrop = 2 };
    int processVpnUdpAsDnsInternal(TaskProcessor::sockaddr_union& source,
                                   TaskProcessor::sockaddr_union& destination, int tag,
                                   uint8_t* message, size_t& length, size_t capacity);
    int processVpnUdpAsDns(TaskProcessor::sockaddr_union& source,
                           TaskProcessor::sockaddr_union& destination,
                           TaskProcessor::sockaddr_union& target, int tag, uint8_t* message,
                           size_t& length, size_t capacity);
    bool redirectToDnsServer(const TaskProcessor::sockaddr_union& destination,
                             TaskProcessor::sockaddr_union& target);
    bool answerDnsInPlace(TaskProcessor::sockaddr_union& source,
                          TaskProcessor::sockaddr_union& destination, uint8_t* message,
                          size_t length);

    // DNS client (CTrafficProcessorDnsClient.cpp): starts a resolver session for a flow that
    // waits for a name; its answers come in through the session sockets' completions.
    bool startResolveForSession(std::string& error, const std::string& purpose,
                                const DnsRecordPtr& record, unsigned long waitingSessionId,
                                int tag);
    void startDnsReceive(const ResolverSessionPtr& session, const SocketInfoPtr& entry);

    // Completions of session sockets (CTrafficProcessorSocketEvents.cpp), taken in at the top
    // like the device and the relay link: each goes down to its session's own handler.
    bool processSessionSocketEvent(const TaskProcessor::CSocketEvent& event,
                                   std::shared_ptr<socketInformation> info);
    bool processStreamSocketEvent(SocketInfoPtr& info, const TaskProcessor::CSocketEvent& event);
    // The resolver's receive completion; a finished resolution continues each waiting flow
    // by its own kind: a UDP flow opens its socket, a TCP flow connects its remote side.
    bool processDnsSocketEvent(sessionInformationDnsResolver* session,
                               const TaskProcessor::CSocketEvent& event);
    void finishResolve(sessionInformationDnsResolver* session);
    void continueWaitingSession(const DnsRecordPtr& record, uint64_t sessionId);

    // Capture records (CTrafficProcessorCapture.cpp). Inline, so that while no file is open a
    // packet costs one test and no call.
    void writePcapRecord(const uint8_t* packet, size_t length) {
        if (mPcap.IsOpen()) mPcap.Write(packet, length);
    }
    void writePcapDnsAnswer(const uint8_t* message, size_t length) {
        if (mPcap.IsOpen()) mPcap.WriteDnsAnswer(message, length);
    }
    bool writePcapHeader();
    bool writeToPcapFile(const void* data, size_t length);
    void rotatePcapFile();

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
    ProxyType mProxyType = kProxyNone;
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

    SessionsManager mSessionsManager;
    SocketsManager mSocketsManager;
    std::shared_ptr<vpnSessionInformation> mVpnSession;
    std::map<unsigned, PeerPtr> mPeers;

    std::atomic<bool> mRelayReadStarted{false};
    // Datagrams for the relay held back by a RelayBatch, and the buffers of drainRelaySocket.
    CRelayOutput<PeerPtr> mRelayOutput;
    CRelayDrain mRelayDrain{RelayLimits::kDrainBatch, RelayLimits::kReceiveBufferSize};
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
    bool mConfigRefreshRunning = false;
    uint64_t mRelayToken = 0;
    // A client told that its exit server is not listed as online, until it is again.
    bool mWaitingForServer = false;
    // Another node uses this node's name: told once per time it happens; the name is claimed
    // back with "set" exchanges, one at a time, until the exit server takes our key again.
    bool mNameTaken = false;
    bool mNameClaimRunning = false;
    Clock::time_point mLastNameClaim;
    // A "get" exchange that asks the backend whose key it holds for our name, after a message
    // from the exit server seemed made for another key; one at a time, at the claim's pace.
    bool mNameCheckRunning = false;
    Clock::time_point mLastNameCheck;
    // When a "set" exchange last published our key: messages made for an older key of ours may
    // still come for a while after it and tell nothing about our name.
    Clock::time_point mKeyPublished;
    // Rate limits of the lines that input from outside can cause (EngineLogLimits.h).
    SInputLogLimits mInputLogLimits;
    SNatLogLimits mNatLogLimits;

    std::map<natKey, UdpSessionPtr> mUdpSessions;
    std::map<natKey, TcpSessionPtr> mTcpSessions;
    std::vector<ResolverSessionPtr> mResolverSessions;
    // Descriptors the exit's flows may hold, per client and in all.
    CExitFlowLimits mExitFlowLimits{CExitFlowLimits::ForThisProcess()};
    // Where the host would send a new flow's destination: to another host, or to itself.
    std::unique_ptr<CRouteLookup> mRouteLookup = std::make_unique<CRouteLookup>();
    // The local names of the exit's flow sockets, for the device's packets that come from them.
    CExitSocketIndex mExitSockets;

    std::atomic<bool> mStopping{false};
    std::atomic<bool> mInitialRequestDone{false};
    std::atomic<bool> mRegistered{false};
    // The stop found the backend not knowing the node and told it nothing (see mainVpnThread).
    std::atomic<bool> mBackendStopSkipped{false};
    // The open capture file with its folder, snap length and size limit; closed at first.
    CPcapWriter mPcap;
    CLogTransfer& mLog;
    std::shared_ptr<CLogTransfer> mLogTransfer;

    std::map<std::string, DnsRecordPtr> mDnsByName;
    std::map<in6_addr, DnsRecordPtr> mDnsByFakeIp6;
    std::map<in_addr, DnsRecordPtr> mDnsByFakeIp4;
    uint32_t mFakeIpCounter = 10;
    // Every record of the cache in the order the sweep and a full cache drop them.
    CDnsExpiryIndex<DnsRecord> mDnsExpiry;

    SEngineBuffers mBuffers;

    StatusInfo mStatusInfo;
    mutable std::mutex mStatusMutex;
};

// A byte count as text with " B", " KB", " MB" or " GB".
std::string GetTrafficFormattedString(unsigned long bytes);

// Handed to the WireGuard engine as its log hook.
extern "C" void WGLog(const char* line);

bool protectSocketCallBackF(void* engine, int fd);
bool protectSocketCallBack(CTrafficProcessor* engine, int fd);

// The records declared inside the engine, defined apart so that the class reads as its outline.
#include "CTrafficProcessorRecords.h"
