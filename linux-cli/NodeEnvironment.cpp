#include "NodeEnvironment.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "PcapWriter.h"

namespace {

constexpr std::size_t kMaxHostLength = 253;
constexpr long kMaxPort = 65535;

// The host ends up in every request URL: nothing that could change the URL's shape gets in.
bool IsHostNameCharacter(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

bool IsValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    const long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= kMaxPort;
}

bool IsValidName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxHostLength &&
           std::all_of(name.begin(), name.end(), IsHostNameCharacter);
}

}  // namespace

bool SNodeEnvironment::IsIpAddress(const std::string& text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

bool SNodeEnvironment::IsValidHost(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        unsigned char address[16];
        if (inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), address) != 1) return false;
        const std::string rest = host.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && IsValidPort(rest.substr(1)));
    }
    const std::size_t colon = host.find(':');
    if (colon == std::string::npos) return IsValidName(host);
    return IsValidName(host.substr(0, colon)) && IsValidPort(host.substr(colon + 1));
}

bool SNodeEnvironment::IsValidAuth(const std::string& auth) {
    const std::size_t colon = auth.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // Control characters have no place in a credential and could split a header line.
    return std::none_of(auth.begin(), auth.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool SNodeEnvironment::IsWritableFolder(const std::string& folder, std::string& reason) {
    // The same test as the capture writer's own, so that a folder it would refuse stops the
    // program at its start instead of leaving it running without a capture.
    const int fd = CPcapWriter::OpenFolder(folder, reason);
    if (fd < 0) return false;
    close(fd);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

std::string SNodeEnvironment::FirstNameserver(const std::string& resolvConf) {
    FILE* file = fopen(resolvConf.c_str(), "re");
    if (file == nullptr) return {};
    std::string found;
    char line[512];
    while (found.empty() && fgets(line, sizeof(line), file) != nullptr) {
        std::istringstream words(line);
        std::string keyword, address;
        if (words >> keyword >> address && keyword == "nameserver" && IsIpAddress(address)) {
            found = address;
        }
    }
    fclose(file);
    return found;
}

bool SNodeEnvironment::Read(SNodeEnvironment& settings, std::string& error, const Lookup& lookup,
                            const std::string& resolvConf) {
    const char* host = lookup(kHostVariable);
    if (host == nullptr || *host == '\0') {
        error = std::string(kHostVariable) +
                " is not set: the backend API host (host[:port]) is required.\n";
        return false;
    }
    if (!IsValidHost(host)) {
        error = std::string(kHostVariable) + " is not a valid host[:port]: " + host + "\n";
        return false;
    }
    const char* auth = lookup(kAuthVariable);
    if (auth == nullptr || *auth == '\0') {
        error = std::string(kAuthVariable) +
                " is not set: the backend credential (user:password) is required.\n";
        return false;
    }
    if (!IsValidAuth(auth)) {
        error = std::string(kAuthVariable) + " must have the form user:password.\n";
        return false;
    }
    const char* dns = lookup(kDnsVariable);
    std::string dnsServer = dns != nullptr && *dns != '\0' ? dns : FirstNameserver(resolvConf);
    if (dns != nullptr && *dns != '\0' && !IsIpAddress(dnsServer)) {
        error = std::string(kDnsVariable) + " is not an IPv4 or IPv6 address: " + dnsServer + "\n";
        return false;
    }
    const char* capture = lookup(kCaptureVariable);
    std::string captureDir = capture != nullptr ? capture : "";
    std::string reason;
    if (!captureDir.empty() && !IsWritableFolder(captureDir, reason)) {
        error = std::string(kCaptureVariable) +
                " is not a folder for capture files: " + captureDir + " (" + reason + ")\n";
        return false;
    }
    settings.host = host;
    settings.auth = auth;
    settings.dnsServer = dnsServer;
    settings.captureDir = captureDir;
    return true;
}
