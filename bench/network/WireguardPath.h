// The reference tunnel for the network benchmark: two more namespaces on the test network's
// router, a wireguard-go tunnel between them, and the far one forwarding to the destination host
// as a brenx server does. The path is the brenx one's twin: client -> router -> exit -> router
// -> destination, with the encryption done by wireguard-go and the exit done by the kernel.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/netns/NetNs.h"
#include "fixtures/netns/NsProcess.h"

namespace brenx_bench {

class WireguardPath {
public:
    // Inner addresses of the two tunnel ends.
    static constexpr const char* kClientTunnelAddress = "10.201.0.2";
    static constexpr const char* kExitTunnelAddress = "10.201.0.1";
    // The exit's own address on its link to the router, for the plain figures.
    static constexpr const char* kExitLinkAddress = "198.51.100.38";

    WireguardPath() = default;
    WireguardPath(const WireguardPath&) = delete;
    WireguardPath& operator=(const WireguardPath&) = delete;
    ~WireguardPath();

    // Builds the two namespaces on router and the tunnel; destination is the address the client
    // reaches through it. False with the reason.
    bool Start(const brenx_test::NetNs& router, const std::string& destination, std::string* error);

    const brenx_test::NetNs& Client() const { return *mClient; }
    const brenx_test::NetNs& Exit() const { return *mExit; }
    pid_t ClientPid() const { return mClientPeer ? mClientPeer->Pid() : -1; }
    pid_t ExitPid() const { return mExitPeer ? mExitPeer->Pid() : -1; }

private:
    bool MakeKeys(std::string* error);
    std::unique_ptr<brenx_test::NsProcess> StartPeer(const brenx_test::NetNs& ns,
                                                     const std::string& interface,
                                                     std::string* error);
    bool Configure(const brenx_test::NetNs& ns, const std::string& interface,
                   const std::string& address, const std::vector<std::string>& wgArgs,
                   std::string* error);

    std::string mDir;  // the keys
    std::string mClientInterface, mExitInterface;
    std::string mClientPublic, mExitPublic;
    std::unique_ptr<brenx_test::NetNs> mClient, mExit;
    std::unique_ptr<brenx_test::NsProcess> mClientPeer, mExitPeer;
};

}  // namespace brenx_bench
