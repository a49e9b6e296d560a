// Traffic through a running network: a server and two clients of the real program in their own
// namespaces, and a destination host that only the server's exit reaches for the clients. What
// goes through is checked by Python's own hashlib on both ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

// Port 5009 is not among the four the destination script listens on, so a connection to it is
// refused at the destination itself.
constexpr const char* kClosedPort = "5009";

// Opens ARGV3 connections at once, one thread each; a connection counts only when the reply is
// exactly the "hello i" it sent, and failures print their index and exception instead.
const char* kParallel = R"(
import socket, sys, threading
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
done = []
def one(i):
    try:
        with socket.create_connection((host, port), timeout=120) as s:
            message = f"hello {i}".encode()
            s.sendall(message)
            if s.recv(100) == message: done.append(i)
    except Exception as e:
        print('error', i, e)
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print('completed', len(done))
)";

// Tells apart the ways a connection can end: an accept that closes at once prints "eof", so only
// "reset" or "refused" show that the refusal reached the client.
const char* kRefused = R"(
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
    print('eof' if s.recv(1) == b'' else 'data')
except socket.timeout: print('timeout')
except ConnectionResetError: print('reset')
except ConnectionRefusedError: print('refused')
)";

// Opens connections, says so, holds them a while, then closes them all.
const char* kHold = R"(
import socket, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = [socket.create_connection((host, port), timeout=60) for _ in range(count)]
for s in held: s.sendall(b'x')
print('open', flush=True)
time.sleep(float(sys.argv[4]))
for s in held: s.close()
print('closed', flush=True)
)";

// One network for the whole suite: bringing nodes up is the slow part.
class ProgramTraffic : public ::testing::Test {
protected:
    // Setup failures are stored in setupError rather than asserted, because a fatal assertion here
    // would not stop the tests; each test's SetUp reports the stored reason instead.
    static void SetUpTestSuite() {
        net = new VpnNetwork;
        std::string error;
        VpnNetwork::Options options;
        options.clients = 2;
        if (!net->Start(options, &error)) {
            setupError = "network: " + error;
            return;
        }
        destination =
            NsProcess::Start(net->Ns(Host::Destination), {"python3", "-c", kDestination}, &error)
                .release();
        server =
            net->StartNode(Host::Server, {"server", "exit-net", "pass-word-9", "srvinst9"}, &error)
                .release();
        // The clients start only after this point, so the server is ready before they ask for it.
        if (!server || !destination || !WaitForOutput(*server, "Server ready", 90s) ||
            !WaitForOutput(*destination, "listening", 30s)) {
            // The error text comes from whichever start failed; the server's output is added only
            // when it exists.
            setupError = "server: " + error + (server ? server->Output() : "");
            return;
        }
        client1 = net->StartNode(Host::Client1,
                                 {"client", "laptop", "exit-net", "pass-word-9", "clinst1"}, &error)
                      .release();
        client2 = net->StartNode(Host::Client2,
                                 {"client", "phone", "exit-net", "pass-word-9", "clinst2"}, &error)
                      .release();
        if (!client1 || !client2) {
            setupError = "clients: " + error;
            return;
        }
        // The test relay raises its config id as nodes join, so every node fetches the others.
        auto ready = [&] {
            // Ready means both clients printed "Client ready" and the server logged a connection
            // with each by name.
            for (NsProcess* client : {client1, client2})
                if (client->Output().find("Client ready") == std::string::npos) return false;
            return server->Output().find("Connection with laptop") != std::string::npos &&
                   server->Output().find("Connection with phone") != std::string::npos;
        };
        // On timeout, all three outputs go into setupError so that every test shows where the join
        // stalled.
        if (!WaitUntil(ready, 120s)) {
            setupError = "clients:\n" + client1->Output() + "\n" + client2->Output() +
                         "\nserver:\n" + server->Output();
        }
    }
    static void TearDownTestSuite() {
        // Clients are deleted before the server, and the network last; deleting a null pointer
        // does nothing, so this also holds after a setup that stopped early.
        for (NsProcess* node : {client1, client2, server, destination}) delete node;
        client1 = client2 = server = destination = nullptr;
        delete net;
        net = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }

    // Runs a Python snippet in a client's namespace (the first one unless named); its output.
    std::string FromClient(const char* script, std::vector<std::string> args,
                           Host client = Host::Client1, std::chrono::seconds limit = 240s) {
        // Arguments after the script become sys.argv[1] onward in Python.
        std::vector<std::string> argv = {"python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = net->Ns(client).Run(argv, limit);
        EXPECT_TRUE(result.Succeeded()) << result.Describe() << Logs();
        // Output is returned even on failure, so the caller's own match check also shows it.
        return result.output;
    }
    static std::string Logs() {
        return "\nserver:\n" + server->Output() + "\nclient 1:\n" + client1->Output() +
               "\nclient 2:\n" + client2->Output();
    }
    static std::string DestinationAddress() { return VpnNetwork::Address(Host::Destination); }

    static inline VpnNetwork* net = nullptr;
    static inline NsProcess* destination = nullptr;
    static inline NsProcess* server = nullptr;
    static inline NsProcess* client1 = nullptr;
    static inline NsProcess* client2 = nullptr;
    static inline std::string setupError;
};

TEST_F(ProgramTraffic, EachClientPingsTheServerAndTheOtherClientByVpnAddress) {
    const struct {
        Host from;
        Host to;
    } cases[] = {{Host::Client1, Host::Server},
                 {Host::Client1, Host::Client2},
                 {Host::Client2, Host::Server},
                 {Host::Client2, Host::Client1}};
    // VpnAddress takes the first 172.30. address the target's kernel shows; an empty one means the
    // node has no VPN address yet.
    for (const auto& c : cases) {
        std::string address = VpnAddress(net->Ns(c.to));
        ASSERT_FALSE(address.empty());
        auto ping = net->Ns(c.from).Run({"ping", "-c", "3", "-W", "5", address});
        EXPECT_TRUE(ping.Succeeded()) << address << ": " << ping.Describe() << Logs();
    }
}

TEST_F(ProgramTraffic, MegabytesGoBothWaysThroughTheServersExitUnchanged) {
    // 4 << 20 is 4194304 bytes (4 MiB); the seed counts 11, 12, 13 and 14, so each of the four
    // transfers carries different data.
    const std::string size = std::to_string(4 << 20);
    int seed = 11;
    for (Host client : {Host::Client1, Host::Client2}) {
        SCOPED_TRACE(client == Host::Client1 ? "client 1" : "client 2");
        std::string up = FromClient(
            kUpload, {DestinationAddress(), kUpPort, size, std::to_string(seed++)}, client);
        // The destination sees the server's own address, not the client's.
        EXPECT_NE(up.find("match from " + VpnNetwork::Address(Host::Server)), std::string::npos)
            << up;
        std::string down = FromClient(
            kDownload, {DestinationAddress(), kDownPort, size, std::to_string(seed++)}, client);
        // "mismatch" contains "match", so the first check alone would pass a failed transfer; the
        // second rules that out.
        EXPECT_NE(down.find("match"), std::string::npos) << down;
        EXPECT_EQ(down.find("mismatch"), std::string::npos) << down;
    }
}

TEST_F(ProgramTraffic, TwoHundredShortConnectionsAtOnceAllComplete) {
    // Only "completed 200" passes: a single lost or wrong echo lowers the count.
    std::string out = FromClient(kParallel, {DestinationAddress(), kEchoPort, "200"});
    EXPECT_NE(out.find("completed 200"), std::string::npos) << out;
}

TEST_F(ProgramTraffic, RefusingDestinationResetsTheClientsConnection) {
    std::string out = FromClient(kRefused, {DestinationAddress(), kClosedPort});
    bool told = out.find("reset") != std::string::npos || out.find("refused") != std::string::npos;
    EXPECT_TRUE(told) << out;
}

TEST_F(ProgramTraffic, StalledTransferResumesWithoutLoss) {
    // The stall port's handler sleeps 5 s before reading, so the 4 MiB upload fills the buffers
    // along the path and has to resume once reading starts.
    std::string up =
        FromClient(kUpload, {DestinationAddress(), kStallPort, std::to_string(4 << 20), "13"});
    // "mismatch from" also contains "match from", hence the second check.
    EXPECT_NE(up.find("match from"), std::string::npos) << up;
    EXPECT_EQ(up.find("mismatch"), std::string::npos) << up;
}

TEST_F(ProgramTraffic, EndedSessionsGiveTheirSocketsBack) {
    // The server's descriptor count before any flow is the baseline for both checks below.
    size_t before = OpenDescriptors(server->Pid());
    std::string error;
    // Holds 20 connections to the upload port for 3 s; that handler reads until EOF, so every flow
    // stays open until the script closes it.
    std::vector<std::string> argv = {"python3", "-c", kHold, DestinationAddress(),
                                     kUpPort,   "20", "3"};
    auto holder = NsProcess::Start(net->Ns(Host::Client1), argv, &error);
    ASSERT_TRUE(holder) << error;
    ASSERT_TRUE(WaitForOutput(*holder, "open", 60s)) << holder->Output();
    // Each flow holds its accepted and its remote socket while it is open.
    EXPECT_GE(OpenDescriptors(server->Pid()), before + 40);
    ASSERT_TRUE(WaitForOutput(*holder, "closed", 60s)) << holder->Output();
    // Closing can take a while to reach the server, so the count is polled for up to 60 s until it
    // is back at the baseline or below.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(server->Pid()) <= before; }, 60s))
        << OpenDescriptors(server->Pid()) << " descriptors, " << before << " before";
}

}  // namespace
}  // namespace brenx_test
