// The independent WireGuard implementation the engine is checked against: the user-space
// reference daemon with its configuration tool, running in a test's namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fixtures/netns/NetNs.h"
#include "fixtures/netns/NsProcess.h"

namespace interop {

struct ReferencePeerConfig {
    // Unique across all tests: the daemons' control sockets share one folder of the host.
    std::string interface;
    std::string privateKeyFile;
    uint16_t listenPort = 0;
    std::string peerPublicKey;
    std::string allowedIps;  // CIDR routed to the peer
    std::string endpoint;    // "IPv4:port"
    std::string address;     // CIDR of the interface
    std::string address6;    // IPv6 CIDR of the interface; empty for none
};

class ReferencePeer {
public:
    // Starts the daemon and configures it; null with the reason in error on failure.
    static std::unique_ptr<ReferencePeer> Start(const brenx_test::NetNs& ns,
                                                const ReferencePeerConfig& config,
                                                std::string* error);
    ~ReferencePeer();
    ReferencePeer(const ReferencePeer&) = delete;
    ReferencePeer& operator=(const ReferencePeer&) = delete;

    // Stops the daemon (its state with it) and starts it again with the same configuration.
    bool Restart(std::string* error);
    // Seconds since the epoch of the last completed handshake with the peer; 0 for none.
    uint64_t LatestHandshake() const;
    // Bytes received from the peer by this daemon since it started.
    uint64_t ReceivedBytes() const;
    // The daemon's output and its view of the peer, for failure messages.
    std::string Describe() const;

private:
    ReferencePeer(const brenx_test::NetNs& ns, const ReferencePeerConfig& config);
    bool Launch(std::string* error);
    bool Configure(std::string* error) const;
    void Shutdown();

    const brenx_test::NetNs& ns_;
    ReferencePeerConfig config_;
    std::unique_ptr<brenx_test::NsProcess> daemon_;
};

}  // namespace interop
