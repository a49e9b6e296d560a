// The IPv4 route lists: includes split around the backend's and the relay's addresses. Expected
// lists come from Python's ipaddress module (address_exclude), see gen_routes.py.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/ScriptedRelay.h"

namespace {

using Subnet = CSubnetTools::SSubnet<in_addr>;
using Subnets = std::list<Subnet>;

// Parses "a.b.c.d/n" into a subnet with the address in network byte order; the text must contain a
// slash, since the prefix length is read from what follows it.
Subnet Net(const char* text) {
    std::string s(text);
    size_t slash = s.find('/');
    Subnet subnet{};
    inet_pton(AF_INET, s.substr(0, slash).c_str(), &subnet.address);
    subnet.prefixLength = static_cast<uint8_t>(std::stoi(s.substr(slash + 1)));
    return subnet;
}

// Renders each subnet as "address/prefix" into a set, so comparisons ignore the order
// ComputeRoutes returns and collapse duplicates.
std::set<std::string> Texts(const Subnets& subnets) {
    std::set<std::string> texts;
    for (const Subnet& s : subnets) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s.address, text, sizeof(text));
        texts.insert(std::string(text) + "/" + std::to_string(s.prefixLength));
    }
    return texts;
}

// Walks the routes in address order: no two overlap, and the gaps between them are exactly the
// excluded addresses.
void ExpectCoverage(const Subnets& routes, std::vector<uint32_t> excluded) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const Subnet& s : routes) {
        uint64_t size = 1ull << (32 - s.prefixLength);
        uint64_t first = ntohl(s.address.s_addr) & ~(size - 1);
        ranges.emplace_back(first, first + size - 1);
    }
    std::sort(ranges.begin(), ranges.end());
    // Sorting and de-duplicating lets the walk meet the holes in order and counts a repeated
    // exclusion, as when backend equals relay, once.
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    // next is the lowest address not yet accounted for; gap indexes the excluded address expected
    // as the next hole.
    uint64_t next = 0;
    size_t gap = 0;
    for (auto [first, last] : ranges) {
        // Every address below a route's start must be the next excluded one, walked address by
        // address, so this only suits exclusions of single hosts.
        while (next < first) {
            ASSERT_LT(gap, excluded.size()) << "uncovered address " << next;
            EXPECT_EQ(next, excluded[gap]) << "uncovered address";
            ++gap;
            ++next;
        }
        // A route starting below next overlaps the one before it.
        ASSERT_EQ(first, next) << "overlapping routes at " << first;
        next = last + 1;
    }
    while (next <= 0xFFFFFFFFull) {
        ASSERT_LT(gap, excluded.size());
        EXPECT_EQ(next, excluded[gap++]);
        ++next;
    }
    EXPECT_EQ(gap, excluded.size()) << "an excluded address is routed";
}

// Host byte order, to match the ntohl values the coverage walk compares against.
uint32_t HostOrder(const char* text) {
    return ntohl(Net((std::string(text) + "/32").c_str()).address.s_addr);
}

// python3 tests/common/gen_routes.py: 0.0.0.0/0 minus 1.2.3.4, then minus 5.6.7.8.
const std::set<std::string> kWorkedExample = {
    "0.0.0.0/8",    "1.0.0.0/15",  "1.128.0.0/9", "1.16.0.0/12",  "1.2.0.0/23",  "1.2.128.0/17",
    "1.2.16.0/20",  "1.2.2.0/24",  "1.2.3.0/30",  "1.2.3.128/25", "1.2.3.16/28", "1.2.3.32/27",
    "1.2.3.5/32",   "1.2.3.6/31",  "1.2.3.64/26", "1.2.3.8/29",   "1.2.32.0/19", "1.2.4.0/22",
    "1.2.64.0/18",  "1.2.8.0/21",  "1.3.0.0/16",  "1.32.0.0/11",  "1.4.0.0/14",  "1.64.0.0/10",
    "1.8.0.0/13",   "128.0.0.0/1", "16.0.0.0/4",  "2.0.0.0/7",    "32.0.0.0/3",  "4.0.0.0/8",
    "5.0.0.0/14",   "5.128.0.0/9", "5.16.0.0/12", "5.32.0.0/11",  "5.4.0.0/15",  "5.6.0.0/22",
    "5.6.128.0/17", "5.6.16.0/20", "5.6.32.0/19", "5.6.4.0/23",   "5.6.6.0/24",  "5.6.64.0/18",
    "5.6.7.0/29",   "5.6.7.10/31", "5.6.7.12/30", "5.6.7.128/25", "5.6.7.16/28", "5.6.7.32/27",
    "5.6.7.64/26",  "5.6.7.9/32",  "5.6.8.0/21",  "5.64.0.0/10",  "5.7.0.0/16",  "5.8.0.0/13",
    "6.0.0.0/7",    "64.0.0.0/2",  "8.0.0.0/5"};

TEST(CTrafficProcessorRoutes, ClientRoutesLeaveOutBackendAndRelay) {
    Subnets routes = CTrafficProcessor::ComputeRoutes({Net("0.0.0.0/0")},
                                                      {Net("1.2.3.4/32"), Net("5.6.7.8/32")});
    EXPECT_EQ(routes.size(), 57u);
    EXPECT_EQ(Texts(routes), kWorkedExample);
    ExpectCoverage(routes, {HostOrder("1.2.3.4"), HostOrder("5.6.7.8")});
    // The first exclusion's pieces come largest first, in place of what they split.
    EXPECT_EQ(*Texts({routes.front()}).begin(), "128.0.0.0/1");
}

TEST(CTrafficProcessorRoutes, EdgeCases) {
    struct Case {
        const char* name;
        Subnets includes;
        Subnets excludes;
        size_t count;  // from gen_routes.py
        std::vector<const char*> excluded;
    } cases[] = {
        {"backend equals relay",
         {Net("0.0.0.0/0")},
         {Net("1.2.3.4/32"), Net("1.2.3.4/32")},
         32,
         {"1.2.3.4"}},
        {"one exclusion only", {Net("0.0.0.0/0")}, {Net("1.2.3.4/32")}, 32, {"1.2.3.4"}},
        {"no exclusion", {Net("0.0.0.0/0")}, {}, 1, {}},
        // The last piece of the first exclusion is the second exclusion: it must not be routed.
        {"last bit differs",
         {Net("0.0.0.0/0")},
         {Net("10.0.0.4/32"), Net("10.0.0.5/32")},
         31,
         {"10.0.0.4", "10.0.0.5"}},
        {"top and bottom",
         {Net("0.0.0.0/0")},
         {Net("0.0.0.0/32"), Net("255.255.255.255/32")},
         62,
         {"0.0.0.0", "255.255.255.255"}},
    };
    for (const Case& c : cases) {
        // Tags any failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        Subnets routes = CTrafficProcessor::ComputeRoutes(c.includes, c.excludes);
        EXPECT_EQ(routes.size(), c.count);
        std::vector<uint32_t> excluded;
        for (const char* e : c.excluded) excluded.push_back(HostOrder(e));
        ExpectCoverage(routes, excluded);
    }
}

TEST(CTrafficProcessorRoutes, DisjointIncludeStaysAsItIs) {
    Subnets routes = CTrafficProcessor::ComputeRoutes({Net("172.30.0.0/16")},
                                                      {Net("1.2.3.4/32"), Net("5.6.7.8/32")});
    EXPECT_EQ(Texts(routes), std::set<std::string>{"172.30.0.0/16"});
}

TEST(CTrafficProcessorRoutes, EngineExcludesOnlyIpv4AddressesAndServersKeepTheirNetwork) {
    EngineHarness engine;
    TaskProcessor::sockaddr_union v6{};
    v6.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6.sin6_addr);
    struct Case {
        const char* name;
        TaskProcessor::sockaddr_union backend, relay;
        bool isServer;
        size_t count;
    } cases[] = {
        {"both IPv4", Ipv4Address("1.2.3.4"), Ipv4Address("5.6.7.8"), false, 57},
        {"relay IPv6", Ipv4Address("1.2.3.4"), v6, false, 32},
        {"both IPv6", v6, v6, false, 1},
        {"server", Ipv4Address("1.2.3.4"), Ipv4Address("5.6.7.8"), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::SetAddresses(*engine, c.backend, c.relay, c.isServer);
        Subnets routes = Access::RouteList(*engine);
        EXPECT_EQ(routes.size(), c.count);
        // A server gets only its own network, whatever its backend and relay addresses.
        if (c.isServer) {
            EXPECT_EQ(Texts(routes), std::set<std::string>{"172.30.0.0/16"});
        }
    }
}

}  // namespace
