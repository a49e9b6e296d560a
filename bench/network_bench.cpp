// Whole-path benchmark: the real brenx program as server (exit) and client in the test network's
// namespaces, beside a wireguard-go tunnel on the twin path and the plain path without a tunnel,
// all measured in the same run:
//   TCP throughput (iperf3)          client -> relay -> server exit -> destination
//   UDP datagrams/s and loss         1,400-byte datagrams at a target rate, same path
//   ping round trip                  client -> server through the tunnel
//   CPU seconds per GB carried       server, client and test relay processes
//   resident memory and descriptors  idle client; server holding many TCP flows
// Figures are printed as ratios to the references; nothing is asserted on time. Every namespace,
// process and file it makes is removed at the end, also when a step fails. Needs root.
//
//   network_bench [--tcp-seconds N] [--rounds N] [--udp-seconds N] [--udp-rate RATE] [--flows N]
//                 [--perf PREFIX]  (profiles server and client during their TCP run into
//                                   PREFIX.server and PREFIX.client: perf report -i FILE)
//                 [--tun-mtu N]    (sets the nodes' TUN MTU, to see what fragmentation costs)
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"
#include "network/Probes.h"
#include "network/WireguardPath.h"

namespace brenx_bench {
namespace {

using brenx_test::NsProcess;
using brenx_test::VpnNetwork;
using brenx_test::WaitUntil;
using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

constexpr const char* kServerVpnAddress = "172.30.0.1";  // the network's first peer
constexpr const char* kFlowPort = "5301";
constexpr int kPings = 20;
constexpr int kUdpLength = 1400;
constexpr double kGoalThroughputRatio = 1.0;
constexpr double kGoalClientMb = 20;
constexpr double kGoalServerFlowsMb = 100;

struct Settings {
    int tcpSeconds = 5;
    int rounds = 2;  // TCP transfers over each tunnel, alternated
    int udpSeconds = 3;
    std::string udpRate = "200M";
    int flows = 1000;
    std::string perfPrefix;  // when set, server and client are profiled during their TCP run
    int tunMtu = 0;          // when set, given to both nodes' TUN devices once they are up
};

volatile sig_atomic_t gInterrupted = 0;

bool Interrupted() { return gInterrupted != 0; }

std::string Ratio(double value, double reference) {
    if (reference <= 0 || value < 0) return "n/a";
    char text[32];
    double ratio = value / reference;
    std::snprintf(text, sizeof text, ratio < 0.1 ? "%.4f" : "%.2f", ratio);
    return text;
}

const char* Goal(bool met) { return met ? "met" : "NOT met"; }

bool WaitForText(NsProcess& process, const std::string& text, std::chrono::seconds limit) {
    bool seen = false;
    WaitUntil(
        [&] {
            seen = process.Output().find(text) != std::string::npos;
            return seen || !process.Running();
        },
        limit);
    return seen;
}

// The number after the last "word " in text; -1 when there is none.
long LastCount(const std::string& text, const std::string& word) {
    std::size_t at = text.rfind(word + " ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + word.size() + 1);
}

// The test relay runs in the router's namespace beside the backend.
pid_t FindRelay(const brenx_test::NetNs& router) {
    for (pid_t pid : router.Pids()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("brenx_test_rel", 0) == 0) return pid;
    }
    return -1;
}

double CpuSeconds(pid_t pid) {
    auto sample = SampleProcess(pid);
    return sample ? sample->cpuSeconds : 0;
}

// Bytes carried on one path and the CPU seconds its processes spent on them, summed over rounds.
struct PathTally {
    std::vector<pid_t> pids;
    std::vector<double> cpu;
    double bytes = 0;
    double seconds = 0;

    explicit PathTally(std::vector<pid_t> processes)
        : pids(std::move(processes)), cpu(pids.size(), 0) {}
    double Mbits() const { return seconds > 0 ? bytes * 8 / seconds / 1e6 : 0; }
    double PerGb(std::size_t process) const {
        return bytes > 0 ? cpu[process] / (bytes / 1e9) : -1;
    }
};

class NetworkBench {
public:
    explicit NetworkBench(Settings settings) : mSettings(std::move(settings)) {}

    bool Setup(std::string* error);
    void Throughput();
    void Datagrams();
    void Latency();
    void Memory();

private:
    std::unique_ptr<NsProcess> StartNode(Host host, const std::vector<std::string>& args,
                                         const char* ready, std::string* error);
    pid_t StartProfiler(pid_t pid, const char* name);
    double Transfer(const brenx_test::NetNs& ns, const char* name, PathTally& tally, bool profile);
    std::string Destination() const { return VpnNetwork::Address(Host::Destination); }

    Settings mSettings;
    VpnNetwork mNet;
    WireguardPath mWireguard;
    std::unique_ptr<NsProcess> mServer, mClient, mFlowListener;
    std::vector<std::unique_ptr<NsProcess>> mIperfServers;
    pid_t mRelay = -1;
    double mIdleClientMb = 0;
};

std::unique_ptr<NsProcess> NetworkBench::StartNode(Host host, const std::vector<std::string>& args,
                                                   const char* ready, std::string* error) {
    auto node = mNet.StartNode(host, args, error);
    if (node && !WaitForText(*node, ready, 60s)) {
        if (error) *error = std::string("no \"") + ready + "\":\n" + node->Output();
        return nullptr;
    }
    return node;
}

std::unique_ptr<NsProcess> StartListener(const brenx_test::NetNs& ns,
                                         const std::vector<std::string>& argv, std::string* error) {
    auto listener = NsProcess::Start(ns, argv, error);
    if (listener && !WaitForText(*listener, "listening", 10s)) {
        if (error) *error = argv[0] + " did not come up: " + listener->Output();
        return nullptr;
    }
    return listener;
}

// The node's TUN device is its one link without a link-layer address.
bool SetTunMtu(const brenx_test::NetNs& ns, int mtu, std::string* error) {
    auto links = ns.Run({"ip", "-o", "link", "show"});
    std::istringstream lines(links.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("link/none") == std::string::npos) continue;
        std::size_t start = line.find(": ") + 2, end = line.find(':', start);
        std::string name = line.substr(start, end - start);
        auto set = ns.Run({"ip", "link", "set", name, "mtu", std::to_string(mtu)});
        if (!set.Succeeded() && error) *error = "TUN MTU: " + set.Describe();
        return set.Succeeded();
    }
    if (error) *error = "no TUN device in " + ns.Name();
    return false;
}

// perf's sampling clock with DWARF call chains: the release build keeps no frame pointers.
pid_t NetworkBench::StartProfiler(pid_t pid, const char* name) {
    if (mSettings.perfPrefix.empty()) return -1;
    std::string why;
    pid_t profiler = brenx_test::SpawnProcess(
        {"perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "--call-graph", "dwarf,16384",
         "-p", std::to_string(pid), "-o", mSettings.perfPrefix + "." + name},
        {}, &why);
    if (profiler < 0) std::printf("  perf cannot be started: %s\n", why.c_str());
    return profiler;
}

bool NetworkBench::Setup(std::string* error) {
    if (!mNet.Start({}, error)) return false;
    mServer = StartNode(Host::Server, {"server", "benchnet", "bench-pass-1", "benchsrv1"},
                        "Server ready", error);
    if (!mServer) return false;
    mClient =
        StartNode(Host::Client1, {"client", "benchcl", "benchnet", "bench-pass-1", "benchcl1"},
                  "Client ready", error);
    if (!mClient) return false;
    mRelay = FindRelay(mNet.Router());
    if (mSettings.tunMtu > 0)
        for (Host host : {Host::Server, Host::Client1})
            if (!SetTunMtu(mNet.Ns(host), mSettings.tunMtu, error)) return false;
    if (!mWireguard.Start(mNet.Router(), Destination(), error)) return false;
    const auto& destination = mNet.Ns(Host::Destination);
    // iperf3 servers at the destination and at both tunnels' far ends.
    for (const auto* ns : {&destination, &mNet.Ns(Host::Server), &mWireguard.Exit()}) {
        mIperfServers.push_back(StartListener(*ns, {"iperf3", "-s", "--forceflush"}, error));
        if (!mIperfServers.back()) return false;
    }
    mFlowListener = StartListener(
        destination,
        {"python3", BRENX_BENCH_DIR "/hold_flows.py", "listen", Destination(), kFlowPort}, error);
    if (!mFlowListener) return false;
    // The client has carried nothing yet.
    auto idle = SampleProcess(mClient->Pid());
    mIdleClientMb = idle ? idle->rssMb : 0;
    return true;
}

double NetworkBench::Transfer(const brenx_test::NetNs& ns, const char* name, PathTally& tally,
                              bool profile) {
    std::vector<double> before;
    for (pid_t pid : tally.pids) before.push_back(CpuSeconds(pid));
    std::vector<pid_t> profilers;
    if (profile)
        profilers = {StartProfiler(mServer->Pid(), "server"),
                     StartProfiler(mClient->Pid(), "client")};
    std::string why;
    auto transfer = IperfTcp(ns, Destination(), mSettings.tcpSeconds, &why);
    for (pid_t profiler : profilers)
        if (profiler > 0) brenx_test::StopProcess(profiler, 30s);  // SIGTERM: perf writes its file
    if (!transfer || transfer->bitsPerSecond <= 0) {
        std::printf("  %s failed: %s\n", name, why.c_str());
        return 0;
    }
    for (std::size_t i = 0; i < tally.pids.size(); ++i)
        tally.cpu[i] += CpuSeconds(tally.pids[i]) - before[i];
    tally.bytes += transfer->bytes;
    tally.seconds += transfer->bytes * 8 / transfer->bitsPerSecond;
    return transfer->bitsPerSecond / 1e6;
}

void NetworkBench::Throughput() {
    std::printf("\nTCP throughput, iperf3 %d s to the destination, %d rounds (Mbit/s)\n",
                mSettings.tcpSeconds, mSettings.rounds);
    PathTally plain({}), wg({mWireguard.ExitPid(), mWireguard.ClientPid()}),
        brenx({mServer->Pid(), mClient->Pid(), mRelay});
    Transfer(mWireguard.Exit(), "plain path", plain, false);
    // Alternated, so that a change in the machine's load falls on both alike.
    for (int round = 1; round <= mSettings.rounds && !Interrupted(); ++round) {
        double wgRound = Transfer(mWireguard.Client(), "wireguard-go", wg, false);
        double brenxRound = Transfer(mNet.Ns(Host::Client1), "brenx", brenx, round == 1);
        std::printf("  round %d: wireguard-go %.0f   brenx %.0f   ratio %s\n", round, wgRound,
                    brenxRound, Ratio(brenxRound, wgRound).c_str());
    }
    std::printf("  all: plain %.0f   wireguard-go %.0f   brenx %.0f\n", plain.Mbits(), wg.Mbits(),
                brenx.Mbits());
    std::printf("  brenx / wireguard-go %s (goal >= %.1f: %s)   brenx / plain %s\n",
                Ratio(brenx.Mbits(), wg.Mbits()).c_str(), kGoalThroughputRatio,
                Goal(wg.Mbits() > 0 && brenx.Mbits() >= kGoalThroughputRatio * wg.Mbits()),
                Ratio(brenx.Mbits(), plain.Mbits()).c_str());

    std::printf("\nCPU seconds per GB carried (TCP runs)\n");
    std::printf("  brenx: server %.2f   client %.2f   test relay %.2f\n", brenx.PerGb(0),
                brenx.PerGb(1), brenx.PerGb(2));
    std::printf("  wireguard-go: exit %.2f (kernel forwarding not counted)   client %.2f\n",
                wg.PerGb(0), wg.PerGb(1));
    std::printf("  brenx server / wireguard-go exit %s\n",
                Ratio(brenx.PerGb(0), wg.PerGb(0)).c_str());
}

void NetworkBench::Datagrams() {
    const int seconds = mSettings.udpSeconds;
    const std::string& rate = mSettings.udpRate;
    std::printf("\nUDP, %d-byte datagrams at %s bit/s for %d s: received datagrams/s, loss\n",
                kUdpLength, rate.c_str(), seconds);
    auto run = [&](const char* name, const brenx_test::NetNs& ns, const std::string& host) {
        std::string why;
        auto transfer = IperfUdp(ns, host, seconds, rate, kUdpLength, &why);
        if (transfer)
            std::printf("    %-13s %8.0f /s   loss %5.2f %%\n", name,
                        transfer->DatagramsPerSecond(), transfer->LossPercent());
        else
            std::printf("    %-13s failed: %s\n", name, why.c_str());
        return transfer ? transfer->DatagramsPerSecond() : -1.0;
    };
    // The exit is where a server's UDP flows leave; the tunnel's far end (the server's own VPN
    // address) shows the tunnel alone, which also works while the exit does not carry UDP.
    std::printf("  client -> exit -> destination\n");
    double plain = run("plain", mWireguard.Exit(), Destination());
    double wg = run("wireguard-go", mWireguard.Client(), Destination());
    double brenx = run("brenx", mNet.Ns(Host::Client1), Destination());
    std::printf("    brenx / wireguard-go %s   brenx / plain %s\n", Ratio(brenx, wg).c_str(),
                Ratio(brenx, plain).c_str());
    std::printf("  client -> tunnel's far end\n");
    wg = run("wireguard-go", mWireguard.Client(), WireguardPath::kExitTunnelAddress);
    brenx = run("brenx", mNet.Ns(Host::Client1), kServerVpnAddress);
    std::printf("    brenx / wireguard-go %s\n", Ratio(brenx, wg).c_str());
}

void NetworkBench::Latency() {
    std::string why;
    std::printf("\nPing, mean round trip of %d to the far end of the tunnel (ms)\n", kPings);
    // ICMP is not carried by a brenx exit: the tunnel's far end is the server itself.
    auto plain = PingMeanMs(mWireguard.Client(), WireguardPath::kExitLinkAddress, kPings, &why);
    if (!plain) std::printf("  plain path failed: %s\n", why.c_str());
    auto wg = PingMeanMs(mWireguard.Client(), WireguardPath::kExitTunnelAddress, kPings, &why);
    if (!wg) std::printf("  wireguard-go failed: %s\n", why.c_str());
    auto brenx = PingMeanMs(mNet.Ns(Host::Client1), kServerVpnAddress, kPings, &why);
    if (!brenx) std::printf("  brenx failed: %s\n", why.c_str());
    std::printf("  plain %.3f   wireguard-go %.3f   brenx %.3f\n", plain.value_or(0),
                wg.value_or(0), brenx.value_or(0));
    std::printf("  brenx / wireguard-go %s   brenx / plain %s\n",
                Ratio(brenx.value_or(-1), wg.value_or(0)).c_str(),
                Ratio(brenx.value_or(-1), plain.value_or(0)).c_str());
}

void NetworkBench::Memory() {
    std::printf("\nMemory\n");
    std::printf("  idle client: VmRSS %.1f MB (goal < %.0f: %s)\n", mIdleClientMb, kGoalClientMb,
                Goal(mIdleClientMb > 0 && mIdleClientMb < kGoalClientMb));
    auto before = SampleProcess(mServer->Pid());
    std::string why;
    auto opener =
        NsProcess::Start(mNet.Ns(Host::Client1),
                         {"python3", BRENX_BENCH_DIR "/hold_flows.py", "open", Destination(),
                          kFlowPort, std::to_string(mSettings.flows), "60"},
                         &why);
    if (!opener || !WaitForText(*opener, "opened", 45s)) {
        std::printf("  flows could not be opened: %s\n",
                    opener ? opener->Output().c_str() : why.c_str());
        return;
    }
    long opened = LastCount(opener->Output(), "opened");
    // How long the client waited for all of them: each flow's set-up through the exit.
    std::string output = opener->Output();
    std::size_t in = output.find(" in ", output.rfind("opened "));
    if (in != std::string::npos)
        std::printf("  %ld flows opened through the exit in %.2f s\n", opened,
                    std::atof(output.c_str() + in + 4));
    // The flows reach the destination a little after the client sees them open.
    long held = 0;
    WaitUntil(
        [&] {
            held = LastCount(mFlowListener->Output(), "accepted");
            return held >= opened;
        },
        10s);
    auto loaded = SampleProcess(mServer->Pid());
    if (before)
        std::printf("  server before: VmRSS %.1f MB, %d descriptors\n", before->rssMb,
                    before->descriptors);
    if (loaded)
        std::printf(
            "  server with %ld flows open at the client, %ld held by the destination: "
            "VmRSS %.1f MB (goal < %.0f: %s), %d descriptors\n",
            opened, held, loaded->rssMb, kGoalServerFlowsMb,
            Goal(opened >= mSettings.flows && loaded->rssMb < kGoalServerFlowsMb),
            loaded->descriptors);
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--tcp-seconds")
            settings.tcpSeconds = std::atoi(value.c_str());
        else if (name == "--rounds")
            settings.rounds = std::atoi(value.c_str());
        else if (name == "--udp-seconds")
            settings.udpSeconds = std::atoi(value.c_str());
        else if (name == "--udp-rate")
            settings.udpRate = value;
        else if (name == "--flows")
            settings.flows = std::atoi(value.c_str());
        else if (name == "--perf")
            settings.perfPrefix = value;
        else if (name == "--tun-mtu")
            settings.tunMtu = std::atoi(value.c_str());
        else
            return false;
    }
    return settings.tcpSeconds > 0 && settings.rounds > 0 && settings.udpSeconds > 0 &&
           settings.flows > 0;
}

void OnSignal(int) { gInterrupted = 1; }

}  // namespace
}  // namespace brenx_bench

int main(int argc, char** argv) {
    using namespace brenx_bench;
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr,
                     "usage: network_bench [--tcp-seconds N] [--rounds N] [--udp-seconds N] "
                     "[--udp-rate RATE] "
                     "[--flows N] [--perf PREFIX] [--tun-mtu N]\n");
        return 2;
    }
    // The nodes and the flow scripts inherit this: two descriptors per carried flow.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    auto started = std::chrono::steady_clock::now();
    std::printf("brenx whole-path benchmark; load average at start: %s\n", LoadAverage().c_str());
    int status = 0;
    {
        NetworkBench bench(settings);
        std::string error;
        if (!bench.Setup(&error)) {
            std::fprintf(stderr, "setup failed: %s\n", error.c_str());
            status = 1;
        } else {
            for (void (NetworkBench::*phase)() :
                 {&NetworkBench::Throughput, &NetworkBench::Datagrams, &NetworkBench::Latency,
                  &NetworkBench::Memory}) {
                if (Interrupted()) break;
                (bench.*phase)();
                std::fflush(stdout);
            }
        }
        std::printf("\nload average at end: %s; tearing down\n", LoadAverage().c_str());
        std::fflush(stdout);
    }
    double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("whole run %.0f s\n", total);
    return Interrupted() ? 130 : status;
}
