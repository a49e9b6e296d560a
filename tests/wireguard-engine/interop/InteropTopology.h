// Two namespaces joined by a veth link, each holding one end of a WireGuard tunnel: the local end
// runs the engine's driver (or, to check the harness itself, a second reference peer), the
// remote end runs the reference peer. Everything is torn down with the object.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "ReferencePeer.h"
#include "fixtures/netns/Command.h"
#include "fixtures/netns/NetNs.h"
#include "fixtures/netns/NsProcess.h"

namespace interop {

enum class End { kLocal = 0, kRemote = 1 };
enum class Family { kIpv4, kIpv6 };

// Test names and failure messages call the local end "Engine" and the remote one "Reference".
const char* EndName(End end);
void PrintTo(End end, std::ostream* out);

class InteropTopology {
public:
    static std::unique_ptr<InteropTopology> Create(std::string* error);
    ~InteropTopology();
    InteropTopology(const InteropTopology&) = delete;
    InteropTopology& operator=(const InteropTopology&) = delete;

    struct DriverSettings {
        // Overrides the remote end's real key (to check that the engine refuses a peer it was
        // not told about).
        std::string peerPublicKey;
        uint16_t keepaliveSeconds = 0;
    };
    // Starts the engine's driver at the local end.
    bool StartDriver(std::string* error) { return StartDriver(DriverSettings{}, error); }
    bool StartDriver(const DriverSettings& settings, std::string* error);
    // Stops the driver and returns its wait status, so that a test can require a clean exit
    // (no crash, no sanitizer report, everything freed); -1 when no driver runs.
    int StopDriver();
    std::string DriverOutput() const;
    // Handshake initiations the engine has sent since the driver started.
    int DriverInitiations() const;
    // Starts a reference peer at the given end.
    bool StartReference(End end, std::string* error);

    ReferencePeer* Reference(End end) { return references_[Index(end)].get(); }
    const brenx_test::NetNs& Ns(End end) const { return *ns_[Index(end)]; }
    std::string TunnelAddress(End end, Family family = Family::kIpv4) const;

    // ping from one end's namespace to the other end's tunnel address: count replies wanted
    // within deadline. Packets larger than the tunnel's MTU are fragmented, not refused.
    brenx_test::CommandResult Ping(End from, int count, std::chrono::seconds deadline,
                                   int payloadBytes = 56, Family family = Family::kIpv4) const;

    // Output of everything running, for failure messages.
    std::string Diagnostics() const;

private:
    struct Keys {
        std::string privateFile;
        std::string publicKey;
    };

    InteropTopology() = default;
    static size_t Index(End end) { return static_cast<size_t>(end); }
    static End Other(End end) { return end == End::kLocal ? End::kRemote : End::kLocal; }
    bool MakeKeys(std::string* error);

    std::string keyDir_;
    std::unique_ptr<brenx_test::NetNs> ns_[2];
    Keys keys_[2];
    std::unique_ptr<ReferencePeer> references_[2];
    std::unique_ptr<brenx_test::NsProcess> driver_;
};

}  // namespace interop
