// The blocking TCP connect that opens a backend connection: to a given address, or to the
// first address of the URL's host that accepts.
#pragma once

#include <sys/socket.h>

#include <string>

namespace http_client {

struct ConnectResult {
    int fd = -1;  // connected socket, or -1 on failure
    sockaddr_storage peer{};
    std::string error;
};

// remote with family 0: resolve host + ":" + port; otherwise connect to remote and ignore
// host and port.
ConnectResult connectTcp(const sockaddr_storage& remote, const std::string& host, uint16_t port);

}  // namespace http_client
