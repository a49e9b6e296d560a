#include "TunnelRoutes.h"

#include <arpa/inet.h>

#include <cstring>

namespace interop {
namespace {

constexpr uint8_t kIpVersion4 = 4;
constexpr uint8_t kIpVersion6 = 6;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kIpv4DestinationOffset = 16;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kIpv6DestinationOffset = 24;

// Splits "address/bits"; false when the bits are missing, not a number or above maxBits.
bool SplitCidr(const std::string& cidr, int maxBits, std::string* address, int* bits) {
    size_t slash = cidr.find('/');
    if (slash == std::string::npos) return false;
    std::string digits = cidr.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *bits = std::stoi(digits);
    *address = cidr.substr(0, slash);
    return *bits >= 1 && *bits <= maxBits;
}

bool PrefixMatches(const uint8_t* address, const uint8_t* prefix, int bits) {
    int whole = bits / 8;
    if (std::memcmp(address, prefix, static_cast<size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace

bool TunnelRoutes::Parse(const std::string& cidr4, const std::string& cidr6) {
    std::string address;
    int bits = 0;
    in_addr parsed4{};
    if (!SplitCidr(cidr4, 32, &address, &bits) ||
        inet_pton(AF_INET, address.c_str(), &parsed4) != 1) {
        return false;
    }
    mask4_ = htonl(bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
    net4_ = parsed4.s_addr & mask4_;
    haveIpv6_ = !cidr6.empty();
    if (!haveIpv6_) return true;
    return SplitCidr(cidr6, 128, &address, &prefix6_) &&
           inet_pton(AF_INET6, address.c_str(), &net6_) == 1;
}

bool TunnelRoutes::Routes(const uint8_t* packet, size_t size) const {
    if (size == 0) return false;
    switch (packet[0] >> 4) {
        case kIpVersion4:
            return RoutesIpv4(packet, size);
        case kIpVersion6:
            return RoutesIpv6(packet, size);
        default:
            return false;
    }
}

bool TunnelRoutes::RoutesIpv4(const uint8_t* packet, size_t size) const {
    if (size < kIpv4HeaderSize) return false;
    in_addr_t destination;
    std::memcpy(&destination, packet + kIpv4DestinationOffset, sizeof destination);
    return (destination & mask4_) == net4_;
}

bool TunnelRoutes::RoutesIpv6(const uint8_t* packet, size_t size) const {
    if (!haveIpv6_ || size < kIpv6HeaderSize) return false;
    return PrefixMatches(packet + kIpv6DestinationOffset, net6_.s6_addr, prefix6_);
}

}  // namespace interop
