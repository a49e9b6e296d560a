#include "InteropTopology.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "DriverLines.h"
#include "fixtures/netns/WaitUntil.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDriver = INTEROP_DRIVER_PATH;
constexpr auto kDriverStartLimit = 30s;

// Per end: the link under the tunnel, the tunnel's addresses, the WireGuard port.
struct EndPlan {
    const char* linkInterface;
    const char* linkAddress;
    const char* linkCidr;
    const char* tunnelAddress;
    const char* tunnelCidr;
    const char* tunnelAddress6;
    const char* tunnelCidr6;
    uint16_t port;
};
constexpr EndPlan kPlan[2] = {
    {"link0", "10.77.0.1", "10.77.0.1/24", "172.30.0.1", "172.30.0.1/24", "fd0d:77::1",
     "fd0d:77::1/64", 51000},
    {"link1", "10.77.0.2", "10.77.0.2/24", "172.30.0.2", "172.30.0.2/24", "fd0d:77::2",
     "fd0d:77::2/64", 51001},
};
constexpr const char* kDriverTun = "brxtun0";

std::string Endpoint(const EndPlan& plan) {
    return std::string(plan.linkAddress) + ":" + std::to_string(plan.port);
}

// Reference interfaces are named per process and per use: their control sockets share one
// folder of the host, and a restarted daemon must not meet the old one's socket.
std::string UniqueInterface() {
    static std::atomic<unsigned> sequence{0};
    return "bxw" + std::to_string(getpid()) + "x" + std::to_string(sequence++);
}

}  // namespace

const char* EndName(End end) { return end == End::kLocal ? "Engine" : "Reference"; }

void PrintTo(End end, std::ostream* out) { *out << EndName(end); }

std::unique_ptr<InteropTopology> InteropTopology::Create(std::string* error) {
    std::unique_ptr<InteropTopology> topology(new InteropTopology());
    topology->ns_[0] = brenx_test::NetNs::Create("wglocal", error);
    if (!topology->ns_[0]) return nullptr;
    topology->ns_[1] = brenx_test::NetNs::Create("wgremote", error);
    if (!topology->ns_[1]) return nullptr;
    if (!topology->ns_[0]->ConnectVeth(*topology->ns_[1], kPlan[0].linkInterface, kPlan[0].linkCidr,
                                       kPlan[1].linkInterface, kPlan[1].linkCidr, error) ||
        !topology->MakeKeys(error)) {
        return nullptr;
    }
    return topology;
}

InteropTopology::~InteropTopology() {
    driver_.reset();
    references_[0].reset();
    references_[1].reset();
    ns_[0].reset();
    ns_[1].reset();
    if (!keyDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(keyDir_, ignored);
    }
}

// Keys come from the reference tool, so the engine never checks itself against its own output.
bool InteropTopology::MakeKeys(std::string* error) {
    std::string dir = "/tmp/" + ns_[0]->Name() + "-keys-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *error = "mkdtemp failed";
        return false;
    }
    keyDir_ = dir;
    for (size_t i = 0; i < 2; ++i) {
        std::string file = dir + "/private" + std::to_string(i);
        brenx_test::CommandResult made = brenx_test::RunCommand(
            {"sh", "-c", "umask 077; wg genkey > \"$1\" && wg pubkey < \"$1\"", "genkey", file});
        if (!made.Succeeded()) {
            *error = "wg genkey: " + made.Describe();
            return false;
        }
        keys_[i] = {file, made.output.substr(0, made.output.find('\n'))};
    }
    return true;
}

bool InteropTopology::StartDriver(const DriverSettings& settings, std::string* error) {
    const EndPlan& own = kPlan[0];
    const EndPlan& peer = kPlan[1];
    driver_ = brenx_test::NsProcess::Start(
        *ns_[0],
        {kDriver, "--tun", kDriverTun, "--address", own.tunnelCidr, "--address6", own.tunnelCidr6,
         "--listen", std::to_string(own.port), "--peer", Endpoint(peer), "--private-key-file",
         keys_[0].privateFile, "--peer-public-key",
         settings.peerPublicKey.empty() ? keys_[1].publicKey : settings.peerPublicKey,
         "--keepalive", std::to_string(settings.keepaliveSeconds)},
        error);
    if (!driver_) return false;
    bool ready = brenx_test::WaitUntil(
        [&] {
            return !driver_->Running() ||
                   driver_->Output().find(kDriverReadyLine) != std::string::npos;
        },
        kDriverStartLimit);
    if (!ready || !driver_->Running()) {
        *error = "driver did not come up: " + driver_->Output();
        return false;
    }
    return true;
}

int InteropTopology::StopDriver() { return driver_ ? driver_->Stop() : -1; }

std::string InteropTopology::DriverOutput() const { return driver_ ? driver_->Output() : ""; }

int InteropTopology::DriverInitiations() const {
    const std::string output = DriverOutput();
    const std::string line = std::string(kInitiationSentLine) + "\n";
    int count = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        ++count;
    }
    return count;
}

bool InteropTopology::StartReference(End end, std::string* error) {
    const size_t own = Index(end);
    const size_t peer = Index(Other(end));
    ReferencePeerConfig config;
    config.interface = UniqueInterface();
    config.privateKeyFile = keys_[own].privateFile;
    config.listenPort = kPlan[own].port;
    config.peerPublicKey = keys_[peer].publicKey;
    config.allowedIps =
        std::string(kPlan[peer].tunnelAddress) + "/32," + kPlan[peer].tunnelAddress6 + "/128";
    config.endpoint = Endpoint(kPlan[peer]);
    config.address = kPlan[own].tunnelCidr;
    config.address6 = kPlan[own].tunnelCidr6;
    references_[own] = ReferencePeer::Start(*ns_[own], config, error);
    return references_[own] != nullptr;
}

std::string InteropTopology::TunnelAddress(End end, Family family) const {
    const EndPlan& plan = kPlan[Index(end)];
    return family == Family::kIpv4 ? plan.tunnelAddress : plan.tunnelAddress6;
}

brenx_test::CommandResult InteropTopology::Ping(End from, int count, std::chrono::seconds deadline,
                                                int payloadBytes, Family family) const {
    return ns_[Index(from)]->Run(
        {"ping", family == Family::kIpv4 ? "-4" : "-6", "-n", "-M", "dont", "-s",
         std::to_string(payloadBytes), "-c", std::to_string(count), "-i", "0.2", "-w",
         std::to_string(deadline.count()), TunnelAddress(Other(from), family)},
        deadline + 10s);
}

std::string InteropTopology::Diagnostics() const {
    std::string text;
    if (driver_) text += "driver output:\n" + driver_->Output();
    for (const auto& reference : references_) {
        if (reference) text += reference->Describe();
    }
    return text;
}

}  // namespace interop
