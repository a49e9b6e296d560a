// The exit's index of its own sockets: a socket is known by both its ends, the protocol, the local
// address and port and the remote address and port together. The kernel lets sockets connected
// to different remotes share a local port (another user's among them), so a local end alone
// names nobody's socket: only a packet with both ends of one socket is that socket's. Each
// socket's place goes when its flow releases it, moves it over or is destroyed, also after the
// index, and takes no other socket's place with it.

#include "ExitSocketIndex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <utility>

namespace {

sockaddr_storage V4(const char* address, uint16_t port) {
    sockaddr_storage name{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(name);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return name;
}

const sockaddr_storage kShared = V4("198.51.100.6", 40000);
const sockaddr_storage kRemoteA = V4("203.0.113.1", 80);
const sockaddr_storage kRemoteB = V4("203.0.113.2", 80);

TEST(ExitSocketIndex, OnlyBothEndsOfASocketFindItsFlow) {
    CExitSocketIndex index;
    CExitSocketIndex::Entry a, b;
    // Two flows whose sockets share a local port, connected to different remotes.
    ASSERT_TRUE(index.Add(IPPROTO_TCP, kShared, kRemoteA, 101, a));
    ASSERT_TRUE(index.Add(IPPROTO_TCP, kShared, kRemoteB, 102, b));
    const struct {
        const char* name;
        uint8_t protocol;
        sockaddr_storage source, destination;
        uint64_t flow;
    } cases[] = {
        {"both ends of the first", IPPROTO_TCP, kShared, kRemoteA, 101},
        {"both ends of the second", IPPROTO_TCP, kShared, kRemoteB, 102},
        {"another remote address", IPPROTO_TCP, kShared, V4("203.0.113.3", 80), 0},
        {"another remote port", IPPROTO_TCP, kShared, V4("203.0.113.1", 81), 0},
        {"an unheld VPN address", IPPROTO_TCP, kShared, V4("172.30.77.77", 80), 0},
        {"another protocol", IPPROTO_UDP, kShared, kRemoteA, 0},
        {"another local port", IPPROTO_TCP, V4("198.51.100.6", 40001), kRemoteA, 0},
        {"another local address", IPPROTO_TCP, V4("198.51.100.7", 40000), kRemoteA, 0},
        {"the ends swapped", IPPROTO_TCP, kRemoteA, kShared, 0},
        {"a source of no family", IPPROTO_TCP, sockaddr_storage{}, kRemoteA, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.Find(c.protocol, c.source, c.destination), c.flow) << c.name;

    // Each release takes out its own socket and no other.
    a.Release();
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(index.Find(IPPROTO_TCP, kShared, kRemoteA), 0u);
    EXPECT_EQ(index.Find(IPPROTO_TCP, kShared, kRemoteB), 102u);
    EXPECT_EQ(index.Size(), 1u);
    b.Release();
    EXPECT_EQ(index.Find(IPPROTO_TCP, kShared, kRemoteB), 0u);
    EXPECT_TRUE(index.Empty());
}

// The kernel may give a gone socket's two ends to a new one before the gone socket's flow lets
// go of its place: the ends are then the new flow's, and the late release leaves them so.
TEST(ExitSocketIndex, ALateReleaseLeavesTheEndsToTheSocketThatHoldsThemNow) {
    CExitSocketIndex index;
    CExitSocketIndex::Entry gone, now;
    ASSERT_TRUE(index.Add(IPPROTO_UDP, kShared, kRemoteA, 201, gone));
    ASSERT_TRUE(index.Add(IPPROTO_UDP, kShared, kRemoteA, 202, now));
    EXPECT_EQ(index.Find(IPPROTO_UDP, kShared, kRemoteA), 202u);
    gone.Release();
    EXPECT_EQ(index.Find(IPPROTO_UDP, kShared, kRemoteA), 202u);
    EXPECT_EQ(index.Size(), 1u);
    now.Release();
    EXPECT_TRUE(index.Empty());
}

TEST(ExitSocketIndex, AFlowsPlaceGoesWithItsEntryWhereverTheEntryGoes) {
    auto index = std::make_unique<CExitSocketIndex>();
    {
        CExitSocketIndex::Entry entry;
        ASSERT_TRUE(index->Add(IPPROTO_UDP, kShared, kRemoteA, 7, entry));
        // Moved into the flow's record: held there, once.
        CExitSocketIndex::Entry moved(std::move(entry));
        EXPECT_FALSE(entry.Held());
        EXPECT_TRUE(moved.Held());
        EXPECT_EQ(index->Size(), 1u);
        // Entered again (a new socket for the same flow): the old place is given up.
        ASSERT_TRUE(index->Add(IPPROTO_UDP, V4("198.51.100.6", 40002), kRemoteA, 7, moved));
        EXPECT_EQ(index->Size(), 1u);
        EXPECT_EQ(index->Find(IPPROTO_UDP, kShared, kRemoteA), 0u);
    }
    EXPECT_TRUE(index->Empty());

    // Only IPv4 and IPv6 ends are entered, both of one family.
    sockaddr_storage notIp{};
    notIp.ss_family = AF_UNIX;
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    const std::pair<sockaddr_storage, sockaddr_storage> refused[] = {
        {notIp, kRemoteA}, {kShared, notIp}, {kShared, v6}};
    for (const auto& [local, remote] : refused) {
        CExitSocketIndex::Entry none;
        EXPECT_FALSE(index->Add(IPPROTO_UDP, local, remote, 8, none));
        EXPECT_FALSE(none.Held());
    }
    EXPECT_TRUE(index->Empty());

    // A flow that outlives the index lets go of nothing.
    CExitSocketIndex::Entry late;
    ASSERT_TRUE(index->Add(IPPROTO_TCP, kShared, kRemoteA, 9, late));
    index.reset();
    EXPECT_FALSE(late.Held());
    late.Release();
}

}  // namespace
