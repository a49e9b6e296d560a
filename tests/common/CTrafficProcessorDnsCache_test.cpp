// The DNS cache: fake addresses handed out per name, their IPv6 form, expiry from a TTL, the
// sweep on every 16th lookup, real addresses shared by two names, and the bounds that hold
// whatever the answers passing by carry.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>

#include "DnsCacheLimits.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineTestTypes.h"

namespace {

std::string Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof(text));
}

std::string Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &address, text, sizeof(text));
}

// The fake IPv4 address of host number `host` of 248.0.0.0/5.
std::string FakeAddress(uint32_t host) {
    in_addr address;
    address.s_addr = htonl(0xF8000000u | host);
    return Text(address);
}

void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// A response for `name` (labels split at dots) of the given QTYPE and response code, with
// `count` A or AAAA records (by the QTYPE) whose owner points at the question and whose
// addresses are 10.0.0.0/8 or fd00:: plus `first` + i, TTL 300.
Bytes Answer(const std::string& name, uint16_t qtype, uint8_t rcode, size_t count,
             uint32_t first = 0) {
    Bytes out;
    for (uint16_t field : {uint16_t(0x4242), uint16_t(0x8180 | rcode), uint16_t(1), uint16_t(count),
                           uint16_t(0), uint16_t(0)})
        Put16(out, field);
    size_t start = 0;
    for (size_t dot = name.find('.');; dot = name.find('.', start)) {
        std::string label = name.substr(start, dot - start);
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    Put16(out, qtype);
    Put16(out, 1);
    bool six = qtype == 28;
    for (size_t i = 0; i < count; ++i) {
        uint32_t n = first + static_cast<uint32_t>(i);
        for (uint16_t field : {uint16_t(0xC00C), qtype, uint16_t(1), uint16_t(0), uint16_t(300),
                               uint16_t(six ? 16 : 4)})
            Put16(out, field);
        if (six) out.insert(out.end(), {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        out.insert(out.end(), {static_cast<unsigned char>(six ? n >> 24 : 10),
                               static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    return out;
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

TEST(DnsCache, AFloodOfAnswersStaysWithinTheBounds) {
    using namespace DnsCacheLimits;
    // An answer of 4,090 records is what fits a 65 KB datagram.
    struct Case {
        const char* what;
        size_t names;
        size_t answersPerName;
        size_t records;
        uint16_t qtype;
    } cases[] = {
        {"one name, huge answers", 1, 3, 4090, 1},
        {"many names, huge answers", 40, 1, 4090, 1},
        {"many names, huge IPv6 answers", 20, 1, 2000, 28},
        {"more names than the cache holds", kMaxNames + 500, 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness engine;
        size_t total = c.names * c.answersPerName;
        Access::LearnFromAnswers(*engine, total, [&](size_t i) {
            return Answer("n" + std::to_string(i % c.names) + ".flood.test", c.qtype, 0, c.records,
                          static_cast<uint32_t>(i * c.records));
        });
        auto shape = Access::DnsShape(*engine);
        EXPECT_EQ(shape.names, std::min(c.names, kMaxNames));
        EXPECT_LE(shape.largestReal4, kMaxRealAddressesPerFamily);
        EXPECT_LE(shape.largestReal6, kMaxRealAddressesPerFamily);
        // Every name holds its fake address and at most its real ones in each address map.
        EXPECT_LE(shape.ip4Entries, shape.names * (1 + kMaxRealAddressesPerFamily));
        EXPECT_LE(shape.ip6Entries, shape.names * (1 + kMaxRealAddressesPerFamily));
        // The newest name is always there, with what its answer taught.
        auto newest = Access::DnsForName(
            *engine, "n" + std::to_string((total - 1) % c.names) + ".flood.test", false);
        ASSERT_TRUE(newest);
        EXPECT_FALSE(newest->realIp4.empty() && newest->realIp6.empty());
    }
}

TEST(DnsCache, AFullCacheDropsTheRecordThatExpiresFirst) {
    using DnsCacheLimits::kMaxNames;
    EngineHarness engine;
    Access::DnsForNames(*engine, "name", kMaxNames);
    // Looked up again, the first name is no longer the oldest; the second one is.
    ASSERT_TRUE(Access::DnsForName(*engine, "name0", false));
    Access::LearnFromAnswers(*engine, 1, [](size_t) { return Answer("late.test", 1, 0, 1, 9); });

    // Found by address, which leaves its expiry alone.
    auto late = Access::DnsForAddress(*engine, "10.0.0.9");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->name, "late.test");
    EXPECT_EQ(Text(late->fakeIp4), FakeAddress(11 + kMaxNames));
    EXPECT_FALSE(Access::DnsForName(*engine, "name1", false));
    EXPECT_FALSE(Access::DnsForAddress(*engine, FakeAddress(12).c_str()));
    EXPECT_FALSE(Access::DnsForAddress(*engine, "fd00:696e:fd00:696e:0:ffff:f800:c"));
    EXPECT_TRUE(Access::DnsForName(*engine, "name0", false));
    EXPECT_EQ(Access::DnsShape(*engine).names, kMaxNames);

    // A record learned from a passing answer expires long before looked-up ones: it goes first,
    // with its real address, and the numbering goes on.
    auto next = Access::DnsForName(*engine, "next.test", true);
    EXPECT_EQ(Text(next->fakeIp4), FakeAddress(12 + kMaxNames));
    EXPECT_FALSE(Access::DnsForName(*engine, "late.test", false));
    EXPECT_FALSE(Access::DnsForAddress(*engine, "10.0.0.9"));
    EXPECT_TRUE(Access::DnsForName(*engine, "name2", false));
    EXPECT_EQ(Access::DnsShape(*engine).names, kMaxNames);
}

TEST(DnsCache, OnlyAnswersWithAnAddressMakeARecord) {
    struct Case {
        const char* what;
        uint16_t qtype;
        uint8_t rcode;
        size_t records;
        bool learned;
    } cases[] = {
        {"A answer", 1, 0, 2, true},
        {"AAAA answer", 28, 0, 2, true},
        {"empty answer", 1, 0, 0, false},
        {"name does not exist", 1, 3, 0, false},
        {"refused", 28, 5, 0, false},
        {"server failure that still carries a record", 1, 2, 1, false},
        {"MX question", 15, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness engine;
        time_t before = time(nullptr);
        Access::LearnFromAnswers(
            *engine, 1, [&](size_t) { return Answer("Q.Test", c.qtype, c.rcode, c.records); });
        time_t after = time(nullptr);
        auto shape = Access::DnsShape(*engine);
        EXPECT_EQ(shape.names, c.learned ? 1u : 0u);
        if (!c.learned) continue;
        auto record = Access::DnsForAddress(*engine, c.qtype == 1 ? "10.0.0.1" : "fd00::1");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "q.test");
        EXPECT_EQ(record->realIp4.size() + record->realIp6.size(), c.records);
        // Learned from a passing answer: 2,400 seconds.
        EXPECT_GE(record->expiry, before + 2400);
        EXPECT_LE(record->expiry, after + 2400);
    }
    // A name that already has its record keeps it, and its lifetime, through an empty answer.
    EngineHarness engine;
    auto known = Access::DnsForName(*engine, "known.test", true);
    time_t expiry = known->expiry;
    Access::LearnFromAnswers(*engine, 1, [](size_t) { return Answer("known.test", 1, 3, 0); });
    EXPECT_EQ(Access::DnsForAddress(*engine, FakeAddress(11).c_str()), known);
    EXPECT_EQ(known->expiry, expiry);
}

TEST(DnsCache, TheSweepTakesEveryAddressOfAnExpiredRecordAndNothingElse) {
    EngineHarness engine;
    Access::LearnFromAnswers(*engine, 3, [](size_t i) {
        return Answer("s" + std::to_string(i) + ".test", 1, 0, 2, static_cast<uint32_t>(10 * i));
    });
    auto gone = Access::DnsForName(*engine, "s1.test", false);
    auto moved = Access::DnsForName(*engine, "s2.test", false);
    ASSERT_TRUE(gone && moved);
    Access::ExpireDnsRecord(*engine, gone);
    Access::ExpireDnsRecord(*engine, moved);
    // A lookup by name moves an expired record's end again, so it stays.
    Access::DnsForName(*engine, "s2.test", false);
    Access::DnsForName(*engine, "s0.test", false);
    for (int lookup = 0; lookup < 16; ++lookup) Access::DnsForAddress(*engine, "192.0.2.1");

    EXPECT_FALSE(Access::DnsForName(*engine, "s1.test", false));
    for (const char* address : {"10.0.0.10", "10.0.0.11"})
        EXPECT_FALSE(Access::DnsForAddress(*engine, address)) << address;
    EXPECT_FALSE(Access::DnsForAddress(*engine, Text(gone->fakeIp4).c_str()));
    EXPECT_FALSE(Access::DnsForAddress(*engine, Text(gone->fakeIp6).c_str()));
    EXPECT_EQ(Access::DnsForAddress(*engine, "10.0.0.20"), moved);
    EXPECT_EQ(Access::DnsForAddress(*engine, "10.0.0.1"),
              Access::DnsForName(*engine, "s0.test", false));
    EXPECT_EQ(Access::DnsShape(*engine).names, 2u);
}

}  // namespace
