#include "http_client/Connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace http_client {
namespace {

constexpr char kConnectFailed[] = "Socket connect failed: ";
constexpr char kNoAddresses[] = "could not resolve to any addresses";
constexpr char kLookupStep[] = "name lookup";
constexpr char kConnectStep[] = "TCP connect";

socklen_t addressLength(int family) {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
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

ConnectResult timedOut(const Deadline& deadline, const char* step) {
    ConnectResult result;
    result.error = deadline.timedOut(step);
    return result;
}

// Waits for a connect in progress; 0 once connected, else the error number (ETIMEDOUT when
// the deadline came first, which the caller tells apart by the deadline itself).
int waitConnected(int fd, const Deadline& deadline) {
    for (;;) {
        int wait = deadline.remainingMs();
        if (wait == 0) return ETIMEDOUT;
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) continue;  // the loop head finds the deadline passed
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

// Connects one non-blocking socket; returns the descriptor or -1 with errno set.
int connectOne(const sockaddr* address, socklen_t length, const Deadline& deadline) {
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return -1;
    int error = 0;
    if (connect(fd, address, length) != 0) {
        error = errno;
        // An interrupted connect goes on in the background, like one in progress.
        if (error == EINPROGRESS || error == EINTR) error = waitConnected(fd, deadline);
    }
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

// Records of a family other than IPv4 or IPv6 stand for 0.0.0.0 port 0, which cannot connect.
sockaddr_storage usableAddress(const sockaddr_storage& remote) {
    if (remote.ss_family == AF_INET || remote.ss_family == AF_INET6) return remote;
    sockaddr_storage unspecified{};
    unspecified.ss_family = AF_INET;
    return unspecified;
}

// One name lookup, shared between the thread that runs it and the caller that may stop waiting
// for it: the system resolver cannot be interrupted, so a lookup that outlives the deadline
// finishes on its own thread and frees its answer there.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = 0;
    int error = 0;
    addrinfo* list = nullptr;

    ~Lookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

// Resolves name and port; false when the deadline came first.
bool resolve(const std::string& name, uint16_t port, const Deadline& deadline,
             std::shared_ptr<Lookup>& lookup) {
    lookup = std::make_shared<Lookup>();
    std::thread([lookup, name, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
        int error = errno;
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->error = error;
        lookup->list = list;
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    return lookup->finished.wait_until(lock, deadline.at, [&] { return lookup->done; });
}

ConnectResult connectResolved(const std::string& host, uint16_t port, const Deadline& deadline) {
    // IPv6 literals come bracketed from the URL; the resolver wants them bare.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::shared_ptr<Lookup> lookup;
    if (!resolve(name, port, deadline, lookup)) return timedOut(deadline, kLookupStep);
    int rc = lookup->rc;
    if (rc != 0) return failed(rc == EAI_SYSTEM ? systemText(lookup->error) : gai_strerror(rc));
    ConnectResult result = failed(kNoAddresses);
    for (addrinfo* entry = lookup->list; entry != nullptr; entry = entry->ai_next) {
        result.fd = connectOne(entry->ai_addr, entry->ai_addrlen, deadline);
        if (result.fd >= 0) break;
        if (deadline.passed()) return timedOut(deadline, kConnectStep);
        result.error = std::string(kConnectFailed) + systemText(errno);
    }
    return result;
}

}  // namespace

ConnectResult connectTcp(const sockaddr_storage& remote, const std::string& host, uint16_t port,
                         const Deadline& deadline) {
    ConnectResult result;
    if (remote.ss_family == 0) {
        result = connectResolved(host, port, deadline);
    } else {
        sockaddr_storage target = usableAddress(remote);
        result.fd = connectOne(reinterpret_cast<const sockaddr*>(&target),
                               addressLength(target.ss_family), deadline);
        if (result.fd < 0 && deadline.passed()) return timedOut(deadline, kConnectStep);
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
