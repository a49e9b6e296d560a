#include "http_client/Url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace http_client {
namespace {

bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr;
}
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every character must belong to the URI alphabet and every "%" start an escape; this keeps
// blanks, control characters and non-ASCII bytes out of the request line.
bool hasOnlyUriCharacters(const std::string& url) {
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (c == '%') {
            if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2]))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && std::strchr(":/?#[]@", c) == nullptr) {
            return false;
        }
    }
    return true;
}

bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == '%'; }

bool parseHost(const std::string& hostPart, std::string& host) {
    if (!hostPart.empty() && hostPart.front() == '[') {
        if (hostPart.back() != ']') return false;
        std::string literal = hostPart.substr(1, hostPart.size() - 2);
        in6_addr address;
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    } else {
        for (char c : hostPart)
            if (!isRegNameChar(c)) return false;
    }
    host = hostPart;
    return true;
}

bool parsePort(const std::string& text, uint16_t& port) {
    if (text.empty()) return true;  // "host:" keeps the default port
    if (text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
    port = uint16_t(value);
    return true;
}

bool parseAuthority(const std::string& authority, ParsedUrl& out) {
    size_t at = authority.rfind('@');
    std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos && hostPort.find(']', colon) != std::string::npos)
        colon = std::string::npos;  // the colon belongs to an IPv6 literal
    std::string hostPart = hostPort.substr(0, colon);
    if (colon != std::string::npos && !parsePort(hostPort.substr(colon + 1), out.port))
        return false;
    return parseHost(hostPart, out.host);
}

bool isValidScheme(const std::string& scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

}  // namespace

bool parseUrl(const std::string& url, ParsedUrl& out, std::string& error) {
    out = ParsedUrl{};
    if (url.empty()) return error = "empty string", false;
    if (!hasOnlyUriCharacters(url)) return error = "invalid uri character", false;
    if (url.front() == '/') return true;  // origin form: no authority, so no host
    size_t colon = url.find(':');
    if (colon == std::string::npos || !isValidScheme(url.substr(0, colon)))
        return error = "invalid format", false;
    if (url.compare(colon + 1, 2, "//") != 0) return true;
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    if (!parseAuthority(authority, out)) return error = "invalid authority", false;
    return true;
}

}  // namespace http_client
