#pragma once

#include <sys/socket.h>

#include <cstdint>

// Asks the host's kernel where it would send a packet for one destination (an rtnetlink route
// lookup), of one protocol and to one port where the kernel takes them (Linux 4.17 on; earlier
// ones route by the address alone): to another host, or to the host itself. The exit carries a
// client's flow only to another host; whatever the kernel would deliver locally (any address of any
// interface, a local route, broadcast) or not at all is refused. Asking the kernel instead of
// keeping a list of addresses means that an address added while the node runs counts at once.
//
// One rtnetlink socket, opened with the object (or, when that failed, at the next lookup) and
// kept, so that the descriptors a node holds do not grow with its first flow; each lookup is one
// request and its answer, which the kernel gives at once. Event-loop thread only.
class CRouteLookup {
public:
    enum class EVerdict {
        Remote,      // a unicast route: the packet would leave the host
        Local,       // an address of the host itself (local or anycast route)
        Broadcast,   // a broadcast or multicast route
        Unroutable,  // no route, or an unreachable, blackhole or prohibit route
        Failed,      // the lookup itself failed
    };
    struct SAnswer {
        EVerdict verdict = EVerdict::Failed;
        int error = 0;  // the kernel's or the socket's error number, when there is one
        // The host's index of the interface the route leaves through; 0 when the kernel did not
        // name one.
        unsigned interfaceIndex = 0;
    };

    CRouteLookup() { Open(); }
    virtual ~CRouteLookup();
    CRouteLookup(const CRouteLookup&) = delete;
    CRouteLookup& operator=(const CRouteLookup&) = delete;

    // For a lookup whose protocol is not known: the destination's address alone.
    static constexpr unsigned char kAnyProtocol = 0;

    // The route of an AF_INET or AF_INET6 destination; the port is not looked at.
    SAnswer Lookup(const sockaddr_storage& destination) {
        return Lookup(destination, kAnyProtocol);
    }
    // The route of a flow of `protocol` (IPPROTO_TCP or IPPROTO_UDP) to the destination's
    // address and port, as rules that match on the protocol or the destination port choose it;
    // kAnyProtocol: as above.
    virtual SAnswer Lookup(const sockaddr_storage& destination, unsigned char protocol);

private:
    int Open();
    SAnswer Receive();

    int mFd = -1;
    uint32_t mPortId = 0;
    uint32_t mSequence = 0;
};
