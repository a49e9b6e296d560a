// The rtnetlink toolkit: conversions, attribute packing, and exchanges with the kernel of a test
// namespace (on its loopback, so that no device is needed).
#include "Netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "CLogTransfer.h"
#include "KernelView.h"
#include "LinuxVpn.h"
#include "TunTest.h"

namespace tun_test {
namespace {

TEST(NetlinkConversions, Mask2BitsCountsContiguousMasksOnly) {
    const std::pair<const char*, int> cases[] = {
        {"255.255.255.0", 24},   {"0.0.0.0", 0},          {"255.255.255.255", 32},
        {"255.255.128.0", 17},   {"255.0.255.0", -1},     {"0.255.255.255", -1},
        {"255.255.255.254", 31}, {"255.255.255.253", -1},
    };
    for (const auto& [mask, bits] : cases) {
        EXPECT_EQ(NLTest::mask2bits(Ipv4(mask).s_addr), bits) << mask;
    }
}

// A text is taken only when all of it is read as a number and it fits an unsigned int. 4294967295
// is accepted and one more is refused. Base 0 follows the C prefixes, so "017" reads as octal 15.
// A refusal returns -1.
TEST(NetlinkConversions, GetUnsignedTakesWholeTextsBelowTwoToThe32) {
    struct Case {
        const char* text;
        int base;
        int result;
        unsigned int value;  // 77: left as it was
    };
    const Case cases[] = {
        {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -1, 77},
        {"12x", 10, -1, 77},
        {"", 10, -1, 77},
        {nullptr, 10, -1, 77},
        {"0", 10, 0, 0},
        {"1f", 16, 0, 31},
        {"017", 0, 0, 15},
        {"99999999999999999999", 10, -1, 77},
    };
    for (const Case& c : cases) {
        // The value is seeded with 77 so that a refusal shows up as the output being untouched.
        unsigned int value = 77;
        EXPECT_EQ(NLTest::get_unsigned(&value, c.text, c.base), c.result)
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(value, c.value) << (c.text ? c.text : "(null)");
    }
}

TEST(NetlinkConversions, AfBitLenKnowsTheAddressFamilies) {
    const std::pair<int, int> cases[] = {
        {AF_INET, 32}, {AF_INET6, 128}, {AF_MPLS, 20}, {AF_UNSPEC, 0}, {AF_PACKET, 0}};
    // Families with no known width, such as AF_UNSPEC and AF_PACKET, give 0.
    for (const auto& [family, bits] : cases) EXPECT_EQ(NLTest::af_bit_len(family), bits) << family;
}

// addattr_l and the device's own RtattrAdd pack attributes alike and refuse alike.
TEST(NetlinkAttributes, AttributeFitsUpToTheBoundExactly) {
    // The device object writes its complaints to this log rather than to stderr, so its complaint
    // is read back from the log records.
    auto log = std::make_shared<CLogTransfer>();
    CLinuxVpn vpn(log);
    // Each adder is one way of packing an attribute, paired with the way of catching its
    // complaint. addattr_l complains on stderr, and RtattrAdd complains in the log.
    struct Adder {
        const char* name;
        std::function<int(nlmsghdr*, int, int, const void*, int)> add;
        std::function<void()> startWatching;
        std::function<std::string()> complaint;
        const char* expectedComplaint;
    };
    const Adder adders[] = {
        {"addattr_l", NLTest::addattr_l, [] { testing::internal::CaptureStderr(); },
         [] { return testing::internal::GetCapturedStderr(); },
         "addattr_l ERROR: message exceeded bound of 31\n"},
        {"RtattrAdd",
         [&](nlmsghdr* m, int bound, int type, const void* data, int length) {
             return vpn.RtattrAdd(m, bound, type, data, length);
         },
         [] {},
         [&] {
             std::string text;
             // Each record ends with a newline so that both complaints compare in the same form.
             for (const auto& record : log->GetLogMessages(false)) text += record.screenText + "\n";
             return text;
         },
         "rtattr_add error: message exceeded bound of 31\n"},
    };
    const unsigned char data[7] = {1, 2, 3, 4, 5, 6, 7};
    for (const Adder& adder : adders) {
        SCOPED_TRACE(adder.name);
        // A 16-byte header with 2 bytes of payload: the attribute starts at the aligned end, 20.
        alignas(4) unsigned char buffer[64];
        // The buffer is filled with 0xee, so any byte written by a refused add shows up in the
        // memcmp against the snapshot.
        memset(buffer, 0xee, sizeof(buffer));
        auto* message = reinterpret_cast<nlmsghdr*>(buffer);
        message->nlmsg_len = NLMSG_LENGTH(2);
        unsigned char unchanged[64];
        memcpy(unchanged, buffer, sizeof(buffer));

        // 7 data bytes: attribute length 11, 12 once aligned, so the message needs 32 bytes.
        adder.startWatching();
        // A bound of 31 is one byte short of the 32 needed. The add must fail with -1 and leave
        // every byte of the buffer as it was.
        EXPECT_EQ(adder.add(message, 31, RTA_DST, data, sizeof(data)), -1);
        EXPECT_EQ(memcmp(buffer, unchanged, sizeof(buffer)), 0);
        EXPECT_EQ(adder.complaint(), adder.expectedComplaint);

        // A bound of exactly 32 is accepted. The length becomes 20 + 12 = 32, counting the
        // attribute's padding.
        EXPECT_EQ(adder.add(message, 32, RTA_DST, data, sizeof(data)), 0);
        EXPECT_EQ(message->nlmsg_len, 32u);
        const auto* attribute = reinterpret_cast<const rtattr*>(buffer + 20);
        // rta_len keeps the unpadded 4 + 7 = 11, while the message length counts the padded 12.
        EXPECT_EQ(attribute->rta_len, 11);
        EXPECT_EQ(attribute->rta_type, RTA_DST);
        EXPECT_EQ(memcmp(RTA_DATA(attribute), data, sizeof(data)), 0);
    }
}

// A route of the namespace's loopback: needs no device of our own.
struct RouteRequest {
    // The header and rtmsg come first, and the 64 bytes after them give room for attributes.
    // sizeof(RouteRequest) is the bound handed to the packers.
    nlmsghdr header;
    rtmsg message;
    char attributes[64];
};

// This builds an RTM_NEWROUTE for destination/prefixLength out of lo, with link scope and no
// gateway. NLM_F_EXCL makes a second identical request fail with EEXIST. NLM_F_ACK is not set
// here.
RouteRequest LoopbackRoute(const char* destination, uint8_t prefixLength) {
    RouteRequest request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
    request.message.rtm_family = AF_INET;
    request.message.rtm_dst_len = prefixLength;
    request.message.rtm_table = RT_TABLE_MAIN;
    request.message.rtm_protocol = RTPROT_BOOT;
    request.message.rtm_scope = RT_SCOPE_LINK;
    request.message.rtm_type = RTN_UNICAST;
    const in_addr address = Ipv4(destination);
    // The attribute sizes are 28 + 8 for RTA_DST and + 8 for RTA_OIF, which makes 44 bytes. That
    // is well inside the bound, so the return values are not checked.
    NLTest::addattr_l(&request.header, sizeof(request), RTA_DST, &address, sizeof(address));
    NLTest::addattr32(&request.header, sizeof(request), RTA_OIF, if_nametoindex("lo"));
    return request;
}

// NetlinkTalkTest adds nothing to TunTest. The tests use its InNamespace and ns_.
class NetlinkTalkTest : public TunTest {};

TEST_F(NetlinkTalkTest, TalkWaitsForTheKernelsVerdict) {
    InNamespace([&] {
        NLTest::rtnl_handle handle;
        // Left over from an earlier use of the same handle: opening starts it afresh.
        int leftover = 0;
        // The fields are filled with junk, so each check below proves that opening reset them.
        memset(&handle.peer, 0xAB, sizeof handle.peer);
        handle.dump = 7;
        handle.context = &leftover;
        handle.contextFlags = 9;
        // The clock is read before the open so that the seeded sequence number can be bounded on
        // both sides.
        const time_t before = time(nullptr);
        ASSERT_EQ(NLTest::rtnl_open_byproto(&handle, 0, NETLINK_ROUTE), 0);
        EXPECT_EQ(handle.proto, NETLINK_ROUTE);
        EXPECT_EQ(handle.peer.nl_family, 0);
        EXPECT_EQ(handle.peer.nl_pid, 0u);
        EXPECT_EQ(handle.dump, 0u);
        EXPECT_EQ(handle.context, nullptr);
        EXPECT_EQ(handle.contextFlags, 0);
        // Opening seeds seq from the clock, so it must lie between the times read before and after
        // the open.
        EXPECT_GE(handle.seq, static_cast<uint32_t>(before));
        EXPECT_LE(handle.seq, static_cast<uint32_t>(time(nullptr)));
        EXPECT_NE(handle.local.nl_pid, 0u);
        const uint32_t opened = handle.seq;

        RouteRequest accepted = LoopbackRoute("10.50.0.0", 16);
        EXPECT_EQ(NLTest::rtnl_talk(&handle, &accepted.header, nullptr), 0);
        EXPECT_EQ(accepted.header.nlmsg_seq, opened + 1);
        // rtnl_talk sets NLM_F_ACK itself, so that the kernel answers even a success and talk can
        // wait for that verdict.
        EXPECT_NE(accepted.header.nlmsg_flags & NLM_F_ACK, 0);
        // The route is listed as "boot" because the request carried RTPROT_BOOT.
        EXPECT_EQ(MainTable(*ns_).count(RouteLine("10.50.0.0/16", "lo", "boot")), 1u);

        // Refused: the route exists now. Nothing is printed for it.
        RouteRequest again = LoopbackRoute("10.50.0.0", 16);
        testing::internal::CaptureStderr();
        // errno is cleared first, so EEXIST can only have come from this talk.
        errno = 0;
        EXPECT_EQ(NLTest::rtnl_talk(&handle, &again.header, nullptr), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // A refused request still uses up a sequence number.
        EXPECT_EQ(again.header.nlmsg_seq, opened + 2);

        // A second close is expected to leave fd at -1 as the first did.
        NLTest::rtnl_close(&handle);
        EXPECT_EQ(handle.fd, -1);
        NLTest::rtnl_close(&handle);
        EXPECT_EQ(handle.fd, -1);
    });
}

// A refusal of an older request still waiting in the socket is not taken for the answer to the
// current one.
TEST_F(NetlinkTalkTest, StaleRepliesArePassedOver) {
    // The stale request's number counts back from the number the next talk will use, which is
    // handle.seq + 1. Age 2 puts it two below, and age 1000 puts it far behind.
    for (const uint32_t age : {2u, 1000u}) {
        SCOPED_TRACE(age);
        InNamespace([&] {
            NLTest::rtnl_handle handle;
            ASSERT_EQ(NLTest::NetLinkOpen(&handle, 0), 0);
            RouteRequest first = LoopbackRoute("10.52.0.0", 16);
            ASSERT_EQ(NLTest::rtnl_talk(&handle, &first.header, nullptr), 0);

            RouteRequest stale = LoopbackRoute("10.52.0.0", 16);
            stale.header.nlmsg_flags |= NLM_F_ACK;
            stale.header.nlmsg_seq = handle.seq + 1 - age;
            // The stale request is sent straight on the fd, so rtnl_talk's numbering is not
            // advanced.
            ASSERT_EQ(send(handle.fd, &stale, stale.header.nlmsg_len, 0),
                      static_cast<ssize_t>(stale.header.nlmsg_len));

            RouteRequest current = LoopbackRoute("10.53.0.0", 16);
            // Talk must read past the queued refusal and report the current request's success.
            EXPECT_EQ(NLTest::rtnl_talk(&handle, &current.header, nullptr), 0);
            EXPECT_EQ(MainTable(*ns_).count(RouteLine("10.53.0.0/16", "lo", "boot")), 1u);
            NLTest::rtnl_close(&handle);
        });
        ns_->Run({"ip", "route", "flush", "dev", "lo"});
    }
}

TEST_F(NetlinkTalkTest, AnswerIsHandedToTheCaller) {
    InNamespace([&] {
        NLTest::rtnl_handle handle;
        ASSERT_EQ(NLTest::NetLinkOpen(&handle, 0), 0);
        struct {
            nlmsghdr header;
            ifinfomsg message;
        } request{};
        // The {} initialisation zeroes the request, and the length covers both the header and
        // ifinfomsg.
        request.header.nlmsg_len = sizeof(request);
        request.header.nlmsg_type = RTM_GETLINK;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.message.ifi_family = AF_UNSPEC;
        request.message.ifi_index = static_cast<int>(if_nametoindex("lo"));

        nlmsghdr* answer = nullptr;
        // When given a pointer, rtnl_talk hands back the kernel's reply instead of only a verdict.
        // The caller owns that reply and releases it with free.
        ASSERT_EQ(NLTest::rtnl_talk(&handle, &request.header, &answer), 0);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->nlmsg_type, RTM_NEWLINK);
        // The reply carries the sequence number that talk assigned to the request.
        EXPECT_EQ(answer->nlmsg_seq, request.header.nlmsg_seq);
        EXPECT_EQ(static_cast<const ifinfomsg*>(NLMSG_DATA(answer))->ifi_index,
                  request.message.ifi_index);
        free(answer);
        NLTest::rtnl_close(&handle);
    });
}

}  // namespace
}  // namespace tun_test
