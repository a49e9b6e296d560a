#pragma once

// The records that CTrafficProcessor declares: the sessions of the device, the peers and the
// NATs, the keys and socket entries of the NAT tables, and the DNS cache's records. Included by
// CTrafficProcessor.h after the class, so every user of the engine sees them whole.

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "IpParser.h"

// The common head of every session-like record.
struct CTrafficProcessor::sessionInformationBase {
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
struct CTrafficProcessor::vpnSessionInformation : CTrafficProcessor::sessionInformationBase {
    std::shared_ptr<CVpnWrapper> device;
    uint32_t id = 0;
};

// One live peer with its WireGuard tunnel, tick timer and traffic counters; what the backend
// listed for it comes from peerParameters, taken over whole when the peer is (re)made.
struct CTrafficProcessor::peerSessionInformation : CTrafficProcessor::sessionInformationBase,
                                                   CTrafficProcessor::peerParameters {
    uint32_t peerId = 0;
    std::shared_ptr<brenx_wg_tunnel> tunnel;
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> tickTimer;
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

// What every NAT and resolver session has: where the flow came from and goes, its sockets
// and its log identity. Owned only through a std::shared_ptr made for the concrete class.
struct CTrafficProcessor::dynamicSessionInformation : CTrafficProcessor::sessionInformationBase {
    enum State {
        kCreated = 1,
        kResolving = 2,
        kConnecting = 3,
        kAccepted = 4,
        kOpen = 5,
        kClosed = 7,
    };
    static constexpr int kTypeUdp = 1;
    static constexpr int kTypeResolver = 2;
    static constexpr int kTypeTcp = 4;

    int state = kCreated;
    TaskProcessor::sockaddr_union deviceDestination{};
    std::string targetText;
    TaskProcessor::sockaddr_union remoteAddress{};
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::string sourceName;
    std::vector<uint64_t> socketIds;
    std::vector<SharedPtr::CSharedPtr<TaskProcessor::CSocket>> sockets;
    time_t closeTime = 0;
    int logTag = kUntaggedSession;
    packetSessionInformation source{packetSessionSpecial{kNoDestination}};
    // The exit's share of descriptors held by the flow while it is open.
    CExitFlowLimits::Ticket exitTicket;
    // The place of the flow's socket toward its destination in the exit's socket index, while
    // the flow is open.
    CExitSocketIndex::Entry exitSocket;

    virtual std::string getAddressId();
    virtual std::string getDebugInfo();

protected:
    dynamicSessionInformation() = default;
    ~dynamicSessionInformation() = default;
    dynamicSessionInformation(const dynamicSessionInformation&) = default;
    std::string baseDebugInfo();
};

struct CTrafficProcessor::sessionInformationTcp final
    : CTrafficProcessor::dynamicSessionInformation {
    TaskProcessor::sockaddr_union listeningAddress{};
    TaskProcessor::sockaddr_union internalAddress{};
    TaskProcessor::sockaddr_union deviceSource{};
    TaskProcessor::sockaddr_union connectAddress{};
    uint64_t packetCount = 0;
    uint8_t viaProxy = 0;
    std::string proxyText;
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> acceptedSocket;
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> remoteSocket;
    bool forwardingStarted = false;
    // The listening socket's registry entry, for the accept that follows the connect.
    std::weak_ptr<socketInformation> listeningEntry;
    // The device's opening SYN, already rewritten for the listener, held until the remote side
    // is connected: only then may the host's stack complete the device's handshake.
    std::vector<unsigned char> heldSyn;

    sessionInformationTcp() { type = kTypeTcp; }
    std::string getAddressId() override;
    std::string getDebugInfo() override;
};

struct CTrafficProcessor::sessionInformationUdp final
    : CTrafficProcessor::dynamicSessionInformation {
    TaskProcessor::sockaddr_union localAddress{};
    uint8_t protocol = IpParser::kProtocolUdp;
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket;
    std::vector<std::vector<uint8_t>> waitingDatagrams;
    // Datagrams that met a full socket buffer and wait in the socket's queue for room;
    // while any waits, the next ones queue behind them.
    unsigned long queuedSends = 0;
    // Closed by the expiry for want of traffic, not for a fault: the device's next
    // datagram on the same address pair opens a new flow at once.
    bool closedForIdleness = false;
    // A question that a DNS flow sent and that has not been answered yet.
    struct dnsQuestion {
        uint16_t id = 0;
        uint16_t qtype = 0;
        std::string lowerName;  // as parsed, with its final dot
    };
    // The flow's unanswered questions, oldest first, at most
    // DnsCacheLimits::kMaxQuestionsPerFlow: an answer teaches the cache only the question it
    // answers, so that a DNS server of a client's choosing cannot name other addresses.
    std::deque<dnsQuestion> dnsQuestions;

    sessionInformationUdp() { type = kTypeUdp; }
    std::string getAddressId() override;
    std::string getDebugInfo() override;
};

struct CTrafficProcessor::sessionInformationDnsResolver final
    : CTrafficProcessor::dynamicSessionInformation {
    CDnsResolver resolver;
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket;
    std::vector<uint64_t> waitingSessionIds;
    std::vector<DnsParser::DnsAnswerData> answers;

    sessionInformationDnsResolver() { type = kTypeResolver; }
    std::string getAddressId() override;
    std::string getDebugInfo() override;
};

// Key of the NAT tables: source and destination, zero-filled past the address so that a
// byte comparison is an address comparison.
struct CTrafficProcessor::natKey {
    TaskProcessor::sockaddr_union source;
    TaskProcessor::sockaddr_union destination;

    natKey(const TaskProcessor::sockaddr_union& from, const TaskProcessor::sockaddr_union& to);
    static void setAddr(TaskProcessor::sockaddr_union& to,
                        const TaskProcessor::sockaddr_union& from);
    bool operator<(const natKey& other) const;
};

// One socket of a session, as its completions reach the dispatcher.
struct CTrafficProcessor::socketInformation {
    uint64_t socketId = 0;
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket;
    SessionVariant session;
};

// A host name seen in DNS traffic, with its fake addresses and the real ones learned.
struct CTrafficProcessor::DnsRecord {
    std::string name;
    in_addr fakeIp4{};
    in6_addr fakeIp6{};
    std::set<in_addr> realIp4;
    std::set<in6_addr> realIp6;
    time_t expiry = 0;
    // Where the cache's expiry index holds the record.
    SDnsExpirySlot expirySlot;

    in_addr GetRealIp4() const;
    in6_addr GetRealIp6() const;
    // Add a real address unless the family's set is full; false when it was not added.
    bool AddRealIp4(const in_addr& address);
    bool AddRealIp6(const in6_addr& address);
};

template <class Session>
CTrafficProcessor::SocketInfoPtr CTrafficProcessor::SocketsManager::getNewSocketInfo(
    SharedPtr::CSharedPtr<TaskProcessor::CSocket> socket, std::shared_ptr<Session> session) {
    auto info = std::make_shared<socketInformation>();
    info->socketId = getNewSocketId();
    info->socket = std::move(socket);
    info->session = std::move(session);
    std::lock_guard<std::mutex> lock(mMutex);
    mSockets[info->socketId] = info;
    return info;
}
