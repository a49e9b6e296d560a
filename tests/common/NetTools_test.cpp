#include "NetTools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/un.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

in_addr V4(const char* text) {
    in_addr out{};
    EXPECT_EQ(inet_pton(AF_INET, text, &out), 1) << text;
    return out;
}

in6_addr V6(const char* text) {
    in6_addr out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &out), 1) << text;
    return out;
}

sockaddr_storage Sock4(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = V4(text);
    return storage;
}

sockaddr_storage Sock6(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = V6(text);
    return storage;
}

sockaddr_storage SockUnix() {
    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    return storage;
}

// The engine's fake prefix: the 32-bit value whose bytes in memory are fd 00 69 6e.
unsigned int FakePrefix() {
    const uint8_t bytes[4] = {0xfd, 0x00, 0x69, 0x6e};
    unsigned int value;
    memcpy(&value, bytes, 4);
    return value;
}

}  // namespace

TEST(NetToolsText, Ipv6TextsWithAndWithoutBrackets) {
    struct Case {
        const char* text;
        bool ok;
        const char* expected;
    };
    const Case cases[] = {
        {"::1", true, "::1"},
        {"[::1]", true, "::1"},
        {"[[::1]]", true, "::1"},
        {"]::1[", true, "::1"},
        {"fe80::1", true, "fe80::1"},
        {"[fe80::1]", true, "fe80::1"},
        {"::ffff:10.1.2.3", true, "::ffff:10.1.2.3"},
        {"[]", false, nullptr},
        {"[[", false, nullptr},
        {"", false, nullptr},
        {" ::1", false, nullptr},
        {"[::1]:443", false, nullptr},
        {"[fe80::1%eth0]", false, nullptr},
        {"10.1.2.3", false, nullptr},
        {"fe80::g", false, nullptr},
    };
    const in6_addr sentinel = V6("2001:db8::dead");
    for (const Case& c : cases) {
        in6_addr out = sentinel;
        EXPECT_EQ(CNetTools::StrToIpv6(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(CNetTools::IsEqualIp(out, V6(c.expected))) << c.text;
            EXPECT_EQ(CNetTools::Ipv6ToStr(out), c.expected) << c.text;
        } else {
            EXPECT_TRUE(CNetTools::IsEqualIp(out, sentinel)) << "output touched by " << c.text;
        }
    }
}

TEST(NetToolsText, Ipv4TextsAreTakenVerbatim) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"10.1.2.3", true},    {"0.0.0.0", true},    {"255.255.255.255", true},
        {" 10.1.2.3", false},  {"10.1.2.3 ", false}, {"256.1.1.1", false},
        {"[10.1.2.3]", false}, {"10.1.2", false},    {"", false},
        {"10.1.2.3.4", false}, {"::1", false},       {"0x0a.1.2.3", false},
    };
    const in_addr sentinel = V4("192.0.2.77");
    for (const Case& c : cases) {
        in_addr out = sentinel;
        EXPECT_EQ(CNetTools::StrToIpv4(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(CNetTools::Ipv4ToStr(out), c.text);
        } else {
            EXPECT_EQ(out.s_addr, sentinel.s_addr) << "output touched by " << c.text;
        }
    }
}

TEST(NetToolsText, SocketAddressTextHasNoPort) {
    EXPECT_EQ(CNetTools::IpToStr(Sock4("172.30.0.5", 4000)), "172.30.0.5");
    EXPECT_EQ(CNetTools::IpToStr(Sock6("fd0d:86fa:c3bc::5", 4000)), "fd0d:86fa:c3bc::5");
    EXPECT_EQ(CNetTools::IpToStr(SockUnix()), "");
}

TEST(NetToolsPorts, PortsAreHostOrderAndOnlyForIpFamilies) {
    struct Case {
        sockaddr_storage addr;
        bool ip;
    };
    std::vector<Case> cases = {
        {Sock4("127.0.0.1", 0), true}, {Sock6("::1", 0), true}, {SockUnix(), false}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.addr.ss_family);
        sockaddr_storage before = c.addr;
        EXPECT_EQ(CNetTools::SetPort(c.addr, 0x1234), c.ip);
        if (!c.ip) {
            EXPECT_EQ(memcmp(&before, &c.addr, sizeof(before)), 0);
            EXPECT_EQ(CNetTools::GetPort(c.addr), 0);
            continue;
        }
        EXPECT_EQ(CNetTools::GetPort(c.addr), 0x1234);
        // Network order in the structure: high byte first.
        const uint8_t* port = reinterpret_cast<const uint8_t*>(&c.addr) + 2;
        EXPECT_EQ(port[0], 0x12);
        EXPECT_EQ(port[1], 0x34);
    }
}

TEST(NetToolsCompare, EqualityOfSocketAddresses) {
    struct Case {
        sockaddr_storage a;
        sockaddr_storage b;
        bool sameIp;
        bool sameIpPort;
    };
    const Case cases[] = {
        {Sock4("10.0.0.1", 80), Sock4("10.0.0.1", 80), true, true},
        {Sock4("10.0.0.1", 80), Sock4("10.0.0.1", 81), true, false},
        {Sock4("10.0.0.1", 80), Sock4("10.0.0.2", 80), false, false},
        {Sock6("::1", 80), Sock6("::1", 80), true, true},
        {Sock6("::1", 80), Sock6("::1", 8080), true, false},
        {Sock6("fe80::1", 80), Sock6("fe80::2", 80), false, false},
        {Sock4("0.0.0.0", 80), Sock6("::", 80), false, false},
        {SockUnix(), SockUnix(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CNetTools::IpToStr(c.a) + " vs " + CNetTools::IpToStr(c.b));
        EXPECT_EQ(CNetTools::IsEqualIp(c.a, c.b), c.sameIp);
        EXPECT_EQ(CNetTools::IsEqualAddrPort(c.a, c.b), c.sameIpPort);
    }
}

TEST(NetToolsCompare, Ipv4OrderIsNumericNotMemoryOrder) {
    // Pairs with a < b as numbers; several differ only in bytes that a little-endian word
    // comparison would weigh the wrong way round.
    const std::pair<const char*, const char*> ordered[] = {
        {"1.0.0.2", "2.0.0.1"},   {"0.0.0.255", "0.0.1.0"},         {"1.255.255.255", "255.0.0.0"},
        {"10.0.0.1", "10.0.0.2"}, {"127.255.255.255", "128.0.0.0"},
    };
    for (const auto& [lowText, highText] : ordered) {
        SCOPED_TRACE(std::string(lowText) + " < " + highText);
        in_addr low = V4(lowText), high = V4(highText);
        EXPECT_TRUE(low < high);
        EXPECT_FALSE(high < low);
        EXPECT_TRUE(CNetTools::IsGreaterIp(high, low));
        EXPECT_FALSE(CNetTools::IsGreaterIp(low, high));
        EXPECT_FALSE(low < low);
        EXPECT_FALSE(CNetTools::IsGreaterIp(low, low));
    }
    std::set<in_addr> keys = {V4("2.0.0.1"), V4("1.0.0.2"), V4("0.0.1.0"), V4("0.0.0.255")};
    std::vector<std::string> texts;
    for (const in_addr& ip : keys) texts.push_back(CNetTools::Ipv4ToStr(ip));
    EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.255", "0.0.1.0", "1.0.0.2", "2.0.0.1"}));
}

TEST(NetToolsCompare, Ipv6OrderIsByteOrder) {
    const std::pair<const char*, const char*> ordered[] = {
        {"::2", "1::"},
        {"fe80::1", "ff00::"},
        {"::ffff:255.255.255.255", "1::"},
        {"2001:db8::ffff", "2001:db8:0:0:0:0:1:0"},
    };
    for (const auto& [lowText, highText] : ordered) {
        SCOPED_TRACE(std::string(lowText) + " < " + highText);
        in6_addr low = V6(lowText), high = V6(highText);
        EXPECT_TRUE(low < high);
        EXPECT_FALSE(high < low);
        EXPECT_FALSE(low < low);
        EXPECT_TRUE(CNetTools::IsGreaterIp(high, low));
        EXPECT_FALSE(CNetTools::IsGreaterIp(low, high));
    }
}

TEST(NetToolsCompare, RangesIncludeTheirEnds) {
    struct Case {
        const char* ip;
        const char* low;
        const char* high;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.1", "10.0.0.9", true},
        {"10.0.0.1", "10.0.0.1", "10.0.0.9", true},
        {"10.0.0.9", "10.0.0.1", "10.0.0.9", true},
        {"10.0.0.0", "10.0.0.1", "10.0.0.9", false},
        {"10.0.0.10", "10.0.0.1", "10.0.0.9", false},
        {"9.0.0.200", "9.0.0.100", "10.0.0.1", true},
        // A reversed range holds only its two ends.
        {"10.0.0.5", "10.0.0.9", "10.0.0.1", false},
        {"10.0.0.9", "10.0.0.9", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.9", "10.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " in " + c.low + ".." + c.high);
        EXPECT_EQ(CNetTools::IsIpInRange(V4(c.ip), V4(c.low), V4(c.high)), c.inside);
        // The same range in IPv4-mapped IPv6 form answers alike.
        std::string p = "::ffff:";
        EXPECT_EQ(CNetTools::IsIpInRange(V6((p + c.ip).c_str()), V6((p + c.low).c_str()),
                                         V6((p + c.high).c_str())),
                  c.inside);
    }
}

TEST(NetToolsSubnet, Ipv4SubnetBoundaries) {
    struct Case {
        const char* ip;
        const char* net;
        const char* mask;
        bool inside;
    };
    const Case cases[] = {
        {"10.255.255.255", "10.0.0.0", "255.0.0.0", true},
        {"10.0.0.0", "10.0.0.0", "255.0.0.0", true},
        {"11.0.0.0", "10.0.0.0", "255.0.0.0", false},
        {"9.255.255.255", "10.0.0.0", "255.0.0.0", false},
        {"172.30.255.255", "172.30.0.0", "255.255.0.0", true},
        {"172.31.0.0", "172.30.0.0", "255.255.0.0", false},
        {"172.29.255.255", "172.30.0.0", "255.255.0.0", false},
        {"1.2.3.4", "1.2.3.4", "255.255.255.255", true},
        {"1.2.3.5", "1.2.3.4", "255.255.255.255", false},
        {"200.1.1.1", "0.0.0.0", "0.0.0.0", true},
        // The network address need not be masked.
        {"10.9.9.9", "10.1.2.3", "255.0.0.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " in " + c.net + "/" + c.mask);
        EXPECT_EQ(CNetTools::IsIpInNet(V4(c.ip), V4(c.net), V4(c.mask)), c.inside);
    }
}

TEST(NetToolsSubnet, Ipv6SubnetBoundaries) {
    struct Case {
        const char* ip;
        const char* net;
        const char* mask;
        bool inside;
    };
    const char* m48 = "ffff:ffff:ffff::";
    const char* m121 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff80";
    const Case cases[] = {
        {"fd0d:86fa:c3bc::", "fd0d:86fa:c3bc::", m48, true},
        {"fd0d:86fa:c3bc:ffff:ffff:ffff:ffff:ffff", "fd0d:86fa:c3bc::", m48, true},
        {"fd0d:86fa:c3bd::", "fd0d:86fa:c3bc::", m48, false},
        {"fd0d:86fa:c3bb:ffff:ffff:ffff:ffff:ffff", "fd0d:86fa:c3bc::", m48, false},
        {"2001:db8::7f", "2001:db8::", m121, true},
        {"2001:db8::80", "2001:db8::", m121, false},
        {"ff02::1", "::", "::", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " in " + c.net + " mask " + c.mask);
        EXPECT_EQ(CNetTools::IsIpInNet(V6(c.ip), V6(c.net), V6(c.mask)), c.inside);
    }
}

TEST(NetToolsSubnet, ReplaceNetKeepsHostPart) {
    in_addr ip = V4("10.1.2.3");
    in_addr result = CNetTools::ReplaceNetInIp(ip, V4("172.30.99.99"), V4("255.255.0.0"));
    EXPECT_EQ(CNetTools::Ipv4ToStr(ip), "172.30.2.3");
    EXPECT_EQ(result.s_addr, ip.s_addr);

    in6_addr ip6 = V6("2001:db8:1:2:3:4:5:6");
    CNetTools::ReplaceNetInIp(ip6, V6("fd0d:86fa:c3bc:ffff::"), V6("ffff:ffff:ffff::"));
    EXPECT_EQ(CNetTools::Ipv6ToStr(ip6), "fd0d:86fa:c3bc:2:3:4:5:6");
}

TEST(NetToolsPatterns, StringsAndWildcardPatterns) {
    EXPECT_TRUE(CNetTools::IsValidString("", 'a', 'z', ""));
    EXPECT_TRUE(CNetTools::IsValidString("abc-z", 'a', 'z', "-"));
    EXPECT_FALSE(CNetTools::IsValidString("abC", 'a', 'z', ""));
    // Signed comparison: a byte above 0x7f lies below every ASCII bound.
    EXPECT_FALSE(CNetTools::IsValidString("a\xe9", 'a', 'z', ""));
    EXPECT_TRUE(CNetTools::IsValidString("a\xe9", '\x80', 'z', ""));

    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"10.0.*.?", true, false},  {"*", true, true},
        {"10.0.0.1", false, false}, {"10.0.a.*", false, false},
        {"", false, false},         {"10.0.0.* ", false, false},
        {"fd0d:*", false, true},    {"FD0D:86FA:?::*", false, true},
        {"fd0g:*", false, false},   {"fe80::1", false, false},
        {"1?", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNetTools::IsValidIpv4Mask(c.text), c.v4) << c.text;
        EXPECT_EQ(CNetTools::IsValidIpv6Mask(c.text), c.v6) << c.text;
    }
}

class NetToolsFake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CNetTools::SetFakeIpSubnet("248.0.0.0", 5, FakePrefix())); }
};

TEST_F(NetToolsFake, FakeSubnetsForBothFamilies) {
    struct Case {
        const char* text;
        bool fake;
    };
    const Case v4[] = {
        {"248.0.0.1", true},        {"248.0.0.0", true}, {"255.255.255.255", true},
        {"247.255.255.255", false}, {"10.0.0.1", false}, {"0.0.0.0", false},
        {"0.0.0.1", false},
    };
    for (const Case& c : v4) {
        EXPECT_EQ(CNetTools::IsFakeIp(V4(c.text)), c.fake) << c.text;
        EXPECT_EQ(CNetTools::IsFakeIp(Sock4(c.text, 53)), c.fake) << c.text;
    }
    const Case v6[] = {
        {"::ffff:248.0.0.1", true},
        {"::248.0.0.1", true},
        {"fd00:696e:1:2:3:4:f800:1", true},
        {"fd00:696e:fd00:696e:0:ffff:f800:1", true},
        {"fd00:696f::f800:1", false},
        {"fd00:696e::a00:1", false},
        {"::ffff:247.255.255.255", false},
        {"::ffff:10.0.0.1", false},
        {"::", false},
        {"::1", false},
        {"64:ff9b::f800:1", false},
    };
    for (const Case& c : v6) {
        EXPECT_EQ(CNetTools::IsFakeIp(V6(c.text)), c.fake) << c.text;
        EXPECT_EQ(CNetTools::IsFakeIp(Sock6(c.text, 53)), c.fake) << c.text;
    }
    EXPECT_FALSE(CNetTools::IsFakeIp(SockUnix()));
}

TEST_F(NetToolsFake, Ipv6FormsOfIpv4Addresses) {
    EXPECT_EQ(CNetTools::Ipv6ToStr(CNetTools::GetIp6FromIp4(V4("10.1.2.3"), false)),
              "::ffff:10.1.2.3");
    EXPECT_EQ(CNetTools::Ipv6ToStr(CNetTools::GetIp6FromIp4(V4("10.1.2.3"), true)),
              "fd00:696e:fd00:696e:0:ffff:a01:203");
    EXPECT_EQ(CNetTools::Ipv6ToStr(CNetTools::GetIp6FromIp4(V4("248.0.0.1"), true)),
              "fd00:696e:fd00:696e:0:ffff:f800:1");

    struct Case {
        const char* ip6;
        const char* ip4;
    };
    const Case cases[] = {
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::10.1.2.3", "10.1.2.3"},
        {"::", "0.0.0.0"},
        {"::1", "0.0.0.0"},
        {"::2", "0.0.0.2"},
        {"fd00:696e:fd00:696e:0:ffff:a01:203", "0.0.0.0"},
        {"1::ffff:10.1.2.3", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNetTools::Ipv4ToStr(CNetTools::GetIp4FromIp6(V6(c.ip6))), c.ip4) << c.ip6;
    }
}

TEST(NetToolsFakeSetup, MaskFromPrefixLength) {
    struct Case {
        unsigned char prefix;
        const char* mask;
    };
    // Lengths beyond 32 would shift past the word; they mean the whole address.
    const Case cases[] = {{0, "0.0.0.0"},         {1, "128.0.0.0"},        {5, "248.0.0.0"},
                          {24, "255.255.255.0"},  {31, "255.255.255.254"}, {32, "255.255.255.255"},
                          {40, "255.255.255.255"}};
    for (const Case& c : cases) {
        CNetTools::SetFakeIpSubnet("10.0.0.0", c.prefix, 0);
        in_addr mask{CNetTools::m_fakeIp4Mask};
        EXPECT_EQ(CNetTools::Ipv4ToStr(mask), c.mask) << int(c.prefix);
    }
    // The subnet address is kept as given, unmasked; a bad text leaves the old subnet.
    EXPECT_TRUE(CNetTools::SetFakeIpSubnet("10.1.2.3", 8, 7));
    EXPECT_EQ(CNetTools::Ipv4ToStr(CNetTools::m_fakeIp4Subnet), "10.1.2.3");
    EXPECT_EQ(CNetTools::m_fakeIp6Subnet, 7u);
    EXPECT_FALSE(CNetTools::SetFakeIpSubnet("not an address", 8, 7));
    EXPECT_FALSE(CNetTools::SetFakeIpSubnet(nullptr, 8, 7));
    EXPECT_EQ(CNetTools::Ipv4ToStr(CNetTools::m_fakeIp4Subnet), "10.1.2.3");

    // Even a subnet that spans everything never makes 0.0.0.0 or 0.0.0.1 fake.
    CNetTools::SetFakeIpSubnet("0.0.0.0", 0, 0);
    in_addr any{};
    const std::pair<const char*, bool> everything[] = {
        {"0.0.0.0", false}, {"0.0.0.1", false}, {"0.0.0.2", true}, {"1.0.0.0", true}};
    for (auto [text, fake] : everything) {
        ASSERT_TRUE(CNetTools::StrToIpv4(text, any));
        EXPECT_EQ(CNetTools::IsFakeIp(any), fake) << text;
    }
}

TEST(NetToolsHostent, FlatBufferOffsetsBecomePointers) {
    // A hostent followed by its lists and strings, every pointer an offset from the start.
    struct Flat {
        hostent host;
        char* aliases[3];
        char* addrs[2];
        char name[16];
        char alias0[8];
        char alias1[8];
        char addr0[4];
    };
    auto flat = std::make_unique<Flat>();
    auto offset = [&](const void* p) {
        return reinterpret_cast<char*>(reinterpret_cast<const char*>(p) -
                                       reinterpret_cast<const char*>(flat.get()));
    };
    strcpy(flat->name, "relay.test");
    strcpy(flat->alias0, "a0");
    strcpy(flat->alias1, "a1");
    memcpy(flat->addr0, "\x0a\x01\x02\x03", 4);
    flat->host.h_name = offset(flat->name);
    flat->host.h_aliases = reinterpret_cast<char**>(offset(flat->aliases));
    flat->aliases[0] = offset(flat->alias0);
    flat->aliases[1] = offset(flat->alias1);
    flat->aliases[2] = nullptr;
    flat->host.h_addr_list = reinterpret_cast<char**>(offset(flat->addrs));
    flat->addrs[0] = offset(flat->addr0);
    flat->addrs[1] = nullptr;

    CNetTools::UnpackHostent(&flat->host);

    EXPECT_STREQ(flat->host.h_name, "relay.test");
    ASSERT_EQ(flat->host.h_aliases, flat->aliases);
    EXPECT_STREQ(flat->host.h_aliases[0], "a0");
    EXPECT_STREQ(flat->host.h_aliases[1], "a1");
    EXPECT_EQ(flat->host.h_aliases[2], nullptr);
    ASSERT_EQ(flat->host.h_addr_list, flat->addrs);
    EXPECT_EQ(flat->host.h_addr_list[0], flat->addr0);
    EXPECT_EQ(flat->host.h_addr_list[1], nullptr);
}

TEST(NetToolsHostent, ZeroNameAndListsStayZero) {
    hostent host{};
    CNetTools::UnpackHostent(&host);
    EXPECT_EQ(host.h_name, nullptr);
    EXPECT_EQ(host.h_aliases, nullptr);
    EXPECT_EQ(host.h_addr_list, nullptr);
}
