#pragma once

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace TaskProcessor {

// The socket address used by the socket layer and the engine: IPv4 or IPv6 with its port.
union sockaddr_union {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
    sockaddr_storage storage;
};
static_assert(sizeof(sockaddr_union) == 128);

// Equal when family, port and address agree; flow information and scope id are ignored, and
// addresses of any other family never compare equal.
bool operator==(const sockaddr_union& a, const sockaddr_union& b);

// The length that bind, connect and sendto take for an address of this family (IPv4 or IPv6).
inline socklen_t AddressLength(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The address as a union, zero beyond its own family's part.
inline sockaddr_union FromStorage(const sockaddr_storage& storage) {
    sockaddr_union address;
    memset(&address, 0, sizeof(address));
    size_t length = storage.ss_family == AF_INET    ? sizeof(sockaddr_in)
                    : storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                    : sizeof(storage);
    memcpy(&address, &storage, length);
    return address;
}

}  // namespace TaskProcessor
