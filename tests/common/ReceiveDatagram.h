#pragma once

// One datagram read from a test's UDP socket, waiting a bounded time for it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "common/EngineTestTypes.h"

// The next datagram on fd and its sender; false when none came within the wait.
inline bool ReceiveDatagram(int fd, Bytes& datagram, sockaddr_in& from,
                            std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    datagram.resize(65536);
    socklen_t length = sizeof(from);
    ssize_t got = recvfrom(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return false;
    datagram.resize(static_cast<size_t>(got));
    return true;
}
