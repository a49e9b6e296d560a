#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A traffic rule: a name, the hosts and address ranges it targets and the ports it covers, each
// loaded from the text a user typed. The loaders refuse a text with one precise message and keep
// the rule as it was, so a caller can show the message and let the user correct the text.
class CRule {
public:
    // A single port is a range whose ends are equal; 1 <= first <= last <= 65535.
    struct SPortRange {
        int first = 0;
        int last = 0;
    };

    struct STarget {
        static constexpr int kHost = 0;  // a host name or a host pattern with * and ?
        static constexpr int kIpv4Range = 2;
        static constexpr int kIpv6Range = 3;
        static constexpr int kConstant = 5;  // %computername% or %simplehostnames%

        // A pattern target. Types 1, 4 and 5 are kept as given; every other type becomes a host:
        // address ranges are made only by the two Range functions below.
        STarget(std::string pattern, int type);
        ~STarget();
        STarget(const STarget&) = default;
        STarget& operator=(const STarget&) = default;
        STarget(STarget&&) = default;
        STarget& operator=(STarget&&) = default;

        static STarget Range(const in_addr& first, const in_addr& last);
        static STarget Range(const in6_addr& first, const in6_addr& last);

        int type = kHost;
        // An in_addr in the first 4 bytes (IPv4 ranges) or an in6_addr (IPv6 ranges); the bytes
        // an address does not fill are zero.
        std::array<unsigned char, 16> firstAddress{};
        std::array<unsigned char, 16> lastAddress{};
        std::string pattern;  // hosts and constants only
        std::string regex;    // derived from pattern; empty for ranges

    private:
        STarget() = default;
    };

    static constexpr char m_SepCh = ';';
    static constexpr const char* ActionPrefix[4] = {"Block", "Direct", "Proxy", "Chain"};

    explicit CRule(std::string name = {});  // the engine starts with an unnamed, empty rule
    virtual ~CRule();
    CRule(const CRule&) = default;
    CRule& operator=(const CRule&) = default;
    CRule(CRule&&) = default;
    CRule& operator=(CRule&&) = default;

    static CRule CreateDefault();

    // Both loaders either replace their list and its text and return true (error untouched), or
    // leave the rule as it was and return false with one message in error.
    bool LoadPortsFromString(std::string text, std::string& error);
    bool LoadTargetsFromString(const char* text, std::string& error);  // null reads as ""

    // Trims blanks (0x20 only) at both ends and removes every blank next to c.
    static void RemoveSpacesAroundChar(std::string& s, char c);

    std::string mName;
    // The members named mReserved* travel with every copy of a rule; nothing in the node reads
    // them, so they keep the values a new rule starts with.
    bool mReservedFlag = true;
    std::vector<std::string> mReservedList1;
    std::vector<std::string> mReservedList2;
    std::vector<SPortRange> mPorts;  // in text order; empty when no port was given
    std::vector<STarget> mTargets;   // in text order
    std::string mReservedText;
    std::string mPortsText;    // the port text exactly as last accepted
    std::string mTargetsText;  // the target text exactly as last accepted
    int mReservedInt1 = 0;
    int mReservedInt2 = 1;
    int64_t mReservedId = -1;
};
