// What a server's exit admits, with the real program on a real TUN device in the test network:
// nothing addressed into the VPN network that no node holds (the server's device holds the whole
// network, so such a flow would come back through it again and again), and no more flows from
// one client than its share of the server's descriptors.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

// The server runs with this open-file limit: its exit then gives one client at most 384 of its
// descriptors (192 TCP flows), and a flood of kFloodFlows would take more than the whole limit.
constexpr const char* kServerOpenFiles = "--nofile=1024:1024";
constexpr int kPerClientTcpFlows = 192;
constexpr int kFloodFlows = 700;
// Routed by the router to the destination host, which drops it: connects there never complete.
constexpr const char* kBlackhole = "203.0.113.99";

// The end of the probes below: one connect to host and port, and how it ended.
const std::string kConnectOutcome = R"(
try:
    s = socket.create_connection((host, port), timeout=10)
    print('connected', flush=True)
except ConnectionRefusedError: print('refused', flush=True)
except ConnectionResetError: print('reset', flush=True)
except socket.timeout: print('timeout', flush=True)
)";

// HOST PORT: a few datagrams to HOST, then one connect; prints how the connect ended.
const std::string kProbe = R"(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(3): u.sendto(b'probe', (host, port))
for other in ('172.30.0.0', '172.30.255.254'):
    u.sendto(b'probe', (other, port))
)" + kConnectOutcome;

// An operator's route on the server host that sends a prefix into the server's own device (a
// cluster's service network, say), and an address in it.
constexpr const char* kRoutedIntoDevice = "10.96.0.0/16";
constexpr const char* kIntoDevice = "10.96.0.5";

// A prefix that the server host routes out through its LAN as usual, and a policy rule that
// sends the server's own packets there, by their source address, into a table whose default
// route is the server's device: the route check, which asks about the destination alone, sees
// the LAN, while the exit's sockets, routed with their source, send into the device.
constexpr const char* kRoutedBySource = "10.102.0.0/16";
constexpr const char* kBySource = "10.102.0.10";
constexpr const char* kDeviceTable = "103";

// HOST PORT udp|tcp: one datagram to HOST, or one connect; prints how it ended.
const std::string kOneFlow = R"(
import socket, sys
host, port, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == 'udp':
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'probe', (host, port))
    print('sent', flush=True); sys.exit()
)" + kConnectOutcome;

// HOST PORT N: N connects at once, without waiting for each; prints how many completed and how
// many were refused, then holds them until killed.
const char* kFlood = R"(
import errno, select, socket, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pending = {}
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((host, port))
    pending[s.fileno()] = s
connected = refused = 0
poller = select.poll()
for fd in pending: poller.register(fd, select.POLLOUT)
end = time.time() + 30
while pending and time.time() < end:
    for fd, _ in poller.poll(1000):
        s = pending.pop(fd, None)
        if s is None: continue
        poller.unregister(fd)
        error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error == 0: connected += 1
        elif error in (errno.ECONNREFUSED, errno.ECONNRESET): refused += 1
print(f'connected {connected} refused {refused} pending {len(pending)}', flush=True)
time.sleep(300)
)";

class ExitAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        VpnNetwork::Options options;
        options.clients = 2;
        ASSERT_TRUE(net.Start(options, &error)) << error;
        std::string destination = VpnNetwork::Address(Host::Destination);
        auto route = net.Router().Run(
            {"ip", "route", "add", std::string(kBlackhole) + "/32", "via", destination});
        ASSERT_TRUE(route.Succeeded()) << route.Describe();
        route = net.Ns(Host::Destination).Run({"ip", "route", "add", "blackhole", kBlackhole});
        ASSERT_TRUE(route.Succeeded()) << route.Describe();
        services =
            NsProcess::Start(net.Ns(Host::Destination), {"python3", "-c", kDestination}, &error);
        ASSERT_TRUE(services) << error;
        ASSERT_TRUE(WaitForOutput(*services, "listening", 30s)) << services->Output();
        std::vector<std::string> args = {kServerOpenFiles, BRENX_BINARY_PATH, "server",
                                         "adm-net",        "pass-word-a",     "srvadm1"};
        server = NsProcess::Start(net.Ns(Host::Server), net.NodeCommand(args, "prlimit"), &error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
        const struct {
            Host host;
            const char* name;
            const char* instance;
        } nodes[] = {{Host::Client1, "laptop", "cladm1"}, {Host::Client2, "phone", "cladm2"}};
        for (const auto& c : nodes) {
            auto node = net.StartNode(
                c.host, {"client", c.name, "adm-net", "pass-word-a", c.instance}, &error);
            ASSERT_TRUE(node) << error;
            ASSERT_TRUE(WaitForOutput(*node, "Client ready", 60s)) << node->Output();
            clients.push_back(std::move(node));
        }
        auto joined = [&] {
            return server->Output().find("Connection with laptop") != std::string::npos &&
                   server->Output().find("Connection with phone") != std::string::npos;
        };
        ASSERT_TRUE(WaitUntil(joined, 60s)) << server->Output();
    }

    std::string Run(Host host, const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = net.Ns(host).Run(argv, 60s);
        EXPECT_TRUE(result.Succeeded()) << result.Describe() << Logs();
        return result.output;
    }
    // A new flow of the second client through the exit, echoed by the destination.
    bool SecondClientStillGetsThrough() {
        std::string out =
            Run(Host::Client2, kEchoClient, {VpnNetwork::Address(Host::Destination), kEchoPort});
        return out.find("echo still here") != std::string::npos;
    }
    // The name of the server's VPN device, as the server logged it.
    std::string ServerDevice() {
        const std::string opened = "VPN interface opened ";
        std::string output = server->Output();
        size_t at = output.find(opened);
        if (at == std::string::npos) return "";
        at += opened.size();
        return output.substr(at, output.find('\n', at) - at);
    }
    // One UDP datagram and one SYN from a client to destination, port 9999: each is refused with
    // the line of a route into the device (the SYN answered with a reset), no flow of the server
    // host's own follows, another client still gets through, and the server's descriptors come
    // back to rest.
    void ExpectFlowsRefusedAsLeadingIntoTheDevice(const char* destination) {
        size_t before = OpenDescriptors(server->Pid());
        const std::string refused =
            ":9999 from laptop refused - its route leads back into the VPN device";
        const struct {
            const char* kind;
            const char* outcome;  // how the client's side ended
            std::string line;     // the server's line about it
        } cases[] = {
            {"udp", "sent", "UDP " + std::string(destination) + refused},
            {"tcp", "refused", "TCP " + std::string(destination) + refused},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.kind);
            std::string out = Run(Host::Client1, kOneFlow, {destination, "9999", c.kind});
            EXPECT_EQ(out, std::string(c.outcome) + "\n") << Logs();
            EXPECT_TRUE(
                WaitUntil([&] { return server->Output().find(c.line) != std::string::npos; }, 20s))
                << Logs();
            // These lines are printed at most once a second: let the window pass, or the next
            // case's line would be held back.
            std::this_thread::sleep_for(1200ms);
        }
        EXPECT_EQ(server->Output().find("from localhost"), std::string::npos) << Logs();
        EXPECT_TRUE(SecondClientStillGetsThrough()) << Logs();
        size_t after = OpenDescriptors(server->Pid());
        EXPECT_LE(after, before + 4) << after << " descriptors, " << before << " before" << Logs();
    }
    std::string Logs() {
        std::string text = "\nserver:\n" + server->Output();
        for (const auto& client : clients) text += "\nclient:\n" + client->Output();
        return text;
    }

    VpnNetwork net;
    std::unique_ptr<NsProcess> services;
    std::unique_ptr<NsProcess> server;
    std::vector<std::unique_ptr<NsProcess>> clients;
};

TEST_F(ExitAdmission, FlowsToUnheldVpnAddressesAreRefusedAndNeverLoopThroughTheDevice) {
    size_t before = OpenDescriptors(server->Pid());
    // From a client, and from the server host itself, whose routes send the whole VPN network
    // into the server's device.
    for (Host from : {Host::Client1, Host::Server}) {
        SCOPED_TRACE(VpnNetwork::Address(from));
        for (const char* port : {"80", "9999"}) {
            std::string out = Run(from, kProbe, {"172.30.5.5", port});
            // The exit answers the SYN with a reset, as a host that refuses it would; it never
            // completes a connection to a node that does not exist.
            EXPECT_NE(out.find("refused"), std::string::npos) << out << Logs();
        }
    }
    // The exit still carries new flows, and the probes left nothing behind in the server.
    EXPECT_TRUE(SecondClientStillGetsThrough()) << Logs();
    size_t after = OpenDescriptors(server->Pid());
    EXPECT_LE(after, before + 4) << after << " descriptors, " << before << " before" << Logs();
}

TEST_F(ExitAdmission, OneClientFloodingABlackholeLeavesTheOtherItsNewFlows) {
    std::string error;
    auto flood = NsProcess::Start(
        net.Ns(Host::Client1),
        {"python3", "-c", kFlood, kBlackhole, "80", std::to_string(kFloodFlows)}, &error);
    ASSERT_TRUE(flood) << error;
    ASSERT_TRUE(WaitForOutput(*flood, "connected ", 60s)) << flood->Output() << Logs();
    // The flows within the client's share wait for a destination that never answers; the rest
    // are reset at once.
    std::string out = flood->Output();
    int connected = 0, refused = 0, pending = 0;
    ASSERT_EQ(sscanf(out.c_str() + out.find("connected "), "connected %d refused %d pending %d",
                     &connected, &refused, &pending),
              3)
        << out;
    EXPECT_EQ(connected, 0) << out;
    EXPECT_LE(pending, kPerClientTcpFlows) << out;
    EXPECT_GE(refused, kFloodFlows - kPerClientTcpFlows) << out;
    // The other client's new flows still go through while the flood's flows are held.
    EXPECT_TRUE(SecondClientStillGetsThrough()) << Logs();
    // The server's log printer prints the refusals on a thread of its own, in no order with the
    // resets that the flood counted: the line is waited for.
    EXPECT_TRUE(WaitForOutput(*server, "laptop refused - the client's flow limit is reached", 60s))
        << Logs();
}

TEST_F(ExitAdmission, FlowsWhoseRouteLeadsBackIntoTheServersDeviceAreRefusedAndNeverLoop) {
    const std::string device = ServerDevice();
    ASSERT_FALSE(device.empty()) << Logs();
    auto route = net.Ns(Host::Server).Run({"ip", "route", "add", kRoutedIntoDevice, "dev", device});
    ASSERT_TRUE(route.Succeeded()) << route.Describe();
    // Nothing went into the device and came back as a flow of the server host's own, and the
    // refused flows left nothing behind.
    ExpectFlowsRefusedAsLeadingIntoTheDevice(kIntoDevice);
}

TEST_F(ExitAdmission, FlowsThatAPolicyRuleSendsBackIntoTheServersDeviceAreRefusedAndNeverLoop) {
    const std::string device = ServerDevice();
    ASSERT_FALSE(device.empty()) << Logs();
    const std::string gateway = "198.51.100.5";  // the router's side of the server's link
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "route", "add", kRoutedBySource, "via", gateway},
          {"ip", "route", "add", "default", "dev", device, "table", kDeviceTable},
          {"ip", "rule", "add", "from", VpnNetwork::Address(Host::Server), "to", kRoutedBySource,
           "table", kDeviceTable}}) {
        auto done = net.Ns(Host::Server).Run(command);
        ASSERT_TRUE(done.Succeeded()) << done.Describe();
    }
    // The exit's packets came back from the device once and went no further: no flow of the
    // server host's own, and the refused flows left nothing behind.
    ExpectFlowsRefusedAsLeadingIntoTheDevice(kBySource);
}

}  // namespace
}  // namespace brenx_test
