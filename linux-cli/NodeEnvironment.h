#pragma once

#include <cstdlib>
#include <functional>
#include <string>

// The settings that neither the command line nor the configuration file carries: where the
// backend is, the credential its Basic authorization wants, the exit's DNS server and the folder
// for capture files. They come from the environment, and main reads them before anything is sent.
struct SNodeEnvironment {
    std::string host;        // BRENX_BACKEND_HOST: host or host:port ([v6] or [v6]:port)
    std::string auth;        // BRENX_BACKEND_AUTH: user:password; never logged or shown
    std::string dnsServer;   // BRENX_DNS_SERVER, else the first nameserver of resolv.conf, or empty
    std::string captureDir;  // BRENX_CAPTURE_DIR: an existing folder; empty: nothing is captured

    static constexpr const char* kHostVariable = "BRENX_BACKEND_HOST";
    static constexpr const char* kAuthVariable = "BRENX_BACKEND_AUTH";
    static constexpr const char* kDnsVariable = "BRENX_DNS_SERVER";
    static constexpr const char* kCaptureVariable = "BRENX_CAPTURE_DIR";
    static constexpr const char* kResolvConf = "/etc/resolv.conf";

    using Lookup = std::function<const char*(const char*)>;

    // False with a message naming the variable when a required one is missing or malformed.
    // The message never holds the credential.
    static bool Read(SNodeEnvironment& settings, std::string& error,
                     const Lookup& lookup = ::getenv, const std::string& resolvConf = kResolvConf);

    // The first "nameserver" address of a resolv.conf file; empty when there is none.
    static std::string FirstNameserver(const std::string& resolvConf);

    static bool IsValidHost(const std::string& host);
    static bool IsValidAuth(const std::string& auth);
    static bool IsIpAddress(const std::string& text);
    // False with the reason when folder is not a folder this process can create files in, or
    // one that the capture writer refuses (writable by others, another user's, a link).
    static bool IsWritableFolder(const std::string& folder, std::string& reason);
};
