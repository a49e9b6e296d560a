// The HTTPS POST client of the backend exchanges. One call makes one request and blocks until
// the whole response body is in or the request has failed, at the latest when the connection's
// deadline passes; the record it returns keeps the open connection so that the next request of
// the same exchange goes through it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_client/Deadline.h"

namespace http_client {

// The asynchronous runtime of one connection (an I/O context and its worker threads) and the
// request sender bound to it. Both are defined with the connection code only.
class Runtime;
class Sender;

struct DBRequest {
    std::string error;
    sockaddr_storage remote{};  // AF_INET or AF_INET6 layout; 0.0.0.0:0 after a failure
    std::shared_ptr<Sender> sender;
    std::vector<uint8_t> body;
    std::shared_ptr<Runtime> runtime;
    uint16_t status = 0;
    uint8_t success = 0;

    DBRequest();
    DBRequest(DBRequest&&) noexcept;
    DBRequest& operator=(DBRequest&&) noexcept;
    // Shuts the runtime down without waiting for its threads, which also closes the connection.
    ~DBRequest();
};

struct RequestArguments {
    std::unique_ptr<DBRequest> previous;  // taken over in every case
    std::string url;
    std::string body;
    uint64_t bodyLimit = 0;
    sockaddr_storage remote{};  // family 0: resolve the URL's host
    std::string credential;     // "user:password" for the Basic authorization
    // What a new connection has for its connect, TLS handshake and every request on it; a
    // reused connection keeps the deadline it was opened with.
    std::chrono::milliseconds deadline = kConnectionDeadline;
};

// Never throws; a failure comes back as a record with success 0 and the error text.
std::unique_ptr<DBRequest> db_request(RequestArguments args);

}  // namespace http_client
