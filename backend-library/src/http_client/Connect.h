// The blocking TCP connect that opens a backend connection: to a given address, or to the
// first address of the URL's host that accepts; the name lookup and the connect both end at the
// connection's deadline.
#pragma once

#include <sys/socket.h>

#include <string>

#include "http_client/Deadline.h"

namespace http_client {

struct ConnectResult {
    int fd = -1;  // connected socket, or -1 on failure
    sockaddr_storage peer{};
    std::string error;
};

// remote with family 0: resolve host + ":" + port; otherwise connect to remote and ignore
// host and port. The socket comes back non-blocking.
ConnectResult connectTcp(const sockaddr_storage& remote, const std::string& host, uint16_t port,
                         const Deadline& deadline);

}  // namespace http_client
