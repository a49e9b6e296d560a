// Command line of the interop driver: one tunnel between a TUN device and one UDP peer.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TunnelRoutes.h"

namespace interop {

struct DriverOptions {
    std::string tunName;        // --tun
    std::string tunAddress;     // --address, CIDR ("172.30.0.1/24")
    std::string tunAddress6;    // --address6, optional IPv6 CIDR
    int mtu = 1420;             // --mtu: leaves room for the WireGuard overhead on a 1500 link
    uint16_t listenPort = 0;    // --listen
    sockaddr_in peer{};         // --peer IPv4:port
    std::string privateKey;     // read from --private-key-file (Base64), kept off the command line
    std::string peerPublicKey;  // --peer-public-key (Base64)
    uint16_t keepaliveSeconds = 0;  // --keepalive
    TunnelRoutes routes;            // from the addresses: what goes to the peer
};

// Parses argv; false with the reason in error when something is missing or malformed.
bool ParseDriverOptions(const std::vector<std::string>& args, DriverOptions* options,
                        std::string* error);

}  // namespace interop
