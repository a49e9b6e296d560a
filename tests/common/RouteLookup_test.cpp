// The host's answer to "where would a packet for this address go", asked inside a namespace of
// the test's own whose interfaces and routes the test sets: every address of the host, of any
// interface, is its own; its subnets' broadcast addresses, unreachable, blackhole and prohibit
// routes and addresses without a route are not carried; a neighbour on a LAN is another host.
// Known answers as `ip route get` gives them.

#include "RouteLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "common/RouteTestSupport.h"
#include "fixtures/netns/InNamespace.h"
#include "fixtures/netns/NetNs.h"

namespace {

using Verdict = CRouteLookup::EVerdict;

sockaddr_storage Address(const char* text) {
    sockaddr_storage address{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
        address.ss_family = AF_INET;
    } else {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
        address.ss_family = AF_INET6;
    }
    return address;
}

class RouteLookup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        mNs = brenx_test::NetNs::Create("route", &error);
        ASSERT_TRUE(mNs) << error;
        // A second interface (a LAN or a container bridge) with an address, a link-local one
        // too, and routes that lead nowhere.
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
            {"ip", "addr", "add", "10.99.0.1/24", "dev", "lan0"},
            {"ip", "addr", "add", "169.254.7.7/16", "dev", "lan0"},
            {"ip", "link", "set", "lan0", "up"},
            {"ip", "link", "set", "lan1", "up"},
            {"ip", "route", "add", "unreachable", "10.5.0.0/16"},
            {"ip", "route", "add", "blackhole", "10.6.0.0/16"},
            {"ip", "route", "add", "prohibit", "10.7.0.0/16"},
        };
        ASSERT_NO_FATAL_FAILURE(route_test::RunAll(*mNs, setup));
    }

    std::unique_ptr<brenx_test::NetNs> mNs;
};

TEST_F(RouteLookup, TellsTheHostsOwnAddressesFromOtherHostsAndFromNowhere) {
    struct Case {
        const char* address;
        Verdict verdict;
    };
    const Case cases[] = {
        {"127.0.0.1", Verdict::Local},
        {"127.9.9.9", Verdict::Local},
        {"10.99.0.1", Verdict::Local},    // another interface's address
        {"169.254.7.7", Verdict::Local},  // a link-local address
        {"10.99.0.255", Verdict::Broadcast},
        {"10.99.0.7", Verdict::Remote},  // a neighbour on that LAN
        {"10.99.0.0", Verdict::Remote},
        {"10.5.0.1", Verdict::Unroutable},      // unreachable route
        {"10.6.0.1", Verdict::Unroutable},      // blackhole route
        {"10.7.0.1", Verdict::Unroutable},      // prohibit route
        {"198.51.100.1", Verdict::Unroutable},  // no route at all
        {"::1", Verdict::Local},
    };
    std::string error;
    bool ran = brenx_test::RunInNamespace(
        *mNs,
        [&] {
            CRouteLookup lookup;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.address);
                EXPECT_EQ(lookup.Lookup(Address(c.address)).verdict, c.verdict);
            }
            // An address added while the lookup is in use counts at once, and one removed
            // stops counting.
            EXPECT_EQ(lookup.Lookup(Address("10.99.0.9")).verdict, Verdict::Remote);
            auto added = mNs->Run({"ip", "addr", "add", "10.99.0.9/32", "dev", "lan0"});
            ASSERT_TRUE(added.Succeeded()) << added.Describe();
            EXPECT_EQ(lookup.Lookup(Address("10.99.0.9")).verdict, Verdict::Local);
            auto removed = mNs->Run({"ip", "addr", "del", "10.99.0.9/32", "dev", "lan0"});
            ASSERT_TRUE(removed.Succeeded()) << removed.Describe();
            EXPECT_EQ(lookup.Lookup(Address("10.99.0.9")).verdict, Verdict::Remote);
            // The kernel's reason comes with a refusal.
            CRouteLookup::SAnswer none = lookup.Lookup(Address("198.51.100.1"));
            EXPECT_EQ(none.error, ENETUNREACH);
            // Not an address the kernel routes: no answer, and said so.
            sockaddr_storage other{};
            other.ss_family = AF_UNIX;
            CRouteLookup::SAnswer failed = lookup.Lookup(other);
            EXPECT_EQ(failed.verdict, Verdict::Failed);
            EXPECT_NE(failed.error, 0);
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// A route's answer names the interface it leaves through, as `ip route get` does ("dev"): a
// neighbour on the LAN and a prefix routed into that LAN both leave through lan0, the default
// route through the other interface leaves through that one.
TEST_F(RouteLookup, NamesTheInterfaceARouteLeavesThrough) {
    ASSERT_NO_FATAL_FAILURE(route_test::AddUplink(*mNs));
    ASSERT_NO_FATAL_FAILURE(
        route_test::RunAll(*mNs, {{"ip", "route", "add", "10.96.0.0/16", "dev", "lan0"}}));
    std::string error;
    bool ran = brenx_test::RunInNamespace(
        *mNs,
        [&] {
            const unsigned lan = if_nametoindex("lan0"), wan = if_nametoindex("wan0");
            ASSERT_NE(lan, 0u);
            ASSERT_NE(wan, 0u);
            CRouteLookup lookup;
            for (const char* address : {"10.99.0.7", "10.96.3.4"}) {
                CRouteLookup::SAnswer answer = lookup.Lookup(Address(address));
                EXPECT_EQ(answer.verdict, Verdict::Remote) << address;
                EXPECT_EQ(answer.interfaceIndex, lan) << address;
            }
            CRouteLookup::SAnswer beyond = lookup.Lookup(Address("203.0.113.5"));
            EXPECT_EQ(beyond.verdict, Verdict::Remote);
            EXPECT_EQ(beyond.interfaceIndex, wan);
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// Rules may choose a route by a flow's protocol and destination port (`ip rule ... ipproto udp
// dport 53 table N`); a lookup that names both gets the route that flow's socket would get, as
// `ip route get ADDRESS ipproto PROTO dport PORT` shows it. The form without a protocol still
// looks at the address alone.
TEST_F(RouteLookup, TakesTheRuleThatTheFlowsProtocolAndPortMatch) {
    ASSERT_NO_FATAL_FAILURE(route_test::AddUplink(*mNs));
    ASSERT_NO_FATAL_FAILURE(route_test::RunAll(
        *mNs, {{"ip", "route", "add", "default", "dev", "lan0", "table", "104"},
               {"ip", "rule", "add", "ipproto", "udp", "dport", "53", "table", "104"},
               {"ip", "rule", "add", "ipproto", "tcp", "dport", "25", "prohibit"}}));
    struct Case {
        unsigned char protocol;
        uint16_t port;
        Verdict verdict;
        const char* leavesThrough;  // null: no interface
    };
    const Case cases[] = {
        {IPPROTO_UDP, 53, Verdict::Remote, "lan0"},  // the rule's table
        {IPPROTO_TCP, 53, Verdict::Remote, "wan0"},  // another protocol: the main table
        {IPPROTO_UDP, 54, Verdict::Remote, "wan0"},  // another port
        {CRouteLookup::kAnyProtocol, 53, Verdict::Remote, "wan0"},
        {IPPROTO_TCP, 25, Verdict::Unroutable, nullptr},  // the prohibit rule
        {IPPROTO_UDP, 25, Verdict::Remote, "wan0"},
    };
    std::string error;
    bool ran = brenx_test::RunInNamespace(
        *mNs,
        [&] {
            CRouteLookup lookup;
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(c.protocol) + " port " + std::to_string(c.port));
                sockaddr_storage to = Address("203.0.113.5");
                reinterpret_cast<sockaddr_in&>(to).sin_port = htons(c.port);
                CRouteLookup::SAnswer answer = lookup.Lookup(to, c.protocol);
                EXPECT_EQ(answer.verdict, c.verdict);
                if (c.leavesThrough)
                    EXPECT_EQ(answer.interfaceIndex, if_nametoindex(c.leavesThrough));
                else
                    EXPECT_EQ(answer.error, EACCES);
            }
            // The old form is the lookup without a protocol.
            sockaddr_storage dns = Address("203.0.113.5");
            reinterpret_cast<sockaddr_in&>(dns).sin_port = htons(53);
            EXPECT_EQ(lookup.Lookup(dns).interfaceIndex, if_nametoindex("wan0"));
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

}  // namespace
