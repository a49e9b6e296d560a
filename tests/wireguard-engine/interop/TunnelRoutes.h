// Which packets from the TUN device the driver hands to the peer: those addressed into the
// tunnel's own subnets. Everything else (the kernel's multicast chatter on a fresh link) stays.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace interop {

class TunnelRoutes {
public:
    // cidr4: "a.b.c.d/n"; cidr6: "x::y/n" or empty for no IPv6. False on a malformed prefix.
    bool Parse(const std::string& cidr4, const std::string& cidr6);

    bool Routes(const uint8_t* packet, size_t size) const;

private:
    bool RoutesIpv4(const uint8_t* packet, size_t size) const;
    bool RoutesIpv6(const uint8_t* packet, size_t size) const;

    in_addr_t net4_ = 0;  // network byte order
    in_addr_t mask4_ = 0;
    bool haveIpv6_ = false;
    in6_addr net6_{};
    int prefix6_ = 0;
};

}  // namespace interop
