// The parts of a request URL that the client needs: the host (without port, as the Host field
// and the TLS server name carry it) and the port (the explicit one, else 443). The scheme is
// not looked at: every backend connection is TLS.
#pragma once

#include <cstdint>
#include <string>

namespace http_client {

struct ParsedUrl {
    std::string host;  // empty when the URL has no authority; IPv6 literals keep their brackets
    uint16_t port = 443;
};

constexpr uint16_t kDefaultHttpsPort = 443;

// Checks the URL against the generic URI syntax (scheme ":" hier-part ["?" query]
// ["#" fragment]); error holds why it does not parse.
bool parseUrl(const std::string& url, ParsedUrl& out, std::string& error);

}  // namespace http_client
