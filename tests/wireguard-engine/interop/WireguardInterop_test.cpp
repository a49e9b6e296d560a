// The engine against the reference WireGuard implementation, over a veth link between two
// namespaces: handshakes, ICMP and bulk TCP both ways, either side restarting, keepalives and a
// peer with the wrong key.
#include <gtest/gtest.h>

#include "InteropTopology.h"
#include "TcpTransfer.h"
#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

// Deadlines only stop a broken tunnel from hanging the run. A fresh handshake needs one round
// trip; the generous limits cover retries and a slow sanitizer build.
constexpr auto kFirstContact = 40s;
// After the reference restarts, the engine still holds a session the peer has forgotten; the
// protocol only gives up on it once a message has gone unanswered for the keepalive and rekey
// time-outs (15 s), so the new handshake takes that long at least.
constexpr auto kAfterRestart = 90s;
constexpr int kPings = 3;
constexpr uint64_t kTransferBytes = 8u << 20;
constexpr uint16_t kTransferPort = 5201;

End Other(End end) { return end == End::kLocal ? End::kRemote : End::kLocal; }

class WireguardInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        topology_ = InteropTopology::Create(&error);
        ASSERT_TRUE(topology_) << error;
    }

    // The driver runs the engine in the sanitizer build too: it must end cleanly on SIGTERM,
    // which a crash, a sanitizer report or a leak at exit would turn into another status.
    void TearDown() override {
        if (!topology_) return;
        int status = topology_->StopDriver();
        if (status != -1) {
            EXPECT_EQ(brenx_test::DescribeWaitStatus(status), "exit 0")
                << topology_->DriverOutput();
        }
    }

    // Responder first: an initiation that reaches a peer not yet configured is lost and only
    // retried seconds later.
    void StartBoth(End initiator) {
        std::string error;
        if (initiator == End::kLocal) {
            ASSERT_TRUE(topology_->StartReference(End::kRemote, &error)) << error;
            ASSERT_TRUE(topology_->StartDriver(&error)) << error;
        } else {
            ASSERT_TRUE(topology_->StartDriver(&error)) << error;
            ASSERT_TRUE(topology_->StartReference(End::kRemote, &error)) << error;
        }
    }

    void ExpectPing(End from, std::chrono::seconds deadline) {
        brenx_test::CommandResult ping = topology_->Ping(from, kPings, deadline);
        EXPECT_TRUE(ping.Succeeded())
            << "ping from " << EndName(from) << ": " << ping.Describe() << "\n"
            << topology_->Diagnostics();
    }

    std::unique_ptr<InteropTopology> topology_;
};

class HandshakeTest : public WireguardInteropTest, public ::testing::WithParamInterface<End> {};

TEST_P(HandshakeTest, CompletesWhicheverSideStartsItAndCarriesPingBothWays) {
    const End initiator = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBoth(initiator));
    ASSERT_EQ(topology_->Reference(End::kRemote)->LatestHandshake(), 0u);

    ExpectPing(initiator, kFirstContact);
    EXPECT_NE(topology_->Reference(End::kRemote)->LatestHandshake(), 0u)
        << topology_->Diagnostics();
    ExpectPing(Other(initiator), kFirstContact);
    // One initiation is enough with a live responder; packets queued meanwhile must not start
    // more, and an engine that only responds initiates nothing.
    EXPECT_EQ(topology_->DriverInitiations(), initiator == End::kLocal ? 1 : 0)
        << topology_->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(WireguardInterop, HandshakeTest,
                         ::testing::Values(End::kLocal, End::kRemote), [](const auto& info) {
                             return std::string(EndName(info.param)) + "Starts";
                         });

struct PacketSize {
    const char* name;
    int payloadBytes;  // ICMP echo payload; the IP packet is 28 bytes larger
};

// Messages carry their packet padded to a multiple of 16 bytes, so sizes on both sides of that
// boundary matter, as does a packet that fills the tunnel's MTU (1420) and one that only
// passes as fragments.
constexpr PacketSize kPacketSizes[] = {
    {"Empty", 0},          // 28-byte packet
    {"MultipleOf16", 20},  // 48: no padding
    {"OnePast", 21},       // 49: 15 bytes of padding
    {"OneShort", 35},      // 63: one byte of padding
    {"FullMtu", 1392},     // 1420: the largest packet the tunnel takes whole
    {"Fragmented", 3000},  // three fragments
};

void PrintTo(const PacketSize& size, std::ostream* out) {
    *out << size.payloadBytes << " payload bytes";
}

class PacketSizeTest : public WireguardInteropTest,
                       public ::testing::WithParamInterface<PacketSize> {};

// The engine must pad what it sends and strip the reference's padding from what it receives,
// whatever the packet's size and IP version (IPv6 comes out of the engine as its own kind): an
// echo reply only comes back when the request arrived unchanged in length and checksum. The
// IPv6 payload is 20 bytes shorter, so that both families' packets have the same size.
TEST_P(PacketSizeTest, EchoPassesBothWaysInBothFamilies) {
    ASSERT_NO_FATAL_FAILURE(StartBoth(End::kLocal));
    ExpectPing(End::kLocal, kFirstContact);
    constexpr int kIpv6HeaderGrowth = 20;
    for (Family family : {Family::kIpv4, Family::kIpv6}) {
        const int payload = family == Family::kIpv4
                                ? GetParam().payloadBytes
                                : std::max(0, GetParam().payloadBytes - kIpv6HeaderGrowth);
        for (End from : {End::kLocal, End::kRemote}) {
            brenx_test::CommandResult ping =
                topology_->Ping(from, kPings, kFirstContact, payload, family);
            EXPECT_TRUE(ping.Succeeded()) << (family == Family::kIpv4 ? "IPv4" : "IPv6") << " from "
                                          << EndName(from) << ": " << ping.Describe() << "\n"
                                          << topology_->Diagnostics();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WireguardInterop, PacketSizeTest, ::testing::ValuesIn(kPacketSizes),
                         [](const auto& info) { return std::string(info.param.name); });

class KeepaliveTest : public WireguardInteropTest {};

// With persistent keepalive on, the engine keeps the reference hearing from it while no packet
// flows: the reference's count of received bytes grows on an idle tunnel.
TEST_F(KeepaliveTest, EngineKeepsAnIdleTunnelAlive) {
    InteropTopology::DriverSettings settings;
    settings.keepaliveSeconds = 1;
    std::string error;
    ASSERT_TRUE(topology_->StartReference(End::kRemote, &error)) << error;
    ASSERT_TRUE(topology_->StartDriver(settings, &error)) << error;
    ExpectPing(End::kLocal, kFirstContact);

    ReferencePeer* reference = topology_->Reference(End::kRemote);
    const uint64_t before = reference->ReceivedBytes();
    constexpr uint64_t kTwoKeepalives = 2 * 32;
    EXPECT_TRUE(brenx_test::WaitUntil(
        [&] { return reference->ReceivedBytes() >= before + kTwoKeepalives; }, 30s))
        << "received " << reference->ReceivedBytes() - before << " bytes while idle\n"
        << topology_->Diagnostics();
}

class BulkTransferTest : public WireguardInteropTest, public ::testing::WithParamInterface<End> {};

// Several megabytes through one TCP stream exercise what a ping does not: many packets per
// session, full-size packets, reordering and loss recovery above the tunnel, and the replay
// window under load. Both ends' SHA-256 must match.
TEST_P(BulkTransferTest, TcpStreamArrivesIntact) {
    const End sender = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBoth(End::kLocal));
    ExpectPing(End::kLocal, kFirstContact);

    TcpTransferResult transfer =
        TransferTcp(topology_->Ns(sender), topology_->Ns(Other(sender)),
                    topology_->TunnelAddress(Other(sender)), kTransferPort, kTransferBytes);
    ASSERT_TRUE(transfer.completed) << transfer.error << "\n" << topology_->Diagnostics();
    EXPECT_EQ(transfer.sent.rfind("bytes=" + std::to_string(kTransferBytes) + " ", 0), 0u)
        << transfer.sent;
    EXPECT_EQ(transfer.received, transfer.sent) << topology_->Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(WireguardInterop, BulkTransferTest,
                         ::testing::Values(End::kLocal, End::kRemote), [](const auto& info) {
                             return std::string(EndName(info.param)) + "Sends";
                         });

class ReferenceRestartTest : public WireguardInteropTest,
                             public ::testing::WithParamInterface<End> {};

// The reference peer loses every session when it restarts. Whoever speaks first afterwards, the
// two must find a new session: the reference by initiating, the engine by noticing that its
// messages go unanswered.
TEST_P(ReferenceRestartTest, TunnelRecoversWhicheverSideSpeaksFirst) {
    const End firstSpeaker = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBoth(End::kLocal));
    ExpectPing(End::kLocal, kFirstContact);
    ASSERT_FALSE(HasFailure());

    std::string error;
    ASSERT_TRUE(topology_->Reference(End::kRemote)->Restart(&error)) << error;
    ASSERT_EQ(topology_->Reference(End::kRemote)->LatestHandshake(), 0u);

    ExpectPing(firstSpeaker, kAfterRestart);
    EXPECT_NE(topology_->Reference(End::kRemote)->LatestHandshake(), 0u)
        << topology_->Diagnostics();
    ExpectPing(Other(firstSpeaker), kFirstContact);
}

INSTANTIATE_TEST_SUITE_P(WireguardInterop, ReferenceRestartTest,
                         ::testing::Values(End::kLocal, End::kRemote), [](const auto& info) {
                             return std::string(EndName(info.param)) + "First";
                         });

class EngineRestartTest : public WireguardInteropTest, public ::testing::WithParamInterface<End> {};

// A new engine tunnel with the same keys (the node after a restart) starts without the session
// the reference still holds. The reference only accepts its handshake if the new initiation's
// timestamp is later than every one it has seen from this key; the engine only answers the
// reference's stale messages once the reference gives up on that session and initiates.
TEST_P(EngineRestartTest, TunnelRecoversWhicheverSideSpeaksFirst) {
    const End firstSpeaker = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartBoth(End::kLocal));
    ExpectPing(End::kLocal, kFirstContact);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(brenx_test::DescribeWaitStatus(topology_->StopDriver()), "exit 0")
        << topology_->DriverOutput();
    std::string error;
    ASSERT_TRUE(topology_->StartDriver(&error)) << error;

    ExpectPing(firstSpeaker, kAfterRestart);
    ExpectPing(Other(firstSpeaker), kFirstContact);
    // The reference must have taken the restarted engine's very first initiation: a timestamp
    // not later than the previous run's would have it dropped and retried seconds later.
    if (firstSpeaker == End::kLocal) {
        EXPECT_EQ(topology_->DriverInitiations(), 1) << topology_->Diagnostics();
    }
}

INSTANTIATE_TEST_SUITE_P(WireguardInterop, EngineRestartTest,
                         ::testing::Values(End::kLocal, End::kRemote), [](const auto& info) {
                             return std::string(EndName(info.param)) + "First";
                         });

class WrongPeerKeyTest : public WireguardInteropTest {};

// An engine told to expect another key must refuse the reference's handshake: nothing reaches
// either side.
TEST_F(WrongPeerKeyTest, EngineRefusesAPeerItWasNotGiven) {
    brenx_test::CommandResult stranger =
        brenx_test::RunCommand({"sh", "-c", "wg genkey | wg pubkey"});
    ASSERT_TRUE(stranger.Succeeded()) << stranger.Describe();
    std::string error;
    InteropTopology::DriverSettings settings;
    settings.peerPublicKey = stranger.output.substr(0, stranger.output.find('\n'));
    ASSERT_TRUE(topology_->StartDriver(settings, &error)) << error;
    ASSERT_TRUE(topology_->StartReference(End::kRemote, &error)) << error;

    brenx_test::CommandResult ping = topology_->Ping(End::kRemote, 1, 12s);
    EXPECT_FALSE(ping.Succeeded()) << topology_->Diagnostics();
    EXPECT_EQ(topology_->Reference(End::kRemote)->LatestHandshake(), 0u)
        << topology_->Diagnostics();
}

}  // namespace
}  // namespace interop
