// Whole engines: start against the test backend and the test relay on 127.0.0.1, a server and a
// client exchanging packets between their in-memory devices, start checks, device retries, and
// a stop that lets every thread of the engine go.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineNode.h"
#include "common/EngineTestTypes.h"
#include "common/Ipv4UdpPacket.h"
#include "fixtures/backend/TestBackend.h"
#include "fixtures/relay/TestRelay.h"

namespace {

class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        mThreadsBefore = ThreadCount();
        std::string error;
        ASSERT_TRUE(mRelay.Start({}, error)) << error;
        setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
        brenx_test::TestBackend::Options options;
        options.relay = mRelay.Address();
        ASSERT_TRUE(mBackend.Start(options, error)) << error;
        setenv("SSL_CERT_FILE", mBackend.CaFile().c_str(), 1);
    }

    // Writes packets into one device until the other device hands one out (the first packets
    // wait for the handshake); returns what came out.
    bool Carry(Node& from, Node& to, const Bytes& packet, Bytes& out) {
        return LoopTestSupport::WaitFor([&] {
            from.Vpn().Inject(packet);
            return to.Vpn().TakeWritten(out, std::chrono::milliseconds(200));
        });
    }

    size_t mThreadsBefore = 0;
    brenx_test::TestRelay mRelay;
    brenx_test::TestBackend mBackend;
};

TEST_F(TwoNodes, ServerAndClientReachReadyAndCarryPacketsBothWays) {
    {
        Node server(Login(true));
        ASSERT_TRUE(server.Start(mBackend.Host(), kNetwork, true));
        ASSERT_TRUE(server.WaitForStatus(Status::Ready)) << server.Log().All();
        EXPECT_EQ(server.StatusCopy()->subState, 2);

        Node client(Login(false));
        ASSERT_TRUE(client.Start(mBackend.Host(), "client-1", false));
        ASSERT_TRUE(
            LoopTestSupport::WaitFor([&] { return client.Engine().IsInitialRequestDone(); }));
        ASSERT_TRUE(client.WaitForPeers(1)) << client.Log().All();
        // The relay's new configuration sends the server to the backend for the new client.
        mRelay.Control(R"({"op":"config_id","value":2})");
        ASSERT_TRUE(server.WaitForPeers(1)) << server.Log().All();

        // The device was started with the node's own address and the VPN network.
        MemoryVpn::StartCall start = client.Vpn().LastStart();
        EXPECT_FALSE(start.isServer);
        EXPECT_EQ(ntohl(start.ownAddress.s_addr) & 0xFFFF, client.PeerId());
        EXPECT_EQ(start.prefixLength, 16);
        EXPECT_FALSE(start.routes.empty());
        EXPECT_TRUE(start.routes6.empty());

        Bytes out;
        Bytes up = Ipv4Udp(client.VpnAddress().c_str(), server.VpnAddress().c_str(), 1400, 1);
        ASSERT_TRUE(Carry(client, server, up, out)) << client.Log().All() << server.Log().All();
        EXPECT_EQ(out, up);
        ASSERT_TRUE(client.WaitForStatus(Status::Ready));
        EXPECT_EQ(client.StatusCopy()->subState, 1);

        Bytes down = Ipv4Udp(server.VpnAddress().c_str(), client.VpnAddress().c_str(), 64, 9);
        ASSERT_TRUE(Carry(server, client, down, out));
        EXPECT_EQ(out, down);

        // A client sends what leaves the VPN network to its exit server, which hands it to its
        // exits (none in this build: counted and dropped).
        EXPECT_TRUE(client.Stop());
        EXPECT_TRUE(server.Stop());
    }
    EXPECT_TRUE(LoopTestSupport::WaitFor([&] { return ThreadCount() <= mThreadsBefore + 1; }))
        << ThreadCount() << " threads, " << mThreadsBefore << " before";
}

// A burst the device hands over in batches reaches the other device complete and in order,
// across the boundary between two batches, through the relay and back.
TEST_F(TwoNodes, BurstOfDevicePacketsArrivesCompleteAndInOrder) {
    constexpr int kBurst = 100;  // more than one batch, little enough for the sockets' buffers
    Node server(Login(true));
    ASSERT_TRUE(server.Start(mBackend.Host(), kNetwork, true));
    ASSERT_TRUE(server.WaitForStatus(Status::Ready)) << server.Log().All();
    Node client(Login(false));
    ASSERT_TRUE(client.Start(mBackend.Host(), "client-1", false));
    ASSERT_TRUE(client.WaitForPeers(1)) << client.Log().All();
    mRelay.Control(R"({"op":"config_id","value":2})");
    ASSERT_TRUE(server.WaitForPeers(1)) << server.Log().All();
    Bytes out;
    Bytes first = Ipv4Udp(client.VpnAddress().c_str(), server.VpnAddress().c_str(), 64, 200);
    ASSERT_TRUE(Carry(client, server, first, out)) << client.Log().All() << server.Log().All();

    std::vector<Bytes> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(Ipv4Udp(client.VpnAddress().c_str(), server.VpnAddress().c_str(), 64,
                                static_cast<unsigned char>(i)));
    }
    client.Vpn().InjectAll(burst);
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        // Copies of the first packet, sent while the handshake was under way, may come first.
        do {
            ASSERT_TRUE(server.Vpn().TakeWritten(out)) << server.Log().All();
        } while (out == first);
        EXPECT_EQ(out, burst[i]);
    }
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(server.Stop());
}

TEST_F(TwoNodes, DeviceThatFailsToStartIsRetriedUntilItComesUp) {
    Node server(Login(true));
    server.Vpn().FailStarts(3, "device busy");
    ASSERT_TRUE(server.Start(mBackend.Host(), kNetwork, true));
    ASSERT_TRUE(server.Log().WaitFor("Cannot start VPN session: device busy", 3));
    ASSERT_TRUE(server.WaitForStatus(Status::Ready)) << server.Log().All();
    EXPECT_EQ(server.Vpn().StartCount(), 4);
    EXPECT_EQ(server.Log().Count("Cannot start VPN session: device busy"), 3u);
    EXPECT_TRUE(server.Vpn().LastStart().isServer);
}

TEST_F(TwoNodes, RegistrationRunLogsInAndStartsNothingElse) {
    Node server(Login(true));
    ASSERT_TRUE(server.Engine().startVPN(mBackend.Host(), kNetwork, true, true,
                                         std::shared_ptr<CVpnWrapper>(), ".", true));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return server.Engine().IsInitialRequestDone(); }));
    auto status = server.StatusCopy();
    EXPECT_EQ(status->peerId, 1u);
    EXPECT_FALSE(status->peerInfoRequest.peerData.pinHash.empty());
    EXPECT_FALSE(Access::Relay(server.Engine()).hasSocket);
    EXPECT_EQ(server.Vpn().StartCount(), 0);
    // The backend knows the node: the stop tells it that the node stopped.
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Log().WaitFor("Stop VPN: DB updated"));
    std::string state = mBackend.Control(R"({"op":"state"})");
    EXPECT_TRUE(state.find("\"stopped\": true") != std::string::npos ||
                state.find("\"stopped\":true") != std::string::npos)
        << state;
}

TEST(CTrafficProcessorLifecycle, StartChecksRefuseBadNamesAndHosts) {
    struct Case {
        std::string host, name;
        bool accepted;
        const char* text;
    } cases[] = {
        {"", "node", false, "Backend hostname is empty"},
        {"", "", false, "The name cannot be empty"},
        {"localhost:9", std::string(51, 'n'), false, "The name is too long"},
        {"localhost:9", std::string(50, 'n'), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Node node(Login(false));
        bool started = node.Start(c.host, c.name, false);
        EXPECT_EQ(started, c.accepted);
        auto status = node.StatusCopy();
        EXPECT_EQ(status->connectionStatus, c.accepted ? Status::Initializing : Status::Error);
        // An accepted start goes on to its first exchange, whose failure may already show.
        if (!c.accepted) {
            EXPECT_EQ(status->statusText, c.text);
        }
    }
}

TEST(CTrafficProcessorLifecycle, ConnectLineNamesTheHostUpToItsFirstDot) {
    struct Case {
        const char* host;
        const char* line;
    } cases[] = {{"127.0.0.1:9", "Connect VPN using 127"},
                 {"localhost:9", "Connect VPN using localhost:9"}};
    for (const Case& c : cases) {
        Node node(Login(false));
        node.Log().Transfer()->SetScreenLevel(CLogEvent::kVerbose);
        ASSERT_TRUE(node.Start(c.host, "node", false));
        EXPECT_TRUE(node.Log().WaitFor(c.line));
        EXPECT_EQ(node.Log().Count("Connect VPN using "), 1u);
    }
}

}  // namespace
