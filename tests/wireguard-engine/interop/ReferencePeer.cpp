#include "ReferencePeer.h"

#include <unistd.h>

#include <sstream>

#include "fixtures/netns/WaitUntil.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kControlSocketDir = "/var/run/wireguard/";
constexpr auto kStartLimit = 30s;

bool Step(const brenx_test::NetNs& ns, const std::vector<std::string>& argv, std::string* error) {
    brenx_test::CommandResult result = ns.Run(argv);
    if (result.Succeeded()) return true;
    *error = argv[0] + " " + argv[1] + " " + argv[2] + ": " + result.Describe();
    return false;
}

}  // namespace

std::unique_ptr<ReferencePeer> ReferencePeer::Start(const brenx_test::NetNs& ns,
                                                    const ReferencePeerConfig& config,
                                                    std::string* error) {
    std::unique_ptr<ReferencePeer> peer(new ReferencePeer(ns, config));
    if (!peer->Launch(error)) return nullptr;
    return peer;
}

ReferencePeer::ReferencePeer(const brenx_test::NetNs& ns, const ReferencePeerConfig& config)
    : ns_(ns), config_(config) {}

ReferencePeer::~ReferencePeer() { Shutdown(); }

// The daemon stays in the foreground (-f) so that it is our child and its pid is known; it is
// usable once its control socket answers.
bool ReferencePeer::Launch(std::string* error) {
    daemon_ = brenx_test::NsProcess::Start(ns_, {"wireguard-go", "-f", config_.interface}, error);
    if (!daemon_) return false;
    bool up = brenx_test::WaitUntil(
        [&] {
            return !daemon_->Running() || ns_.Run({"wg", "show", config_.interface}).Succeeded();
        },
        kStartLimit);
    if (!up || !daemon_->Running()) {
        *error = "reference daemon did not come up: " + daemon_->Output();
        return false;
    }
    return Configure(error);
}

bool ReferencePeer::Configure(std::string* error) const {
    const std::string& ifname = config_.interface;
    return Step(ns_,
                {"wg", "set", ifname, "private-key", config_.privateKeyFile, "listen-port",
                 std::to_string(config_.listenPort), "peer", config_.peerPublicKey, "allowed-ips",
                 config_.allowedIps, "endpoint", config_.endpoint},
                error) &&
           Step(ns_, {"ip", "addr", "add", config_.address, "dev", ifname}, error) &&
           (config_.address6.empty() ||
            Step(ns_, {"ip", "-6", "addr", "add", config_.address6, "dev", ifname, "nodad"},
                 error)) &&
           Step(ns_, {"ip", "link", "set", ifname, "up"}, error);
}

// SIGTERM lets the daemon remove its control socket; a socket left by a daemon that had to be
// killed is removed here so that the shared folder does not fill up.
void ReferencePeer::Shutdown() {
    if (!daemon_) return;
    daemon_->Stop();
    daemon_.reset();
    unlink((kControlSocketDir + config_.interface + ".sock").c_str());
}

bool ReferencePeer::Restart(std::string* error) {
    Shutdown();
    return Launch(error);
}

uint64_t ReferencePeer::LatestHandshake() const {
    brenx_test::CommandResult shown =
        ns_.Run({"wg", "show", config_.interface, "latest-handshakes"});
    std::istringstream in(shown.output);
    std::string key;
    uint64_t seconds = 0;
    in >> key >> seconds;
    return seconds;
}

uint64_t ReferencePeer::ReceivedBytes() const {
    brenx_test::CommandResult shown = ns_.Run({"wg", "show", config_.interface, "transfer"});
    std::istringstream in(shown.output);
    std::string key;
    uint64_t received = 0;
    in >> key >> received;
    return received;
}

std::string ReferencePeer::Describe() const {
    std::string text = "reference daemon output:\n";
    text += daemon_ ? daemon_->Output() : "(not running)\n";
    text += "reference view:\n" + ns_.Run({"wg", "show", config_.interface}).output;
    return text;
}

}  // namespace interop
