#pragma once

// A reach into the engine's state for its tests, through the friend the engine names.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "CTrafficProcessor.h"
#include "TaskManagment/TaskProcessorSocketLin.h"
#include "common/EngineTestTypes.h"

// Friend of the engine: every access runs on the engine's loop, as the engine's own code does.
class CTrafficProcessorTestAccess {
public:
    using E = CTrafficProcessor;
    using Subnets = std::list<CSubnetTools::SSubnet<in_addr>>;

    struct RelayState {
        bool hasSocket = false;
        uint64_t beatsSent = 0;
        uint64_t lastAckedBeat = 0;
        uint64_t sessionToken = 0;
        uint64_t configId = 0;
        uint64_t unackedBeats = 0;
        bool rebuilding = false;
        uint64_t relayReadsBefore = 0;
        uint16_t localPort = 0;
    };

    static void OnLoop(E& e, std::function<void()> fn) { e.runOnLoop(std::move(fn)); }

    // The relay the backend would have named, and the own identity on it.
    static void SetRelayLink(E& e, const TaskProcessor::sockaddr_union& relay, uint64_t token,
                             uint32_t peerId, bool isServer) {
        OnLoop(e, [&] {
            e.mRelayAddress = relay;
            e.mRelayToken = token;
            std::lock_guard<std::mutex> lock(e.mStatusMutex);
            e.mStatusInfo.peerId = peerId;
            e.mStatusInfo.isServer = isServer;
            e.mStatusInfo.useExitServer = !isServer;
        });
        e.mOptions.UpdateAddrassesUsingId(peerId);
    }
    static void SetAddresses(E& e, const TaskProcessor::sockaddr_union& backend,
                             const TaskProcessor::sockaddr_union& relay, bool isServer) {
        OnLoop(e, [&] {
            std::lock_guard<std::mutex> lock(e.mStatusMutex);
            e.mBackendAddress = backend;
            e.mRelayAddress = relay;
            e.mStatusInfo.isServer = isServer;
        });
    }
    static Subnets RouteList(E& e) { return e.makeRouteList(); }

    static bool ReInit(E& e) { return e.reInitRelayConnection(); }
    static void SendBeat(E& e) {
        OnLoop(e, [&] { e.SendBeatPacketToRelay(); });
    }
    static void ConfigTick(E& e) {
        OnLoop(e, [&] { e.ProcessConfigTimerEvent(); });
    }
    static RelayState Relay(E& e) {
        RelayState s;
        OnLoop(e, [&] {
            s.hasSocket = static_cast<bool>(e.mRelaySocket);
            s.beatsSent = e.mBeatsSent;
            s.lastAckedBeat = e.mLastAckedBeat;
            s.sessionToken = e.mRelaySessionToken;
            s.configId = e.mRelayConfigId;
            s.unackedBeats = e.mUnackedBeats;
            s.rebuilding = e.mRebuilding;
            s.relayReadsBefore = e.mRelayReadsBefore;
            if (e.mRelaySocket) {
                sockaddr_in local{};
                socklen_t length = sizeof(local);
                getsockname(e.mRelaySocket->GetFd(), reinterpret_cast<sockaddr*>(&local), &length);
                s.localPort = ntohs(local.sin_port);
            }
        });
        return s;
    }
    // As if the last datagram from the relay, and from the exit server, came that long ago.
    static void AgeRelayData(E& e, std::chrono::seconds relay, std::chrono::seconds exit) {
        OnLoop(e, [&] {
            auto now = std::chrono::steady_clock::now();
            e.mLastRelayData = now - relay;
            std::lock_guard<std::mutex> lock(e.mStatusMutex);
            e.mStatusInfo.lastExitServerData = (now - exit).time_since_epoch().count();
        });
    }
    // As if a datagram from the relay had just come: no beat is left unanswered.
    static void RelayAnswered(E& e) {
        OnLoop(e, [&] { e.mUnackedBeats = 0; });
    }
    static void SetBeatsSent(E& e, uint64_t beats) {
        OnLoop(e, [&] { e.mBeatsSent = beats; });
    }

    static void RegenerateKeys(E& e) {
        OnLoop(e, [&] { e.regenerateWireguardKeys(); });
    }
    static std::string PublicKey(E& e) {
        std::lock_guard<std::mutex> lock(e.mStatusMutex);
        return e.mStatusInfo.publicKey;
    }
    static void SetName(E& e, const std::string& name, bool isServer) {
        OnLoop(e, [&] {
            std::lock_guard<std::mutex> lock(e.mStatusMutex);
            e.mStatusInfo.nodeName = name;
            e.mStatusInfo.isServer = isServer;
            e.mStatusInfo.useExitServer = !isServer;
        });
    }
    // With holdTicks the peers' WireGuard timers are held before any could run, so that only the
    // test's own packets make messages (a tunnel's first tick starts a handshake of its own).
    static bool SetPeers(E& e, E::PeerList peers, bool holdTicks = false) {
        bool result = false;
        OnLoop(e, [&] {
            result = e.setPeersInternal(std::move(peers));
            for (auto& [id, peer] : e.mPeers)
                if (holdTicks && peer->tickTimer) peer->tickTimer->Disarm();
        });
        return result;
    }
    static std::shared_ptr<E::peerSessionInformation> Peer(E& e, unsigned id) {
        std::shared_ptr<E::peerSessionInformation> peer;
        OnLoop(e, [&] {
            auto found = e.mPeers.find(id);
            if (found != e.mPeers.end()) peer = found->second;
        });
        return peer;
    }
    static size_t PeerCount(E& e) {
        size_t count = 0;
        OnLoop(e, [&] { count = e.mPeers.size(); });
        return count;
    }
    // A datagram as the relay receive path hands it over.
    static void PeerDatagram(E& e, Bytes datagram) {
        OnLoop(e, [&] {
            E::PeerPtr none;
            e.processPeerDatagram(none, datagram.data(), datagram.size());
        });
    }
    static void SetDevice(E& e, std::shared_ptr<CVpnWrapper> device) {
        OnLoop(e, [&] {
            e.mVpnSession = std::make_shared<E::vpnSessionInformation>();
            e.mVpnSession->device = device;
        });
    }
    // A whole packet re-addressed and delivered to the local device.
    static bool SendDataPacketToDevice(E& e, TaskProcessor::sockaddr_union to,
                                       TaskProcessor::sockaddr_union from,
                                       unsigned char protocol, Bytes& packet) {
        bool sent = false;
        OnLoop(e, [&] {
            E::packetSessionInformation device{e.mVpnSession};
            sent = e.sendDataPacketToVpnX(device, to, from, protocol, packet.data(),
                                          static_cast<unsigned long>(packet.size()));
        });
        return sent;
    }
    // Both lookups of a socket entry by descriptor and addresses; true when both find nothing.
    static bool SocketLookupsFindNothing(E& e, int descriptor,
                                         const TaskProcessor::sockaddr_union& local,
                                         const TaskProcessor::sockaddr_union& remote) {
        bool none = false;
        OnLoop(e, [&] {
            none = !e.retriveSocketInfo_preQ(descriptor, local, remote, "test") &&
                   !e.retriveSocketInfo_preQ_int(descriptor, local, remote, "test");
        });
        return none;
    }
    // A packet from the device (peerId 0) or from the peer with that id.
    static bool Route(E& e, unsigned fromPeer, Bytes packet) {
        bool result = false;
        OnLoop(e, [&] {
            E::packetSessionInformation source{e.mVpnSession};
            if (fromPeer != 0) source = e.mPeers.at(fromPeer);
            const char* name = fromPeer != 0 ? e.mPeers.at(fromPeer)->name.c_str() : "localhost";
            result = e.processVpnXSocketData(std::move(source), name, packet.data(),
                                             static_cast<long>(packet.size()), 0);
        });
        return result;
    }
    static void InstallWireguardLog(const std::shared_ptr<CLogTransfer>& log) {
        E::installWireguardLog(log);
    }
    // New flows the server's NATs were asked to carry.
    // Lets the next line of every kind that outside input can repeat be printed at once.
    static void ForgetHeldLines(E& e) {
        OnLoop(e, [&] { e.mInputLogLimits = SInputLogLimits{}; });
    }
    static uint64_t SocketsNeeded(E& e) {
        uint64_t count = 0;
        OnLoop(e, [&] { count = e.mSocketsNeeded; });
        return count;
    }
    static uint64_t DroppedBySender(E& e) {
        uint64_t count = 0;
        OnLoop(e, [&] { count = e.mDroppedBySender; });
        return count;
    }
    using DbRequestResult = E::DbRequestResult;
    static constexpr DbRequestResult kDbRequestDone = E::kDbRequestDone;
    static constexpr DbRequestResult kDbRequestFailed = E::kDbRequestFailed;
    static DbRequestResult DbRequest(E& e, bool get, E::dbRequestReinitRelaySocket reinit) {
        return e.makeDbRequestSync(get, reinit);
    }
    static void SetBackendHost(E& e, const std::string& host) {
        std::lock_guard<std::mutex> lock(e.mStatusMutex);
        e.mStatusInfo.backendHost = host;
    }
    static void HoldActiveDbRequests(E& e, uint16_t count) { e.mActiveDbRequests = count; }
    // As if a result newer than any exchange starting now had been applied.
    static void MarkAppliedLater(E& e) {
        OnLoop(e, [&] {
            e.mLastDbApplied = std::chrono::steady_clock::now() + std::chrono::hours(1);
        });
    }
    static uint16_t ActiveDbRequests(E& e) { return e.mActiveDbRequests; }
    struct ProxyState {
        int type;
        uint16_t port;
        std::variant<std::string, in_addr, in6_addr> host;
    };
    static std::string RulePorts(E& e) {
        std::string ports;
        OnLoop(e, [&] { ports = e.mRule.mPortsText; });
        return ports;
    }
    static ProxyState Proxy(E& e) { return {e.mProxyType, e.mProxyPort, e.mProxyHost}; }
    static void SetProxyType(E& e, int type) {
        e.mProxyType = static_cast<CTrafficProcessor::ProxyType>(type);
    }
    static CRule Rule(E& e) {
        CRule rule;
        OnLoop(e, [&] { rule = e.mRule; });
        return rule;
    }
    static TaskProcessor::sockaddr_union RelayAddress(E& e) {
        TaskProcessor::sockaddr_union address{};
        OnLoop(e, [&] { address = e.mRelayAddress; });
        return address;
    }

    // ---- Traffic sessions, TCP NAT, expiry, DNS cache ----
    using TcpSession = std::shared_ptr<E::sessionInformationTcp>;
    struct Tables {
        size_t tcpEntries = 0;
        size_t sessions = 0;
        size_t sockets = 0;
        uint64_t activeTcp = 0;
        uint64_t dynamicSessions = 0;
        uint64_t closedWithErrors = 0;
    };

    static TaskProcessor::sockaddr_union V4(const char* text, uint16_t port) {
        TaskProcessor::sockaddr_union address{};
        address.sin.sin_family = AF_INET;
        address.sin.sin_port = htons(port);
        inet_pton(AF_INET, text, &address.sin.sin_addr);
        return address;
    }
    // Where the NAT listens and what the host sees as the flow's source.
    static void SetNatAddresses(E& e, const char* own, const char* internal) {
        OnLoop(e, [&] {
            inet_pton(AF_INET, own, &e.mOptions.ownAddress);
            inet_pton(AF_INET, internal, &e.mOptions.internalAddress);
        });
    }
    static Tables TablesOf(E& e) {
        Tables t;
        OnLoop(e, [&] {
            t.tcpEntries = e.mTcpSessions.size();
            t.sessions = e.mSessionsManager.size();
            t.sockets = e.mSocketsManager.size();
            t.activeTcp = e.mActiveTcpSessions;
            t.dynamicSessions = e.mDynamicSessions;
            t.closedWithErrors = e.mSessionsClosedWithErrors;
        });
        return t;
    }
    // Every TCP session once, in key order.
    static std::vector<TcpSession> TcpSessions(E& e) {
        std::vector<TcpSession> sessions;
        OnLoop(e, [&] {
            for (auto& [key, session] : e.mTcpSessions)
                if (std::find(sessions.begin(), sessions.end(), session) == sessions.end())
                    sessions.push_back(session);
        });
        return sessions;
    }
    static void Sweep(E& e) {
        OnLoop(e, [&] { e.cleanupSessions(true); });
    }
    // Loop-only entry points called on the calling thread, as a fault would.
    static void SweepOnThisThread(E& e) { e.cleanupSessions(true); }
    static void CloseAllOnThisThread(E& e) { e.closeAllTrafficSessions(); }
    static void DevicePacketsOnThisThread(E& e) { e.processDevicePackets(nullptr, 0); }
    static void ConfigTimerOnThisThread(E& e) { e.ProcessConfigTimerEvent(); }
    static void OnSession(E& e, const TcpSession& session,
                          std::function<void(E::sessionInformationTcp&)> fn) {
        OnLoop(e, [&] { fn(*session); });
    }
    // Moves a session's last activity and close time this many seconds into the past.
    static void Backdate(E& e, const TcpSession& session, int64_t idleSeconds,
                         time_t closedSecondsAgo = 0) {
        OnLoop(e, [&] {
            session->lastActivity = E::SteadyNow() - idleSeconds * 1'000'000'000;
            if (closedSecondsAgo != 0) session->closeTime = time(nullptr) - closedSecondsAgo;
        });
    }
    // A TCP session in the tables with the sockets it would have at that stage, none connected.
    // Its host-side key takes listeningPort when given (the port the host gave its listener),
    // else sourcePort; the host's answers go to the local device.
    static TcpSession AddTcpSession(E& e, uint16_t sourcePort, bool remote, bool accepted,
                                    uint16_t listeningPort = 0) {
        if (listeningPort == 0) listeningPort = sourcePort;
        TcpSession session = std::make_shared<E::sessionInformationTcp>();
        OnLoop(e, [&] {
            auto loop = e.taskProcessor();
            auto make = [&] {
                return TaskProcessor::CSocket::Create(loop, AF_INET, SOCK_STREAM, IPPROTO_TCP);
            };
            session->StampCreation();
            session->sessionId = e.mSessionsManager.getNewSessionId();
            session->targetText = "192.0.2.80:" + std::to_string(sourcePort);
            session->deviceSource = V4("172.30.0.3", sourcePort);
            session->deviceDestination = V4("192.0.2.80", 80);
            session->listeningAddress = V4("172.30.0.2", listeningPort);
            session->internalAddress = V4("172.30.255.253", listeningPort);
            session->source = e.mVpnSession;
            e.mSessionsManager.add(session, session->sessionId);
            e.registerSessionSocket(session, make(), true);
            if (remote) {
                session->remoteSocket = make();
                e.registerSessionSocket(session, session->remoteSocket, true);
            }
            if (accepted) {
                session->acceptedSocket = make();
                e.registerSessionSocket(session, session->acceptedSocket, false);
            }
            e.mTcpSessions[E::natKey(session->deviceSource, session->deviceDestination)] = session;
            e.mTcpSessions[E::natKey(session->listeningAddress, session->internalAddress)] =
                session;
        });
        return session;
    }

    static std::shared_ptr<E::DnsRecord> DnsForName(E& e, const std::string& name, bool create) {
        std::shared_ptr<E::DnsRecord> record;
        OnLoop(e, [&] { record = e.GetDnsPtrForName(name, create); });
        return record;
    }
    static std::shared_ptr<E::DnsRecord> DnsForAddress(E& e, const char* address) {
        std::shared_ptr<E::DnsRecord> record;
        sockaddr_storage storage{};
        if (strchr(address, ':')) {
            auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
            a6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a6.sin6_addr);
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(storage);
            a4.sin_family = AF_INET;
            inet_pton(AF_INET, address, &a4.sin_addr);
        }
        OnLoop(e, [&] { record = e.GetDnsRecFromIP(storage); });
        return record;
    }
    static std::shared_ptr<E::DnsRecord> CreateDnsRecord(E& e, const std::string& name,
                                                         unsigned ttl) {
        std::shared_ptr<E::DnsRecord> record;
        OnLoop(e, [&] { record = e.CreateDnsRecNoLock(name, in_addr{}, in6_addr{}, ttl); });
        return record;
    }
    // Adds a real IPv4 address to the name's record (made when missing) and registers it.
    static void LearnAddress(E& e, const std::string& name, const char* address) {
        OnLoop(e, [&] {
            auto record = e.GetDnsPtrForName(name, true);
            in_addr real{};
            inet_pton(AF_INET, address, &real);
            record->realIp4.insert(real);
            e.RegisterDnsRecByRealIps(record);
        });
    }
    static void SetFakeIpCounter(E& e, uint32_t counter) {
        OnLoop(e, [&] { e.mFakeIpCounter = counter; });
    }
    static size_t DnsNames(E& e) {
        size_t count = 0;
        OnLoop(e, [&] { count = e.mDnsByName.size(); });
        return count;
    }
    static void ExpireDnsRecord(E& e, const std::shared_ptr<E::DnsRecord>& record) {
        OnLoop(e, [&] { e.SetDnsRecExpiryNoLock(record, time(nullptr) - 1); });
    }
    // Hands DNS answers to the cache as a port-53 flow of the UDP NAT does, each after the query
    // it answers went out on that flow; `answer(i)` makes the i-th of `count`, all on one pass
    // of the loop.
    static void LearnFromAnswers(E& e, size_t count, const std::function<Bytes(size_t)>& answer) {
        OnLoop(e, [&] {
            auto session = std::make_shared<E::sessionInformationUdp>();
            session->remoteAddress = V4("192.0.2.53", 53);
            for (size_t i = 0; i < count; ++i) {
                Bytes message = answer(i);
                Bytes query = QueryOf(message);
                e.noteDnsQuestion(session, query.data(), query.size());
                e.learnFromDnsAnswer(session, message.data(), message.size());
            }
        });
    }
    // The query that a response answers: its id, a plain header and its question (a name
    // without compression, as the tests write it).
    static Bytes QueryOf(const Bytes& response) {
        size_t end = 12;
        while (end < response.size() && response[end] != 0) end += 1 + response[end];
        end = std::min(end + 5, response.size());
        Bytes query(response.begin(), response.begin() + static_cast<long>(end));
        if (query.size() < 12) return query;
        query[2] = 0x01;  // a recursive query
        query[3] = 0x00;
        std::fill(query.begin() + 6, query.begin() + 12, 0);
        return query;
    }
    // Looks up (and makes) `count` names "<prefix><i>" on one pass of the loop.
    static void DnsForNames(E& e, const std::string& prefix, size_t count) {
        OnLoop(e, [&] {
            for (size_t i = 0; i < count; ++i) e.GetDnsPtrForName(prefix + std::to_string(i), true);
        });
    }
    struct DnsCacheShape {
        size_t names = 0, ip4Entries = 0, ip6Entries = 0, largestReal4 = 0, largestReal6 = 0;
    };
    static DnsCacheShape DnsShape(E& e) {
        DnsCacheShape shape;
        OnLoop(e, [&] {
            shape.names = e.mDnsByName.size();
            shape.ip4Entries = e.mDnsByFakeIp4.size();
            shape.ip6Entries = e.mDnsByFakeIp6.size();
            for (const auto& [name, record] : e.mDnsByName) {
                shape.largestReal4 = std::max(shape.largestReal4, record->realIp4.size());
                shape.largestReal6 = std::max(shape.largestReal6, record->realIp6.size());
            }
        });
        return shape;
    }

    // ---- UDP NAT, DNS interception, DNS client ----
    using UdpSession = std::shared_ptr<E::sessionInformationUdp>;
    static std::vector<UdpSession> UdpSessions(E& e) {
        std::vector<UdpSession> sessions;
        OnLoop(e, [&] {
            for (auto& [key, session] : e.mUdpSessions) sessions.push_back(session);
        });
        return sessions;
    }
    static void Backdate(E& e, const UdpSession& session, int64_t idleSeconds,
                         time_t closedSecondsAgo = 0) {
        OnLoop(e, [&] {
            session->lastActivity = E::SteadyNow() - idleSeconds * 1'000'000'000;
            if (closedSecondsAgo != 0) session->closeTime = time(nullptr) - closedSecondsAgo;
        });
    }
    static void OnSession(E& e, const UdpSession& session,
                          std::function<void(E::sessionInformationUdp&)> fn) {
        OnLoop(e, [&] { fn(*session); });
    }
    static void SetDnsServer(E& e, const char* server) {
        OnLoop(e, [&] { e.setDnsServer(server, nullptr); });
    }
    // Where the exit asks whether a destination is the host's own (the host's routes by default).
    static void SetRouteLookup(E& e, std::unique_ptr<CRouteLookup> lookup) {
        OnLoop(e, [&] { e.mRouteLookup = std::move(lookup); });
    }
    // The exit's descriptor limits, per client and in all; small ones keep a test quick.
    static void SetExitFlowLimits(E& e, uint64_t perClient, uint64_t total) {
        OnLoop(e, [&] { e.mExitFlowLimits.SetLimits({perClient, total}); });
    }
    static uint64_t ExitDescriptorsUsed(E& e) {
        uint64_t used = 0;
        OnLoop(e, [&] { used = e.mExitFlowLimits.Used(); });
        return used;
    }
    static void Close(E& e, const TcpSession& session) {
        OnLoop(e, [&] { e.closeTrafficSession(session.get(), false); });
    }
    // A UDP datagram from the local device as the router hands it to the UDP NAT; destinations
    // the router would drop (a fake address) reach the NAT this way too.
    static bool UdpFromDevice(E& e, const TaskProcessor::sockaddr_union& from,
                              const TaskProcessor::sockaddr_union& to, Bytes payload) {
        bool result = false;
        OnLoop(e, [&] {
            E::packetSessionInformation source{e.mVpnSession};
            TaskProcessor::sockaddr_union src = from, dst = to;
            result = e.processVpnXUdpData(source, "localhost", src, dst, nullptr, 0, nullptr,
                                          payload.data(), payload.size());
        });
        return result;
    }
    // An IPv4 TCP segment from the local device as the router hands it to the TCP NAT; like
    // UdpFromDevice, also for destinations the router would drop.
    static bool TcpFromDevice(E& e, Bytes packet) {
        bool result = false;
        OnLoop(e, [&] {
            sockaddr_storage from{}, to{};
            auto* src = reinterpret_cast<sockaddr_in*>(&from);
            auto* dst = reinterpret_cast<sockaddr_in*>(&to);
            src->sin_family = dst->sin_family = AF_INET;
            memcpy(&src->sin_addr, &packet[12], 4);
            memcpy(&dst->sin_addr, &packet[16], 4);
            memcpy(&src->sin_port, &packet[20], 2);
            memcpy(&dst->sin_port, &packet[22], 2);
            E::packetSessionInformation source{e.mVpnSession};
            auto fromUnion = TaskProcessor::FromStorage(from);
            auto toUnion = TaskProcessor::FromStorage(to);
            result = e.processVpnXTcpData(source, "localhost", fromUnion, toUnion, packet.data(),
                                          packet.size(), &packet[20]);
        });
        return result;
    }
    static size_t ResolverSessions(E& e) {
        size_t count = 0;
        OnLoop(e, [&] { count = e.mResolverSessions.size(); });
        return count;
    }

    // ---- Completions of session sockets ----
    using ResolverSession = std::shared_ptr<E::sessionInformationDnsResolver>;
    using SessionVariant = E::SessionVariant;
    // A resolver session in the registry, as a resolution of the name would start it (without
    // its socket: the tests hand its completions in themselves).
    static ResolverSession AddResolverSession(E& e, const std::string& name) {
        auto session = std::make_shared<E::sessionInformationDnsResolver>();
        OnLoop(e, [&] {
            session->StampCreation();
            session->sessionId = e.mSessionsManager.getNewSessionId();
            session->targetText = name;
            session->logTag = 0;
            e.mSessionsManager.add(session, session->sessionId);
        });
        return session;
    }
    static int64_t LastActivity(E& e, const SessionVariant& session) {
        int64_t last = 0;
        OnLoop(e, [&] { std::visit([&](const auto& s) { last = s->lastActivity; }, session); });
        return last;
    }
    static void Backdate(E& e, const SessionVariant& session, int64_t idleSeconds) {
        OnLoop(e, [&] {
            std::visit(
                [&](const auto& s) {
                    s->lastActivity = E::SteadyNow() - idleSeconds * 1'000'000'000;
                },
                session);
        });
    }
    // A completion of one of the session's sockets, handed to the registry's dispatcher, or
    // straight to the stream step below it, as the loop would.
    static bool SocketEvent(E& e, const SessionVariant& session,
                            const TaskProcessor::CSocketEvent& event, bool throughDispatcher) {
        bool result = false;
        OnLoop(e, [&] {
            auto info = std::make_shared<E::socketInformation>();
            info->session = session;
            result = throughDispatcher ? e.processSessionSocketEvent(event, info)
                                       : e.processStreamSocketEvent(info, event);
        });
        return result;
    }
};
using Access = CTrafficProcessorTestAccess;
