// The DNS cache: fake addresses handed out per name, their IPv6 form, expiry from a TTL, the
// sweep on every 16th lookup, and real addresses shared by two names.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>

#include "common/EngineTestSupport.h"

namespace {

std::string Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof(text));
}

std::string Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &address, text, sizeof(text));
}

TEST(DnsCache, NamesGetFakeAddressesFromHostElevenAndWrapToTen) {
    EngineHarness engine;
    const char* expected[] = {"248.0.0.11", "248.0.0.12", "248.0.0.13"};
    for (int i = 0; i < 3; ++i) {
        auto record = Access::DnsForName(*engine, "host" + std::to_string(i) + ".test", true);
        ASSERT_TRUE(record);
        EXPECT_EQ(Text(record->fakeIp4), expected[i]);
        EXPECT_EQ(Access::DnsForAddress(*engine, expected[i]), record);
    }
    auto first = Access::DnsForName(*engine, "host0.test", false);
    EXPECT_EQ(Text(first->fakeIp6), "fd00:696e:fd00:696e:0:ffff:f800:b");
    EXPECT_EQ(Access::DnsForAddress(*engine, "fd00:696e:fd00:696e:0:ffff:f800:b"), first);
    EXPECT_FALSE(Access::DnsForName(*engine, "unknown.test", false));

    // From the largest host number of the /5 on: 10, and past the numbers in use.
    Access::SetFakeIpCounter(*engine, 0x07FFFFFF);
    EXPECT_EQ(Text(Access::DnsForName(*engine, "ten.test", true)->fakeIp4), "248.0.0.10");
    Access::SetFakeIpCounter(*engine, 0x07FFFFFF);
    EXPECT_EQ(Text(Access::DnsForName(*engine, "next.test", true)->fakeIp4), "248.0.0.14");
}

TEST(DnsCache, ExpiryFollowsTheTtl) {
    EngineHarness engine;
    struct Case {
        unsigned ttl;
        time_t lifetime;
    } cases[] = {{100, 600}, {1000, 4000}, {536870912, INT_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl);
        time_t before = time(nullptr);
        auto record = Access::CreateDnsRecord(*engine, "ttl.test", c.ttl);
        time_t after = time(nullptr);
        EXPECT_GE(record->expiry, before + c.lifetime);
        EXPECT_LE(record->expiry, after + c.lifetime);
    }
}

TEST(DnsCache, EverySixteenthLookupSweepsExpiredRecords) {
    EngineHarness engine;
    auto record = Access::CreateDnsRecord(*engine, "old.test", 100);
    Access::ExpireDnsRecord(*engine, record);
    for (int lookup = 1; lookup <= 15; ++lookup) Access::DnsForAddress(*engine, "192.0.2.1");
    EXPECT_EQ(Access::DnsNames(*engine), 1u);
    // The 16th sweeps before it looks.
    EXPECT_FALSE(Access::DnsForName(*engine, "old.test", false));
    EXPECT_EQ(Access::DnsNames(*engine), 0u);
}

TEST(DnsCache, ARealAddressOfTwoNamesFindsTheLastRegistered) {
    EngineHarness engine;
    Access::LearnAddress(*engine, "a.test", "192.0.2.7");
    Access::LearnAddress(*engine, "b.test", "192.0.2.7");
    auto record = Access::DnsForAddress(*engine, "192.0.2.7");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "b.test");
}

}  // namespace
