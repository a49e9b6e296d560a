// Command line of the interop driver: one tunnel between a TUN device and one UDP peer.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

struct DriverOptions {
    std::string tunName;        // --tun
    std::string tunAddress;     // --address, CIDR ("172.30.0.1/24")
    int mtu = 1420;             // --mtu: leaves room for the WireGuard overhead on a 1500 link
    uint16_t listenPort = 0;    // --listen
    sockaddr_in peer{};         // --peer IPv4:port
    std::string privateKey;     // read from --private-key-file (Base64), kept off the command line
    std::string peerPublicKey;  // --peer-public-key (Base64)
    uint16_t keepaliveSeconds = 0;  // --keepalive
    in_addr_t routedNet = 0;        // from --address: packets into this subnet go to the peer
    in_addr_t routedMask = 0;
};

// Parses argv; false with the reason in error when something is missing or malformed.
bool ParseDriverOptions(const std::vector<std::string>& args, DriverOptions* options,
                        std::string* error);

}  // namespace interop
