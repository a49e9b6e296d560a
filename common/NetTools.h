#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

// Address helpers shared by every part of the engine. Addresses are in network byte order as the
// socket interface keeps them; ports handed in or out are in host order. Nothing here logs or
// throws: false, an empty string or 0 tells a failure.
class CNetTools {
public:
    CNetTools() = default;
    ~CNetTools() = default;

    // Fake subnets for host names handed out by the DNS interception. Written once by the engine
    // before any thread reads them. Until then the mask is 0, so the tests below match almost
    // everything: call SetFakeIpSubnet first.
    static inline in_addr m_fakeIp4Subnet{};
    static inline uint32_t m_fakeIp4Mask = 0;    // network order
    static inline uint32_t m_fakeIp6Subnet = 0;  // first 32 bits of the IPv6 prefix, as in memory
    static inline bool m_Ipv6Support = true;

    // Text conversion. StrToIpv6 also takes a bracketed text such as "[::1]".
    static bool StrToIpv4(const std::string& text, in_addr& out);
    static bool StrToIpv6(const std::string& text, in6_addr& out);
    static std::string Ipv4ToStr(const in_addr& ip);
    static std::string Ipv6ToStr(const in6_addr& ip);
    static std::string IpToStr(const sockaddr_storage& addr);

    // Ports of AF_INET / AF_INET6 addresses, host order.
    static unsigned short GetPort(const sockaddr_storage& addr);
    static bool SetPort(sockaddr_storage& addr, unsigned short port);

    static bool IsEqualIp(const in_addr& a, const in_addr& b);
    static bool IsEqualIp(const in6_addr& a, const in6_addr& b);
    static bool IsEqualIp(const sockaddr_storage& a, const sockaddr_storage& b);
    static bool IsEqualAddrPort(const sockaddr_storage& a, const sockaddr_storage& b);
    // a > b as big-endian numbers.
    static bool IsGreaterIp(const in_addr& a, const in_addr& b);
    static bool IsGreaterIp(const in6_addr& a, const in6_addr& b);
    // Inclusive range; a reversed range still contains its two ends.
    static bool IsIpInRange(const in_addr& ip, const in_addr& low, const in_addr& high);
    static bool IsIpInRange(const in6_addr& ip, const in6_addr& low, const in6_addr& high);

    static bool IsIpInNet(const in_addr& ip, const in_addr& net, const in_addr& mask);
    static bool IsIpInNet(const in6_addr& ip, const in6_addr& net, const in6_addr& mask);
    // ip = (net & mask) | (ip & ~mask)
    static in_addr ReplaceNetInIp(in_addr& ip, const in_addr& net, const in_addr& mask);
    static void ReplaceNetInIp(in6_addr& ip, const in6_addr& net, const in6_addr& mask);

    // Every character within [low, high] (signed chars) or in extra; true for an empty text.
    static bool IsValidString(std::string text, char low, char high, std::string extra);
    // Wildcard patterns of traffic rules: at least one '?' or '*', else digits and separators.
    static bool IsValidIpv4Mask(std::string text);
    static bool IsValidIpv6Mask(std::string text);

    static bool SetFakeIpSubnet(const char* ipv4Text, unsigned char prefixLength,
                                unsigned int ipv6First32);
    static bool IsFakeIp(const in_addr& ip);
    static bool IsFakeIp(const in6_addr& ip);
    static bool IsFakeIp(const sockaddr_storage& addr);
    // With useFakePrefix: prefix, prefix, 00 00 ff ff, IPv4; else ::ffff:a.b.c.d.
    static in6_addr GetIp6FromIp4(const in_addr& ip, bool useFakePrefix);
    // The IPv4 part of a mapped or compatible address; 0.0.0.0 for anything else.
    static in_addr GetIp4FromIp6(const in6_addr& ip);

    static bool InitNetwork();
    static bool IsIpv6Support();

    // A hostent packed into one flat buffer keeps offsets from the buffer's start in its
    // pointers; these turn them back into pointers.
    static void UnpackHostent(hostent* host);
    static void FixHostentList(char*** list, const char* base);
};

// Ordering of the engine's address-keyed maps: IPv4 by numeric value, IPv6 by bytes.
bool operator<(const in_addr& a, const in_addr& b);
bool operator<(const in6_addr& a, const in6_addr& b);
