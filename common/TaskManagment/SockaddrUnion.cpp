#include "SockaddrUnion.h"

#include <string.h>

namespace TaskProcessor {

bool operator==(const sockaddr_union& a, const sockaddr_union& b) {
    if (a.sa.sa_family != b.sa.sa_family) return false;
    if (a.sa.sa_family == AF_INET) {
        return a.sin.sin_port == b.sin.sin_port && a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
    }
    if (a.sa.sa_family == AF_INET6) {
        return a.sin6.sin6_port == b.sin6.sin6_port &&
               memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace TaskProcessor
