// What a client's TCP connect through the exit reports, with the real program on a real TUN
// device in the test network: what the destination did. A connect succeeds only once the
// destination has taken the connection; a closed port, a destination that cannot be reached and
// any address of the server host itself (on any of its interfaces) are answered with a refusal
// at once; a destination that never answers leaves the connect waiting until the client gives
// up. Nothing of the client's reaches the server host's own services.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

// A second interface of the server host (a management LAN, a container bridge) and the port of
// the host's own services, on every address of the server's namespace.
constexpr const char* kSecondInterface = "10.99.0.1";
constexpr const char* kHostPort = "7070";
// Routed by the router to the destination host, which drops it: connects there never complete.
constexpr const char* kBlackhole = "203.0.113.99";
// The router has no route there and says so (ICMP): the exit's connect fails at once.
constexpr const char* kBeyondTheRouter = "198.51.100.77";
// The server host's own routes lead nowhere for this network.
constexpr const char* kUnroutable = "198.18.0.5";
constexpr const char* kClosedPort = "5999";

// The server host's own services: print what reaches them, as "tcp PEER" and "udp PEER".
const char* kHostServices = R"(
import socket, sys, threading
port = int(sys.argv[1])
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(('0.0.0.0', port)); t.listen(16)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', port))
def tcp():
    while True:
        c, peer = t.accept(); print('tcp', peer[0], flush=True); c.sendall(b'banner\n'); c.close()
def udp():
    while True:
        data, peer = u.recvfrom(100); print('udp', peer[0], flush=True)
threading.Thread(target=tcp, daemon=True).start()
threading.Thread(target=udp, daemon=True).start()
print('listening', flush=True)
threading.Event().wait()
)";

// HOST PORT: two datagrams, then one connect that gives up after 8 s; prints how it ended and,
// when connected, whether the far end closed or reset the connection within 3 s of a message.
const char* kConnect = R"(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(2): u.sendto(b'probe', (host, port))
try:
    s = socket.create_connection((host, port), timeout=8)
except ConnectionRefusedError: print('refused', flush=True); sys.exit()
except ConnectionResetError: print('reset', flush=True); sys.exit()
except socket.timeout: print('timeout', flush=True); sys.exit()
except OSError as e: print('error', e.errno, flush=True); sys.exit()
s.settimeout(3)
try:
    s.sendall(b'hello')
    print('connected', s.recv(100), flush=True)
except Exception as e: print('connected', type(e).__name__, flush=True)
)";

class ExitDestinations : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(net.Start(VpnNetwork::Options{}, &error)) << error;
        const NetNs& server = net.Ns(Host::Server);
        auto step = [](const NetNs& ns, const std::vector<std::string>& command) {
            auto done = ns.Run(command);
            ASSERT_TRUE(done.Succeeded()) << done.Describe();
        };
        step(net.Router(), {"ip", "route", "add", std::string(kBlackhole) + "/32", "via",
                            VpnNetwork::Address(Host::Destination)});
        step(net.Ns(Host::Destination), {"ip", "route", "add", "blackhole", kBlackhole});
        step(server, {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
        step(server, {"ip", "addr", "add", std::string(kSecondInterface) + "/24", "dev", "lan0"});
        step(server, {"ip", "link", "set", "lan0", "up"});
        step(server, {"ip", "link", "set", "lan1", "up"});
        step(server, {"ip", "route", "add", "unreachable", "198.18.0.0/15"});
        services =
            NsProcess::Start(net.Ns(Host::Destination), {"python3", "-c", kDestination}, &error);
        ASSERT_TRUE(services) << error;
        ASSERT_TRUE(WaitForOutput(*services, "listening", 30s)) << services->Output();
        hostServices =
            NsProcess::Start(server, {"python3", "-c", kHostServices, kHostPort}, &error);
        ASSERT_TRUE(hostServices) << error;
        ASSERT_TRUE(WaitForOutput(*hostServices, "listening", 30s)) << hostServices->Output();
        node = net.StartNode(Host::Server, {"server", "dst-net", "pass-word-d", "srvdst1"}, &error);
        ASSERT_TRUE(node) << error;
        ASSERT_TRUE(WaitForOutput(*node, "Server ready", 60s)) << node->Output();
        client = net.StartNode(Host::Client1,
                               {"client", "laptop", "dst-net", "pass-word-d", "cldst1"}, &error);
        ASSERT_TRUE(client) << error;
        ASSERT_TRUE(WaitForOutput(*client, "Client ready", 60s)) << client->Output();
        auto joined = [&] {
            return node->Output().find("Connection with laptop") != std::string::npos;
        };
        ASSERT_TRUE(WaitUntil(joined, 60s)) << node->Output();
    }

    std::string Run(const char* script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = net.Ns(Host::Client1).Run(argv, 60s);
        EXPECT_TRUE(result.Succeeded()) << result.Describe() << Logs();
        return result.output;
    }
    std::string Logs() {
        return "\nserver:\n" + node->Output() + "\nclient:\n" + client->Output() +
               "\nhost services:\n" + hostServices->Output();
    }

    VpnNetwork net;
    std::unique_ptr<NsProcess> services, hostServices, node, client;
};

TEST_F(ExitDestinations, ConnectsReportWhatTheDestinationDidAndNeverReachTheServerHost) {
    struct Case {
        std::string host;
        const char* port;
        const char* outcome;  // how the client's connect ends
        const char* line;     // the server's line about it, when there is one
    };
    const std::string serverAddress = VpnNetwork::Address(Host::Server);
    const Case cases[] = {
        // Addresses of the server host other than loopback: its underlay and a second interface.
        {kSecondInterface, kHostPort, "refused", "refused - address of the server host"},
        {serverAddress, kHostPort, "refused", "refused - address of the server host"},
        // A port that nobody listens on at the destination.
        {VpnNetwork::Address(Host::Destination), kClosedPort, "refused", "connot connect to"},
        // The router cannot reach it; the server host itself has no route.
        {kBeyondTheRouter, "80", "refused", "connot connect to"},
        {kUnroutable, "80", "refused", "refused - no route to it"},
        // Nobody answers: the connect waits until the client gives up.
        {kBlackhole, "80", "timeout", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + c.port);
        std::string out = Run(kConnect, {c.host, c.port});
        EXPECT_EQ(out, std::string(c.outcome) + "\n") << Logs();
        if (c.line) {
            std::string expected = c.host + ":" + c.port;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    std::string log = node->Output();
                    size_t at = log.find(expected);
                    return at != std::string::npos && log.find(c.line, at) != std::string::npos;
                },
                20s))
                << Logs();
            // These lines are printed at most once a second per kind: let the window pass, or
            // the next case's line would be held back and counted in a later one instead.
            std::this_thread::sleep_for(1200ms);
        }
    }
    // The host's own services never heard from the client, by TCP or by UDP.
    EXPECT_EQ(hostServices->Output().find("tcp "), std::string::npos) << Logs();
    EXPECT_EQ(hostServices->Output().find("udp "), std::string::npos) << Logs();
    // A destination that answers is still reached, also on the server's own LAN.
    std::string echo = Run(kEchoClient, {VpnNetwork::Address(Host::Destination), kEchoPort});
    EXPECT_NE(echo.find("echo still here"), std::string::npos) << echo << Logs();
}

}  // namespace
}  // namespace brenx_test
