#include "NetTools.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>

namespace {

// inet_ntop never needs more than INET6_ADDRSTRLEN; the slack costs nothing.
constexpr size_t kTextBufferSize = 500;
constexpr uint8_t kMappedMarker[4] = {0x00, 0x00, 0xff, 0xff};

bool IsZero(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// ::ffff:a.b.c.d
bool IsIpv4Mapped(const in6_addr& ip) {
    return IsZero(ip.s6_addr, 8) && memcmp(ip.s6_addr + 8, kMappedMarker, 4) == 0;
}

// ::a.b.c.d, which excludes :: and ::1
bool IsIpv4Compatible(const in6_addr& ip) {
    if (!IsZero(ip.s6_addr, 12)) return false;
    return !(IsZero(ip.s6_addr + 12, 3) && ip.s6_addr[15] <= 1);
}

in_addr LowIpv4(const in6_addr& ip) {
    in_addr out;
    memcpy(&out.s_addr, ip.s6_addr + 12, 4);
    return out;
}

uint32_t MaskFromPrefix(unsigned prefixLength) {
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefixLength));
}

std::string NtopText(int family, const void* addr) {
    char buffer[kTextBufferSize];
    if (inet_ntop(family, addr, buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("?*") != std::string::npos; }

bool AllOf(const std::string& text, const char* allowed) {
    return std::all_of(text.begin(), text.end(), [allowed](char c) {
        return isdigit(static_cast<unsigned char>(c)) || strchr(allowed, c) != nullptr;
    });
}

char* Rebase(const char* base, const void* offset) {
    return const_cast<char*>(base) + reinterpret_cast<uintptr_t>(offset);
}

}  // namespace

bool CNetTools::StrToIpv4(const std::string& text, in_addr& out) {
    in_addr parsed;
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    out = parsed;
    return true;
}

bool CNetTools::StrToIpv6(const std::string& text, in6_addr& out) {
    auto isBracket = [](char c) { return c == '[' || c == ']'; };
    std::string trimmed = text;
    auto first = std::find_if_not(trimmed.begin(), trimmed.end(), isBracket);
    // A text of brackets only is handed on as it is, and fails.
    if (first != trimmed.end()) {
        trimmed.erase(trimmed.begin(), first);
        auto last = std::find_if_not(trimmed.rbegin(), trimmed.rend(), isBracket);
        trimmed.erase(last.base(), trimmed.end());
    }
    in6_addr parsed;
    if (inet_pton(AF_INET6, trimmed.c_str(), &parsed) != 1) return false;
    out = parsed;
    return true;
}

std::string CNetTools::Ipv4ToStr(const in_addr& ip) { return NtopText(AF_INET, &ip); }

std::string CNetTools::Ipv6ToStr(const in6_addr& ip) { return NtopText(AF_INET6, &ip); }

std::string CNetTools::IpToStr(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        return Ipv4ToStr(reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
    }
    if (addr.ss_family == AF_INET6) {
        return Ipv6ToStr(reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    }
    return {};
}

unsigned short CNetTools::GetPort(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    }
    return 0;
}

bool CNetTools::SetPort(sockaddr_storage& addr, unsigned short port) {
    if (addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port);
        return true;
    }
    if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port);
        return true;
    }
    return false;
}

bool CNetTools::IsEqualIp(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }

bool CNetTools::IsEqualIp(const in6_addr& a, const in6_addr& b) {
    return memcmp(&a, &b, sizeof(in6_addr)) == 0;
}

bool CNetTools::IsEqualIp(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return IsEqualIp(reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                         reinterpret_cast<const sockaddr_in&>(b).sin_addr);
    }
    if (a.ss_family == AF_INET6) {
        return IsEqualIp(reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                         reinterpret_cast<const sockaddr_in6&>(b).sin6_addr);
    }
    return false;
}

bool CNetTools::IsEqualAddrPort(const sockaddr_storage& a, const sockaddr_storage& b) {
    return IsEqualIp(a, b) && GetPort(a) == GetPort(b);
}

bool CNetTools::IsGreaterIp(const in_addr& a, const in_addr& b) {
    return ntohl(a.s_addr) > ntohl(b.s_addr);
}

bool CNetTools::IsGreaterIp(const in6_addr& a, const in6_addr& b) {
    return memcmp(&a, &b, sizeof(in6_addr)) > 0;
}

bool CNetTools::IsIpInRange(const in_addr& ip, const in_addr& low, const in_addr& high) {
    if (IsEqualIp(ip, low) || IsEqualIp(ip, high)) return true;
    return IsGreaterIp(ip, low) && IsGreaterIp(high, ip);
}

bool CNetTools::IsIpInRange(const in6_addr& ip, const in6_addr& low, const in6_addr& high) {
    if (IsEqualIp(ip, low) || IsEqualIp(ip, high)) return true;
    return IsGreaterIp(ip, low) && IsGreaterIp(high, ip);
}

bool CNetTools::IsIpInNet(const in_addr& ip, const in_addr& net, const in_addr& mask) {
    return ((ip.s_addr ^ net.s_addr) & mask.s_addr) == 0;
}

bool CNetTools::IsIpInNet(const in6_addr& ip, const in6_addr& net, const in6_addr& mask) {
    for (size_t i = 0; i < sizeof(in6_addr); ++i) {
        if ((ip.s6_addr[i] ^ net.s6_addr[i]) & mask.s6_addr[i]) return false;
    }
    return true;
}

in_addr CNetTools::ReplaceNetInIp(in_addr& ip, const in_addr& net, const in_addr& mask) {
    ip.s_addr = (net.s_addr & mask.s_addr) | (ip.s_addr & ~mask.s_addr);
    return ip;
}

void CNetTools::ReplaceNetInIp(in6_addr& ip, const in6_addr& net, const in6_addr& mask) {
    for (size_t i = 0; i < sizeof(in6_addr); ++i) {
        ip.s6_addr[i] = (net.s6_addr[i] & mask.s6_addr[i]) | (ip.s6_addr[i] & ~mask.s6_addr[i]);
    }
}

bool CNetTools::IsValidString(std::string text, char low, char high, std::string extra) {
    auto sLow = static_cast<signed char>(low);
    auto sHigh = static_cast<signed char>(high);
    return std::all_of(text.begin(), text.end(), [&](char c) {
        auto s = static_cast<signed char>(c);
        return (s >= sLow && s <= sHigh) || extra.find(c) != std::string::npos;
    });
}

bool CNetTools::IsValidIpv4Mask(std::string text) {
    if (text.empty() || !HasWildcard(text)) return false;
    return AllOf(text, ".*?");
}

bool CNetTools::IsValidIpv6Mask(std::string text) {
    if (text.empty() || !HasWildcard(text)) return false;
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return static_cast<char>(tolower(static_cast<unsigned char>(c)));
    });
    return AllOf(text, ":*?abcdef");
}

bool CNetTools::SetFakeIpSubnet(const char* ipv4Text, unsigned char prefixLength,
                                unsigned int ipv6First32) {
    bool parsed = ipv4Text != nullptr && StrToIpv4(ipv4Text, m_fakeIp4Subnet);
    m_fakeIp4Mask = MaskFromPrefix(prefixLength);
    m_fakeIp6Subnet = ipv6First32;
    return parsed;
}

bool CNetTools::IsFakeIp(const in_addr& ip) {
    // 0.0.0.0 and 0.0.0.1 are never handed out for a host name, whatever the subnet.
    uint32_t host = ntohl(ip.s_addr);
    if (host <= 1) return false;
    return (ip.s_addr & m_fakeIp4Mask) == m_fakeIp4Subnet.s_addr;
}

bool CNetTools::IsFakeIp(const in6_addr& ip) {
    if (IsIpv4Mapped(ip) || IsIpv4Compatible(ip)) return IsFakeIp(LowIpv4(ip));
    if (memcmp(ip.s6_addr, &m_fakeIp6Subnet, 4) == 0) return IsFakeIp(LowIpv4(ip));
    return false;
}

bool CNetTools::IsFakeIp(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        return IsFakeIp(reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
    }
    if (addr.ss_family == AF_INET6) {
        return IsFakeIp(reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    }
    return false;
}

in6_addr CNetTools::GetIp6FromIp4(const in_addr& ip, bool useFakePrefix) {
    in6_addr out{};
    if (useFakePrefix) {
        memcpy(out.s6_addr, &m_fakeIp6Subnet, 4);
        memcpy(out.s6_addr + 4, &m_fakeIp6Subnet, 4);
    }
    memcpy(out.s6_addr + 8, kMappedMarker, 4);
    memcpy(out.s6_addr + 12, &ip.s_addr, 4);
    return out;
}

in_addr CNetTools::GetIp4FromIp6(const in6_addr& ip) {
    if (IsIpv4Mapped(ip) || IsIpv4Compatible(ip)) return LowIpv4(ip);
    return in_addr{};
}

bool CNetTools::InitNetwork() {
    m_Ipv6Support = true;
    return true;
}

bool CNetTools::IsIpv6Support() { return true; }

void CNetTools::UnpackHostent(hostent* host) {
    const char* base = reinterpret_cast<const char*>(host);
    if (host->h_name != nullptr) host->h_name = Rebase(base, host->h_name);
    FixHostentList(&host->h_aliases, base);
    FixHostentList(&host->h_addr_list, base);
}

void CNetTools::FixHostentList(char*** list, const char* base) {
    if (*list == nullptr) return;
    *list = reinterpret_cast<char**>(Rebase(base, *list));
    for (char** entry = *list; *entry != nullptr; ++entry) *entry = Rebase(base, *entry);
}

bool operator<(const in_addr& a, const in_addr& b) { return ntohl(a.s_addr) < ntohl(b.s_addr); }

bool operator<(const in6_addr& a, const in6_addr& b) {
    return memcmp(&a, &b, sizeof(in6_addr)) < 0;
}
