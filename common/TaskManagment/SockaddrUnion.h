#pragma once

#include <netinet/in.h>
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

}  // namespace TaskProcessor
