// Faults around a running network of the real program, and its way back from each: the relay
// restarted or gone silent, the backend away when the nodes start, a client killed outright, and
// credentials that the backend refuses. After every fault a ping crosses the tunnel and TCP
// transfers leave through the server's exit, every byte checked by Python's hashlib on both ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The backend makes this network itself from the password, so nodes log in to it from the start.
constexpr const char* kNetwork = "fault-net";
constexpr const char* kPassword = "pass-word-f";
constexpr const char* kClientName = "laptop";
const std::vector<std::string> kServerArgs = {"server", kNetwork, kPassword, "srvfault1"};
const std::vector<std::string> kClientArgs = {"client", kClientName, kNetwork, kPassword,
                                              "clfault1"};
const std::string kTransferSize = std::to_string(1 << 20);
// Generous: a sanitizer build on a busy machine is slow, and nothing is asserted on time.
constexpr auto kLimit = 90s;

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

bool ExitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// One network for the tests of one process: each fault leaves the nodes running and carrying
// traffic for the next, and a test starts whichever node is not running, so each runs alone too.
class ProgramFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net = new VpnNetwork;
        VpnNetwork::Options options;
        options.clients = 2;  // the second client's namespace hosts the refused logins
        options.seedNetworks = {std::string(kNetwork) + ":" + kPassword};
        std::string error;
        if (!net->Start(options, &error)) {
            setupError = "network: " + error;
            return;
        }
        destination =
            NsProcess::Start(net->Ns(Host::Destination), {"python3", "-c", kDestination}, &error);
        if (!destination || !WaitForOutput(*destination, "listening", 30s))
            setupError = "destination: " + error + (destination ? destination->Output() : "");
    }
    static void TearDownTestSuite() {
        client.reset();
        server.reset();
        destination.reset();
        delete net;
        net = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }

    static std::unique_ptr<NsProcess> StartNode(Host host, const std::vector<std::string>& args) {
        std::string error;
        auto node = net->StartNode(host, args, &error);
        EXPECT_TRUE(node) << error;
        return node;
    }
    static bool Running(std::unique_ptr<NsProcess>& node) { return node && node->Running(); }

    // Starts whichever node is not running and waits until both are ready.
    void NodesUp() {
        if (!Running(server)) server = StartNode(Host::Server, kServerArgs);
        ASSERT_TRUE(server);
        ASSERT_TRUE(WaitForOutput(*server, "Server ready", kLimit)) << Logs();
        if (!Running(client)) client = StartNode(Host::Client1, kClientArgs);
        ASSERT_TRUE(client);
        ASSERT_TRUE(WaitForOutput(*client, "Client ready", kLimit)) << Logs();
    }

    // Clean stops, so that the backend lists neither node as live any more.
    void NodesDown() {
        for (auto* node : {&client, &server}) {
            if (!Running(*node)) continue;
            kill((*node)->Pid(), SIGINT);
            EXPECT_TRUE(ExitedWith((*node)->WaitForExit(kLimit), 0)) << (*node)->Output();
        }
        client.reset();
        server.reset();
    }

    // Waits until both nodes have printed text more often than they had before.
    bool WaitForMore(const std::string& text, size_t serverBefore, size_t clientBefore) {
        return WaitUntil(
            [&] {
                return Count(server->Output(), text) > serverBefore &&
                       Count(client->Output(), text) > clientBefore;
            },
            kLimit);
    }

    // The way back: the first echo through the tunnel, then a ping without loss and a megabyte
    // each way through the server's exit, checked byte for byte.
    void ExpectTrafficPasses(const std::string& after) {
        SCOPED_TRACE(after);
        const NetNs& from = net->Ns(Host::Client1);
        std::string serverVpn = VpnAddress(net->Ns(Host::Server));
        ASSERT_FALSE(serverVpn.empty()) << Logs();
        auto echoes = [&] {
            return from.Run({"ping", "-c", "1", "-W", "1", serverVpn}, 10s).Succeeded();
        };
        ASSERT_TRUE(WaitUntil(echoes, kLimit, 200ms)) << Logs();
        auto ping = from.Run({"ping", "-c", "5", "-i", "0.2", "-W", "5", serverVpn}, 60s);
        EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.Describe();

        std::string destinationAddress = VpnNetwork::Address(Host::Destination);
        auto up = from.Run(
            {"python3", "-c", kUpload, destinationAddress, kUpPort, kTransferSize, "21"}, 180s);
        EXPECT_NE(up.output.find("match from " + VpnNetwork::Address(Host::Server)),
                  std::string::npos)
            << up.Describe() << Logs();
        auto down = from.Run(
            {"python3", "-c", kDownload, destinationAddress, kDownPort, kTransferSize, "22"}, 180s);
        EXPECT_EQ(down.output, "match\n") << down.Describe() << Logs();
    }

    // The public key each node last gave the backend.
    std::string PublicKey(const std::string& peer) {
        json state = json::parse(net->Backend().Control(R"({"op":"state"})"), nullptr, false);
        const json* key = &state;
        for (const char* step : {"networks", kNetwork, "peers", peer.c_str(), "peer_data"}) {
            if (!key->is_object() || !key->contains(step)) return "";
            key = &(*key)[step];
        }
        return key->value("public_key", "");
    }

    static std::string Logs() {
        return "\nserver:\n" + (server ? server->Output() : "") + "\nclient:\n" +
               (client ? client->Output() : "");
    }

    static inline VpnNetwork* net = nullptr;
    static inline std::unique_ptr<NsProcess> destination;
    static inline std::unique_ptr<NsProcess> server;
    static inline std::unique_ptr<NsProcess> client;
    static inline std::string setupError;
};

TEST_F(ProgramFaults, NodesStartedWhileTheBackendIsAwayComeUpWhenItReturns) {
    NodesDown();
    net->Backend().Halt();
    server = StartNode(Host::Server, kServerArgs);
    client = StartNode(Host::Client1, kClientArgs);
    ASSERT_TRUE(server && client);
    // Each refused exchange is reported, and tried again.
    const std::string refused = "Could not connect to backend";
    ASSERT_TRUE(WaitForMore(refused, 1, 1)) << Logs();
    // At the default level the line is bare: the cause is verbose detail, and an unreachable
    // backend has no line of its own.
    for (NsProcess* node : {server.get(), client.get()}) {
        EXPECT_GE(Count(node->Output(), "[E] Could not connect to backend\n"), 1u) << Logs();
        EXPECT_EQ(Count(node->Output(), "Could not connect to backend:"), 0u) << Logs();
        EXPECT_EQ(Count(node->Output(), "[E] "), Count(node->Output(), "[E] Could not connect"))
            << Logs();
    }
    EXPECT_EQ(server->Output().find("ready"), std::string::npos) << Logs();
    EXPECT_EQ(client->Output().find("ready"), std::string::npos) << Logs();

    std::string error;
    ASSERT_TRUE(net->Backend().Resume(error)) << error;
    NodesUp();
    ExpectTrafficPasses("the backend's return");
}

TEST_F(ProgramFaults, RelayRestartedWithANewSessionMakesNodesRebuildWithNewKeys) {
    NodesUp();
    const std::string serverKey = PublicKey(kNetwork), clientKey = PublicKey(kClientName);
    ASSERT_FALSE(serverKey.empty() || clientKey.empty());
    const std::string rebuilt = "The tunnel will be rebuilt after being inactive";
    size_t serverBefore = Count(server->Output(), rebuilt);
    size_t clientBefore = Count(client->Output(), rebuilt);

    TestRelay::Counters counters;
    ASSERT_TRUE(net->Relay().ReadCounters(counters));
    json restart = {{"op", "restart"}, {"session_token", counters.sessionToken + 1}};
    ASSERT_NE(net->Relay().Control(restart.dump()).find("true"), std::string::npos);

    ASSERT_TRUE(WaitForMore(rebuilt, serverBefore, clientBefore)) << Logs();
    ExpectTrafficPasses("the relay's restart");
    // The rebuild made new keys and gave them to the backend in a "set" exchange.
    EXPECT_NE(PublicKey(kNetwork), serverKey);
    EXPECT_NE(PublicKey(kClientName), clientKey);
}

TEST_F(ProgramFaults, RelaySilentPastTheNoDataLimitNodesRecover) {
    NodesUp();
    const std::string recovering = "Too many unacknowledged beats: restarting";
    size_t serverBefore = Count(server->Output(), recovering);
    size_t clientBefore = Count(client->Output(), recovering);
    ASSERT_NE(net->Relay().Control(R"({"op":"silence","on":true})").find("true"),
              std::string::npos);
    bool recovered = WaitForMore(recovering, serverBefore, clientBefore);
    ASSERT_NE(net->Relay().Control(R"({"op":"silence","on":false})").find("true"),
              std::string::npos);
    ASSERT_TRUE(recovered) << Logs();
    ExpectTrafficPasses("the relay's silence");
}

TEST_F(ProgramFaults, ClientKilledAndStartedAgainIsTakenBackByTheServer) {
    NodesUp();
    kill(client->Pid(), SIGKILL);
    auto status = client->WaitForExit(kLimit);
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << client->Output();
    // Nothing told the relay or the backend: the server still holds the old client's tunnel.
    client = StartNode(Host::Client1, kClientArgs);
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForOutput(*client, "Client ready", kLimit)) << Logs();
    ExpectTrafficPasses("the client's restart");
}

// A client whose login the backend refuses says why in a clear error line, never becomes ready,
// keeps trying, and stops cleanly on SIGINT with status 0.
TEST_F(ProgramFaults, RefusedLoginsAreReportedUntilTheClientIsStopped) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {"client", "tablet", kNetwork, "not-the-password", "clbad1"},
         "Authentication failed. Please make sure that the provided credentials are correct."},
        {"unknown server",
         {"client", "tablet", "no-such-net", kPassword, "clbad2"},
         "Server not found. Please make sure that the provided credentials are correct."},
    };
    // Side by side: neither gets as far as making a VPN device.
    std::vector<std::unique_ptr<NsProcess>> nodes;
    for (const Case& c : cases) {
        std::string error;
        nodes.push_back(net->StartNode(Host::Client2, c.args, &error));
        ASSERT_TRUE(nodes.back()) << c.what << ": " << error;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        NsProcess& node = *nodes[i];
        const std::string line = std::string("[E] ") + cases[i].text;
        EXPECT_TRUE(WaitUntil([&] { return Count(node.Output(), line) >= 2; }, kLimit))
            << node.Output();
        kill(node.Pid(), SIGINT);
        EXPECT_TRUE(ExitedWith(node.WaitForExit(kLimit), 0)) << node.Output();
        EXPECT_EQ(node.Output().find("Client ready"), std::string::npos) << node.Output();
        EXPECT_NE(node.Output().find("Client stopped"), std::string::npos) << node.Output();
    }
}

}  // namespace
}  // namespace brenx_test
