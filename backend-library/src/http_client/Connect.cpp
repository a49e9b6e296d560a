#include "http_client/Connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http_client {
namespace {

constexpr char kConnectFailed[] = "Socket connect failed: ";
constexpr char kNoAddresses[] = "could not resolve to any addresses";

socklen_t addressLength(int family) {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Connects one socket; returns the descriptor or -1 with errno set.
int connectOne(const sockaddr* address, socklen_t length) {
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, address, length);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// The system's text for an error number (the thread-safe form).
std::string systemText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

ConnectResult failed(const std::string& text) {
    ConnectResult result;
    result.error = kConnectFailed + text;
    return result;
}

// Records of a family other than IPv4 or IPv6 stand for 0.0.0.0 port 0, which cannot connect.
sockaddr_storage usableAddress(const sockaddr_storage& remote) {
    if (remote.ss_family == AF_INET || remote.ss_family == AF_INET6) return remote;
    sockaddr_storage unspecified{};
    unspecified.ss_family = AF_INET;
    return unspecified;
}

ConnectResult connectResolved(const std::string& host, uint16_t port) {
    // IPv6 literals come bracketed from the URL; the resolver wants them bare.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return failed(rc == EAI_SYSTEM ? systemText(errno) : gai_strerror(rc));
    ConnectResult result = failed(kNoAddresses);
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result.fd = connectOne(entry->ai_addr, entry->ai_addrlen);
        if (result.fd >= 0) break;
        result.error = std::string(kConnectFailed) + systemText(errno);
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace

ConnectResult connectTcp(const sockaddr_storage& remote, const std::string& host, uint16_t port) {
    ConnectResult result;
    if (remote.ss_family == 0) {
        result = connectResolved(host, port);
    } else {
        sockaddr_storage target = usableAddress(remote);
        result.fd =
            connectOne(reinterpret_cast<const sockaddr*>(&target), addressLength(target.ss_family));
        if (result.fd < 0) return failed(systemText(errno));
    }
    if (result.fd < 0) return result;
    result.error.clear();
    socklen_t length = sizeof result.peer;
    if (getpeername(result.fd, reinterpret_cast<sockaddr*>(&result.peer), &length) != 0) {
        result.error = systemText(errno);
        close(result.fd);
        result.fd = -1;
    }
    return result;
}

}  // namespace http_client
