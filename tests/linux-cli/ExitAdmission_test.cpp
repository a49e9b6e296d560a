// What a server's exit admits, with the real program on a real TUN device in the test network:
// nothing addressed into the VPN network that no node holds (the server's device holds the whole
// network, so such a flow would come back through it again and again), no more flows from one
// client than its share of the server's descriptors, and no packet of another socket of the
// server host taken for the exit's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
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

// The ends of the server's sockets connected to PEER PORT, as /proc/net/PROTOCOL lists them to
// every user of the namespace; the start of the two scripts below.
const std::string kExitSockets = R"(
import socket, struct, sys
peer, port, to, to_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def end(text):
    address, number = text.split(':')
    return socket.inet_ntoa(struct.pack('=I', int(address, 16))), int(number, 16)
def exit_sockets(protocol):
    with open('/proc/net/' + protocol) as table:
        rows = [line.split() for line in list(table)[1:]]
    return [end(row[1]) for row in rows if row[3] == '01' and end(row[2]) == (peer, port)]
)";

// Socket option of Linux 6.3 and later (linux/in.h): the range of local ports the kernel picks
// from at a socket's connect, the lowest in the low 16 bits, the highest in the high ones.
constexpr int kIpLocalPortRange = 51;

// PEER PORT TO TO_PORT, run as an ordinary user of the server host: for each of the server's TCP
// sockets connected to PEER:PORT, a socket of its own on the same local address and port (the
// kernel picks that port when the socket's port range is that port alone) connects to
// TO:TO_PORT. Prints per socket whether it got the port and how its connect ended.
const std::string kSharePort = kExitSockets + R"(
import errno, os, select
IP_BIND_ADDRESS_NO_PORT, IP_LOCAL_PORT_RANGE = 24, )" +
                               std::to_string(kIpLocalPortRange) + R"(
for address, local in exit_sockets('tcp'):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_LOCAL_PORT_RANGE, struct.pack('=I', local | local << 16))
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex((to, to_port))
    got = s.getsockname()[1]
    ended = select.select([], [s], [], 5)[1]
    error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    outcome = 'timeout' if not ended else 'refused' if error == errno.ECONNREFUSED else \
        os.strerror(error)
    print('shared' if got == local else 'not shared', local, outcome, flush=True)
)";

// PEER PORT TO TO_PORT, run as root on the server host: for each of the server's UDP sockets
// connected to PEER:PORT, one datagram with that socket's local address and port as its source,
// sent to TO:TO_PORT through a raw socket. Prints the ports it used.
const std::string kForgeDatagram = kExitSockets + R"(
def checksum(data):
    data += b'\0' * (len(data) % 2)
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16: total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for address, local in exit_sockets('udp'):
    source, destination = socket.inet_aton(address), socket.inet_aton(to)
    udp = struct.pack('!HHHH', local, to_port, 8 + 6, 0) + b'forged'
    pseudo = source + destination + struct.pack('!BBH', 0, socket.IPPROTO_UDP, len(udp))
    udp = udp[:6] + struct.pack('!H', checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0x4000, 64, socket.IPPROTO_UDP,
                     0, source, destination)
    raw.sendto(ip + udp, (to, 0))
    print('forged', local, flush=True)
)";

// Answers every datagram on PORT with the datagram and the address and port it came from.
const char* kUdpEcho = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', int(sys.argv[1])))
print('echo ready', flush=True)
while True:
    data, sender = s.recvfrom(2048)
    s.sendto(data + (' from %s:%d' % sender).encode(), sender)
)";

// HOST UP_PORT ECHO_PORT N: N uploads to HOST:UP_PORT and a UDP flow to the echo on ECHO_PORT,
// each carried a little; prints "flows open" and waits for SIGUSR1. Then carries the rest: prints
// "udp same" when the echo still sees the datagrams come from where it saw them before, and how
// many uploads the far end counted whole.
const char* kHeldFlows = R"(
import hashlib, signal, socket, sys
host, up, echo, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(2)
u.connect((host, echo))
def sender(text):
    for attempt in range(10):
        u.send(text)
        try: return u.recv(200).decode().split(' from ')[1]
        except socket.timeout: pass
    return None
uploads = [socket.create_connection((host, up), timeout=20) for i in range(n)]
for s in uploads: s.sendall(b'before ')
before = sender(b'before')
print('flows open', flush=True)
signal.sigwait({signal.SIGUSR1})
after = sender(b'after')
print('udp', 'same' if before and after == before else f'{before} then {after}', flush=True)
whole = 0
for s in uploads:
    try:
        s.sendall(b'after')
        s.shutdown(socket.SHUT_WR)
        reply = b''
        while True:
            b = s.recv(4096)
            if not b: break
            reply += b
        whole += reply.split()[:1] == [hashlib.sha256(b'before after').hexdigest().encode()]
    except OSError as e: print(e, flush=True)
print('uploads whole', whole, flush=True)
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

// Whether the kernel takes a socket's own port range. The probe's socket is never bound or
// connected: it sends nothing anywhere.
bool KernelTakesPortRanges() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint32_t range = 0;  // the namespace's own range
    bool taken =
        fd >= 0 && setsockopt(fd, IPPROTO_IP, kIpLocalPortRange, &range, sizeof(range)) == 0;
    if (fd >= 0) close(fd);
    return taken;
}

// The lines of a program's output.
std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Any user of the server host may open a socket that shares the local port of one of the exit's
// sockets: the kernel allows it whenever the remote differs, and /proc/net/tcp shows every user
// the port. Connected to an address of the VPN network, such a socket sends its SYN into the
// server's device with the exit socket's source; root can send a datagram there with an exit UDP
// socket's source too. Neither has both ends of an exit socket, so neither is the exit's own
// packet: the client's flows go on, and nothing is refused as leading back into the device.
TEST_F(ExitAdmission, PacketsWithAnExitSocketsSourceButAnotherDestinationEndNoClientFlow) {
    if (!KernelTakesPortRanges())
        GTEST_SKIP() << "this kernel lets no socket choose its port range (Linux 6.3 and later)";
    constexpr const char* kUdpEchoPort = "7777";
    constexpr int kUploads = 3;
    const std::string destination = VpnNetwork::Address(Host::Destination);
    const std::string intoDevice = "refused - its route leads back into the VPN device";
    std::string error;
    auto echo = NsProcess::Start(net.Ns(Host::Destination),
                                 {"python3", "-c", kUdpEcho, kUdpEchoPort}, &error);
    ASSERT_TRUE(echo) << error;
    ASSERT_TRUE(WaitForOutput(*echo, "echo ready", 30s)) << echo->Output();
    auto flows = NsProcess::Start(
        net.Ns(Host::Client1),
        {"python3", "-c", kHeldFlows, destination, kUpPort, kUdpEchoPort, std::to_string(kUploads)},
        &error);
    ASSERT_TRUE(flows) << error;
    ASSERT_TRUE(WaitForOutput(*flows, "flows open", 60s)) << flows->Output() << Logs();
    // The exit's sockets toward the uploads' far end, connected: what the user will find.
    auto connected = [&] {
        auto listed =
            net.Ns(Host::Server)
                .Run({"ss", "-Htn", "state", "established", "dst", destination + ":" + kUpPort});
        return std::count(listed.output.begin(), listed.output.end(), '\n') == kUploads;
    };
    ASSERT_TRUE(WaitUntil(connected, 30s)) << Logs();

    // Root's datagram, to an address of the VPN network that no node holds. The server's line
    // about it shows that the server has read it.
    std::string forged =
        Run(Host::Server, kForgeDatagram, {destination, kUdpEchoPort, "172.30.88.88", "5353"});
    ASSERT_EQ(Lines(forged).size(), 1u) << forged;
    ASSERT_EQ(forged.rfind("forged ", 0), 0u) << forged;
    auto datagramRead = [&] {
        std::string output = server->Output();
        return output.find("UDP 172.30.88.88:5353 from localhost refused") != std::string::npos ||
               output.find(intoDevice) != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(datagramRead, 20s)) << Logs();

    // An ordinary user's sockets, each on the port of one of the exit's TCP sockets, to another
    // such address: each SYN is answered with a reset, as for any flow of the host's own there.
    auto shared =
        net.Ns(Host::Server)
            .Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", BRENX_PYTHON3,
                  "-I", "-c", kSharePort, destination, kUpPort, "172.30.77.77", "80"},
                 60s);
    ASSERT_TRUE(shared.Succeeded()) << shared.Describe();
    // Each got its exit socket's port, and the exit's reset ended its connect.
    const std::vector<std::string> lines = Lines(shared.output);
    EXPECT_EQ(lines.size(), size_t(kUploads)) << shared.output;
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex("shared [0-9]+ refused"))) << shared.output;

    // The client's flows carry the rest as if nothing had happened.
    ASSERT_EQ(kill(flows->Pid(), SIGUSR1), 0);
    ASSERT_TRUE(flows->WaitForExit(60s)) << flows->Output() << Logs();
    EXPECT_NE(flows->Output().find("udp same\n"), std::string::npos) << flows->Output() << Logs();
    EXPECT_NE(flows->Output().find("uploads whole " + std::to_string(kUploads) + "\n"),
              std::string::npos)
        << flows->Output() << Logs();
    EXPECT_EQ(server->Output().find(intoDevice), std::string::npos) << Logs();
}

}  // namespace
}  // namespace brenx_test
