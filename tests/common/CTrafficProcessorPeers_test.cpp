// The peer table: which listed peers get a tunnel, when a tunnel is renewed, the receive path's
// tunnel ids, a client's readiness on its exit server's traffic, and the log hook.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "CWireguardCrypto.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/Ipv4UdpPacket.h"
#include "common/ScriptedRelay.h"

namespace {

using Peers = CTrafficProcessor::PeerList;
using Status = CTrafficProcessor::StatusInfo;

// Makes a fresh base64 public key from a new private key, so each call gives a peer key that
// differs from the last.
std::string NewPublicKey() {
    CWireguardCrypto::Key privateKey = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key publicKey = CWireguardCrypto::GetPublicKey(privateKey);
    return CWireguardCrypto::KeyToBase64(publicKey);
}

// Builds a backend list entry whose defaults describe a verified, live, non-server peer; the tests
// flip single flags from there.
CTrafficProcessor::peerParameters Listed(uint32_t id, const std::string& name,
                                         const std::string& key, bool verified = true,
                                         bool live = true, bool server = false) {
    CTrafficProcessor::peerParameters p;
    p.name = name;
    p.publicKey = key;
    p.verified = verified;
    p.live = live;
    p.server = server;
    p.id = id;
    return p;
}

class PeerTable : public ::testing::Test {
protected:
    // Each test starts from a named client node with its own key pair, against which the peers'
    // tunnels are built.
    void SetUp() override {
        Access::SetName(*mEngine, "node-a", false);
        Access::RegenerateKeys(*mEngine);
    }
    EngineHarness mEngine;
};

// Only the verified-and-live case yields a tunnel. Every case still leaves one entry in the status
// copy, because the filter applies to tunnels and not to the stored list.
TEST_F(PeerTable, OnlyVerifiedAndLivePeersGetTunnels) {
    struct Case {
        bool verified, live;
        size_t tunnels;
    } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.verified) + std::to_string(c.live));
        EXPECT_TRUE(Access::SetPeers(
            *mEngine, {{3, Listed(3, "peer-3", NewPublicKey(), c.verified, c.live)}}));
        EXPECT_EQ(Access::PeerCount(*mEngine), c.tunnels);
        // The backend's list is kept unfiltered.
        EXPECT_EQ((*mEngine).getStatusInfoCopy()->peers.size(), 1u);
    }
}

// Turning live off for a listed peer removes its tunnel and logs the close with the peer's name.
TEST_F(PeerTable, PeerThatIsNoLongerLiveIsClosedAndForgotten) {
    std::string key = NewPublicKey();
    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", key)}});
    ASSERT_EQ(Access::PeerCount(*mEngine), 1u);
    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", key, true, false)}});
    EXPECT_EQ(Access::PeerCount(*mEngine), 0u);
    EXPECT_TRUE(mEngine.Log().WaitFor("Connection closed with peer-3"));
}

// A second list with the same key keeps the tunnel object, and the new stopped and bOs values are
// not taken over. A new key closes the old tunnel and opens another, which gives one close line
// and a second connection line.
TEST_F(PeerTable, UnchangedListKeepsTheTunnelAndAChangedKeyRenewsIt) {
    std::string key = NewPublicKey();
    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", key)}});
    auto tunnel = Access::Peer(*mEngine, 3)->tunnel;
    Listed(3, "peer-3", key);
    auto sameButStopped = Listed(3, "peer-3", key);
    sameButStopped.stopped = true;
    sameButStopped.bOs = 4;
    Access::SetPeers(*mEngine, {{3, sameButStopped}});
    EXPECT_EQ(Access::Peer(*mEngine, 3)->tunnel, tunnel);
    EXPECT_FALSE(Access::Peer(*mEngine, 3)->stopped);  // not even the flags are copied
    EXPECT_EQ(mEngine.Log().Count("Connection with peer-3"), 1u);

    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", NewPublicKey())}});
    EXPECT_NE(Access::Peer(*mEngine, 3)->tunnel, tunnel);
    EXPECT_EQ(mEngine.Log().Count("Connection closed with peer-3"), 1u);
    EXPECT_EQ(mEngine.Log().Count("Connection with peer-3"), 2u);
}

// SetPeers reports failure when a key cannot be decoded, and no tunnel is added.
TEST_F(PeerTable, UnusableKeyGivesNoTunnel) {
    EXPECT_FALSE(Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", "not a key")}}));
    EXPECT_EQ(Access::PeerCount(*mEngine), 0u);
}

// A 148-byte WireGuard handshake initiation (type 1) whose bytes 1..3 carry the tunnel id, here
// 0,0,99, which no peer has. It is dropped before reaching peer 3, whose receive count stays 0.
TEST_F(PeerTable, MessageForAnUnknownTunnelIdIsDropped) {
    mEngine.Log().Transfer()->SetScreenLevel(CLogEvent::kDebug);
    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", NewPublicKey())}});
    Bytes initiation(148, 0xAB);
    initiation[0] = 1;
    initiation[1] = 0;
    initiation[2] = 0;
    initiation[3] = 99;
    Access::PeerDatagram(*mEngine, initiation);
    EXPECT_TRUE(mEngine.Log().WaitFor("Wireguard packet with unknown tunnel id 99"));
    EXPECT_EQ(Access::Peer(*mEngine, 3)->datagramsReceived, 0u);
}

// Only a client node receiving from a server peer turns Ready and records lastExitServerData. The
// other cases keep Stopped. In every case, the datagram is counted and the tunnel's refusal of the
// fake handshake is logged.
TEST_F(PeerTable, ClientIsReadyOnAnyMessageFromItsExitServerOnly) {
    struct Case {
        bool nodeIsServer, peerIsServer;
        int status;
    } cases[] = {{false, true, Status::Ready},
                 {false, false, Status::Stopped},
                 {true, true, Status::Stopped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodeIsServer) + std::to_string(c.peerIsServer));
        EngineHarness engine;
        Access::SetName(*engine, "node-a", c.nodeIsServer);
        Access::RegenerateKeys(*engine);
        Access::SetPeers(*engine,
                         {{5, Listed(5, "lab", NewPublicKey(), true, true, c.peerIsServer)}});
        // Not a valid handshake: readiness comes before decryption.
        Bytes initiation(148, 0xAB);
        initiation[0] = 1;
        initiation[1] = initiation[2] = 0;
        initiation[3] = 5;
        Access::PeerDatagram(*engine, initiation);
        auto status = (*engine).getStatusInfoCopy();
        EXPECT_EQ(status->connectionStatus, c.status);
        EXPECT_EQ(status->lastExitServerData != 0, c.status == Status::Ready);
        EXPECT_EQ(Access::Peer(*engine, 5)->datagramsReceived, 1u);
        EXPECT_TRUE(engine.Log().WaitFor("WG error on lab: "));
    }
}

// With the peer id 0x01000007, the outgoing initiation carries only its low 24 bits, bytes 0,0,7,
// after the type byte 1. The 148 bytes match a handshake initiation.
TEST_F(PeerTable, MessagesGoOutWithTheLow24BitsOfThePeerIdAsTunnelId) {
    ScriptedRelay relay;
    Access::SetRelayLink(*mEngine, relay.Address(), 1, 2, false);
    ASSERT_TRUE(Access::ReInit(*mEngine));
    Access::SetPeers(*mEngine,
                     {{0x01000007, Listed(0x01000007, "lab", NewPublicKey(), true, true, true)}});
    // A client's packet for outside the VPN network goes to its exit server: the tunnel first
    // sends a handshake initiation.
    Access::SetDevice(*mEngine, nullptr);
    Access::Route(*mEngine, 0, Ipv4Udp("172.30.0.2", "192.0.2.1", 20));
    Bytes datagram;
    sockaddr_in from{};
    ASSERT_TRUE(relay.ReceiveStartingWith({1, 0, 0, 7}, datagram, from));
    EXPECT_EQ(datagram.size(), 148u);
}

// A peer's transport message played again and again: each one is refused by the tunnel, and the
// log prints a line now and then, the next printed one counting the rest.
TEST_F(PeerTable, ReplayedMessageFloodPrintsAFewLinesThatCountTheRest) {
    ScriptedRelay relay;
    Access::SetRelayLink(*mEngine, relay.Address(), 1, 2, false);
    ASSERT_TRUE(Access::ReInit(*mEngine));
    CWireguardCrypto::Key peerPrivate = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key peerPublicKey = CWireguardCrypto::GetPublicKey(peerPrivate);
    std::string peerPublic = CWireguardCrypto::KeyToBase64(peerPublicKey);
    Access::SetPeers(*mEngine, {{3, Listed(3, "peer-3", peerPublic)}}, /*holdTicks*/ true);
    // The peer's side of the tunnel is built from the peer's private key and the engine's public
    // key. It is freed through brenx_wg_tunnel_free when the test ends.
    std::unique_ptr<brenx_wg_tunnel, void (*)(brenx_wg_tunnel*)> peer(
        brenx_wg_tunnel_new(CWireguardCrypto::KeyToBase64(peerPrivate).c_str(),
                            Access::PublicKey(*mEngine).c_str(), nullptr, 0, 0),
        brenx_wg_tunnel_free);
    ASSERT_TRUE(peer);
    // What the peer's tunnel sends, as the relay delivers it: with the sender's tunnel id.
    Bytes out(65600);
    // Copies the result's bytes out of the shared buffer and writes 3, peer 3's id, into byte 3,
    // the low byte of the tunnel id.
    auto fromPeer = [&](brenx_wg_result result) {
        EXPECT_EQ(result.kind, BRENX_WG_WRITE_TO_NETWORK);
        Bytes message(out.begin(), out.begin() + result.size);
        message[3] = 3;
        return message;
    };
    // The handshake: the peer initiates, the engine answers through the relay.
    Bytes packet = Ipv4Udp("172.30.0.3", "172.30.0.2", 20);
    // With no session yet, the peer's first encrypt yields a handshake initiation instead of data.
    Access::PeerDatagram(
        *mEngine, fromPeer(brenx_wg_encrypt(peer.get(), packet.data(), packet.size(), out.data(),
                                            out.size())));
    Bytes response;
    sockaddr_in from{};
    // The engine answers with a handshake response (type 2) that carries tunnel id 3. Byte 3 is
    // cleared before the peer's own tunnel reads it.
    ASSERT_TRUE(relay.ReceiveStartingWith({2, 0, 0, 3}, response, from));
    response[3] = 0;
    brenx_wg_result done =
        brenx_wg_decrypt(peer.get(), response.data(), response.size(), out.data(), out.size());
    ASSERT_NE(done.kind, BRENX_WG_ERROR);
    Bytes data = fromPeer(
        brenx_wg_encrypt(peer.get(), packet.data(), packet.size(), out.data(), out.size()));
    // After the handshake, the next encrypt gives a transport data message (type 4); the engine
    // accepts this first copy without an error line.
    ASSERT_EQ(data[0], 4);
    Access::PeerDatagram(*mEngine, data);
    ASSERT_EQ(mEngine.Log().Count("WG error on peer-3"), 0u) << mEngine.Log().All();

    constexpr uint64_t kFlood = 2000;
    const BurstTimer timer;
    // Each of the 2000 replays of the same data message is refused by the tunnel, and the log
    // limits how many error lines are printed.
    for (uint64_t i = 0; i < kFlood; ++i) Access::PeerDatagram(*mEngine, data);
    LimitedLines burst = CountLimited(mEngine.Log(), "WG error on peer-3: ");
    EXPECT_GE(burst.printed, 1u);
    EXPECT_LE(burst.printed, timer.MostLimitedLines());
    // Once the period has passed, the next line tells how many were left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Access::PeerDatagram(*mEngine, data);
    LimitedLines all = CountLimited(mEngine.Log(), "WG error on peer-3: ");
    EXPECT_EQ(all.printed, burst.printed + 1);
    EXPECT_EQ(all.printed + all.heldBack, kFlood + 1);
    // 2003 received: the initiation, the first data message, 2000 replays and the last one. The
    // 2001 refused ones are the printed and held-back lines together.
    EXPECT_EQ(Access::Peer(*mEngine, 3)->datagramsReceived, kFlood + 3);
}

// The hook drops the 28-character prefix and the trailing newline. Text shorter than the prefix is
// kept whole, and an empty string makes no record, so four calls give three records.
TEST(WGLogHook, KeepsTheTextBetweenThePrefixAndTheLineEnd) {
    auto log = std::make_shared<CLogTransfer>();
    log->SetScreenLevel(CLogEvent::kVerbose);
    CTrafficProcessorTestAccess::InstallWireguardLog(log);
    WGLog("abc\n");
    WGLog((std::string(28, 'p') + "handshake done\n").c_str());
    WGLog(std::string(28, 'p').c_str());
    WGLog("");
    auto records = log->GetLogMessages(false);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].screenText, "WG : abc");
    EXPECT_EQ(records[1].screenText, "WG : handshake done");
    EXPECT_EQ(records[2].screenText, "WG : ");
    // Removes the hook so later tests do not log into this transfer.
    CTrafficProcessorTestAccess::InstallWireguardLog(nullptr);
}

}  // namespace
