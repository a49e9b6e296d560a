#include "network/WireguardPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "fixtures/netns/WaitUntil.h"

namespace brenx_bench {
namespace {

using brenx_test::CommandResult;
using brenx_test::NetNs;

constexpr const char* kClientLink = "198.51.100.34/30";
constexpr const char* kClientRouterSide = "198.51.100.33";
constexpr const char* kExitLink = "198.51.100.38/30";
constexpr const char* kExitRouterSide = "198.51.100.37";
constexpr const char* kTunnelNet = "10.201.0.0/24";
constexpr const char* kListenPort = "51820";
// The largest inner packet whose IPv4 outer datagram still fits the 1,500-byte links, so that
// neither the 1,400-byte datagrams nor full TCP segments are fragmented on the way.
constexpr const char* kTunnelMtu = "1440";

bool Step(const CommandResult& result, const std::string& what, std::string* error) {
    if (result.Succeeded()) return true;
    if (error) *error = what + ": " + result.Describe();
    return false;
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

WireguardPath::~WireguardPath() {
    // wireguard-go removes its interface and control socket when told to stop.
    mClientPeer.reset();
    mExitPeer.reset();
    mClient.reset();
    mExit.reset();
    if (!mDir.empty()) {
        unlink((mDir + "/client.key").c_str());
        unlink((mDir + "/exit.key").c_str());
        rmdir(mDir.c_str());
    }
}

bool WireguardPath::MakeKeys(std::string* error) {
    std::string dir = "/tmp/brenx-bench-wg-XXXXXX";
    if (!mkdtemp(dir.data())) {
        if (error) *error = "key directory cannot be made";
        return false;
    }
    mDir = dir;
    for (const char* name : {"client", "exit"}) {
        CommandResult key = brenx_test::RunCommand({"wg", "genkey"});
        if (!Step(key, "wg genkey", error)) return false;
        std::string path = mDir + "/" + name + ".key";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool written = fd >= 0 && write(fd, key.output.data(), key.output.size()) ==
                                      static_cast<ssize_t>(key.output.size());
        if (fd >= 0) close(fd);
        if (!written) {
            if (error) *error = "key file cannot be written";
            return false;
        }
        CommandResult pub = brenx_test::RunCommand({"sh", "-c", "wg pubkey < " + path});
        if (!Step(pub, "wg pubkey", error)) return false;
        (std::string(name) == "client" ? mClientPublic : mExitPublic) = Trim(pub.output);
    }
    return true;
}

std::unique_ptr<brenx_test::NsProcess> WireguardPath::StartPeer(const NetNs& ns,
                                                                const std::string& interface,
                                                                std::string* error) {
    auto peer = brenx_test::NsProcess::Start(ns, {"wireguard-go", "-f", interface}, error);
    if (!peer) return nullptr;
    // Control sockets of every namespace share one directory: the names carry our pid.
    std::string socket = "/var/run/wireguard/" + interface + ".sock";
    struct stat info;
    if (!brenx_test::WaitUntil([&] { return stat(socket.c_str(), &info) == 0 || !peer->Running(); },
                               std::chrono::seconds(10)) ||
        !peer->Running()) {
        if (error) *error = "wireguard-go did not come up: " + peer->Output();
        return nullptr;
    }
    return peer;
}

bool WireguardPath::Configure(const NetNs& ns, const std::string& interface,
                              const std::string& address, const std::vector<std::string>& wgArgs,
                              std::string* error) {
    std::vector<std::string> set = {"wg", "set", interface};
    set.insert(set.end(), wgArgs.begin(), wgArgs.end());
    return Step(ns.Run(set), "wg set", error) &&
           Step(ns.Run({"ip", "addr", "add", address + "/24", "dev", interface}), "tunnel address",
                error) &&
           Step(ns.Run({"ip", "link", "set", interface, "mtu", kTunnelMtu, "up"}), "tunnel up",
                error);
}

bool WireguardPath::Start(const NetNs& router, const std::string& destination, std::string* error) {
    if (!MakeKeys(error)) return false;
    mClient = NetNs::Create("wgc", error);
    mExit = NetNs::Create("wge", error);
    if (!mClient || !mExit) return false;
    if (!mClient->ConnectVeth(router, "up0", kClientLink, "hwc",
                              std::string(kClientRouterSide) + "/30", error) ||
        !mExit->ConnectVeth(router, "up0", kExitLink, "hwe", std::string(kExitRouterSide) + "/30",
                            error))
        return false;
    if (!Step(mClient->Run({"ip", "route", "add", "default", "via", kClientRouterSide}),
              "client route", error) ||
        !Step(mExit->Run({"ip", "route", "add", "default", "via", kExitRouterSide}), "exit route",
              error) ||
        !Step(mExit->Run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), "exit forwarding",
              error) ||
        !Step(router.Run({"ip", "route", "add", kTunnelNet, "via", kExitLinkAddress}),
              "router route", error))
        return false;

    std::string tag = std::to_string(getpid());
    mClientInterface = "bxc" + tag;
    mExitInterface = "bxe" + tag;
    mExitPeer = StartPeer(*mExit, mExitInterface, error);
    mClientPeer = mExitPeer ? StartPeer(*mClient, mClientInterface, error) : nullptr;
    if (!mClientPeer) return false;
    // The responder first, or the first initiation is lost and the retry comes 5 s later.
    if (!Configure(*mExit, mExitInterface, kExitTunnelAddress,
                   {"private-key", mDir + "/exit.key", "listen-port", kListenPort, "peer",
                    mClientPublic, "allowed-ips", std::string(kClientTunnelAddress) + "/32"},
                   error))
        return false;
    std::string endpoint = std::string(kExitLinkAddress) + ":" + kListenPort;
    if (!Configure(*mClient, mClientInterface, kClientTunnelAddress,
                   {"private-key", mDir + "/client.key", "peer", mExitPublic, "allowed-ips",
                    std::string(kTunnelNet) + "," + destination + "/32", "endpoint", endpoint},
                   error))
        return false;
    return Step(mClient->Run({"ip", "route", "add", destination + "/32", "dev", mClientInterface}),
                "route to the destination", error);
}

}  // namespace brenx_bench
