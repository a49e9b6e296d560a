// The IPv4 routes the device installs: everything the node sends into the tunnel, which must
// leave out the backend and the relay, or the node would cut itself off from both.

#include <arpa/inet.h>

#include "CTrafficProcessor.h"

namespace {

using Subnet = CSubnetTools::SSubnet<in_addr>;

// Bit 0 is the most significant bit of the address's first byte.
bool Bit(uint32_t hostOrder, int i) { return ((hostOrder >> (31 - i)) & 1u) != 0; }
uint32_t WithBit(uint32_t hostOrder, int i, bool value) {
    uint32_t mask = 1u << (31 - i);
    return value ? (hostOrder | mask) : (hostOrder & ~mask);
}

Subnet MakeSubnet(uint32_t hostOrder, int prefixLength) {
    Subnet subnet{};
    subnet.address.s_addr = htonl(hostOrder);
    subnet.prefixLength = static_cast<uint8_t>(prefixLength);
    return subnet;
}

bool SameSubnet(const Subnet& a, const Subnet& b) {
    return a.address.s_addr == b.address.s_addr && a.prefixLength == b.prefixLength;
}

enum class Overlap { Disjoint, Covers, Inside };

// The pieces of include that together cover it except the exclusion, largest first.
Overlap Split(const Subnet& include, const Subnet& exclusion, std::list<Subnet>& pieces) {
    uint32_t w = ntohl(include.address.s_addr);
    uint32_t x = ntohl(exclusion.address.s_addr);
    for (int i = 0; i < exclusion.prefixLength; ++i) {
        if (i < include.prefixLength) {
            if (Bit(w, i) != Bit(x, i)) return Overlap::Disjoint;
            continue;
        }
        pieces.push_back(MakeSubnet(WithBit(w, i, !Bit(x, i)), i + 1));
        w = WithBit(w, i, Bit(x, i));
    }
    return pieces.empty() ? Overlap::Inside : Overlap::Covers;
}

bool Contains(const std::list<Subnet>& list, const Subnet& subnet) {
    for (const Subnet& s : list)
        if (SameSubnet(s, subnet)) return true;
    return false;
}

}  // namespace

std::list<CSubnetTools::SSubnet<in_addr>> CTrafficProcessor::ComputeRoutes(
    const std::list<Subnet>& includes, const std::list<Subnet>& excludes) {
    std::list<Subnet> routes = includes;
    for (const Subnet& exclusion : excludes) {
        for (auto it = routes.begin(); it != routes.end();) {
            std::list<Subnet> pieces;
            Overlap overlap = Split(*it, exclusion, pieces);
            if (overlap == Overlap::Disjoint) {
                ++it;
                continue;
            }
            // An include that lies wholly inside the exclusion would send the excluded address
            // into the tunnel: it goes, and so does one whose pieces are all present already.
            for (const Subnet& piece : pieces)
                if (!Contains(routes, piece)) routes.insert(it, piece);
            it = routes.erase(it);
        }
    }
    return routes;
}

std::list<CSubnetTools::SSubnet<in_addr>> CTrafficProcessor::makeRouteList() {
    std::list<Subnet> includes, excludes;
    runOnLoop([&] {
        bool isServer;
        {
            std::lock_guard<std::mutex> lock(mStatusMutex);
            isServer = mStatusInfo.isServer;
        }
        includes.push_back(isServer ? Subnet{mOptions.vpnNet, 16} : Subnet{{0}, 0});
        for (const TaskProcessor::sockaddr_union* address : {&mBackendAddress, &mRelayAddress}) {
            if (address->sa.sa_family == AF_INET) excludes.push_back({address->sin.sin_addr, 32});
        }
    });
    return ComputeRoutes(includes, excludes);
}
