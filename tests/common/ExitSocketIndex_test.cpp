// The exit's index of its own sockets' names: a name is the protocol, the address and the port
// together; the kernel lets TCP sockets connected to different remotes share a local port, so
// one name may stand for several flows, each found by its remote and each taken out alone; a
// flow's place goes when it is released, moved over or destroyed, also after the index.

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

TEST(ExitSocketIndex, OneNameSharedByTwoFlowsFindsEachByItsRemoteAndForgetsThemOneByOne) {
    CExitSocketIndex index;
    CExitSocketIndex::Entry a, b;
    ASSERT_TRUE(index.Add(IPPROTO_TCP, kShared, kRemoteA, 101, a));
    ASSERT_TRUE(index.Add(IPPROTO_TCP, kShared, kRemoteB, 102, b));
    const struct {
        uint8_t protocol;
        sockaddr_storage source, destination;
        uint64_t flow;
    } cases[] = {
        {IPPROTO_TCP, kShared, kRemoteA, 101},
        {IPPROTO_TCP, kShared, kRemoteB, 102},
        {IPPROTO_UDP, kShared, kRemoteA, 0},                    // another protocol
        {IPPROTO_TCP, V4("198.51.100.6", 40001), kRemoteA, 0},  // another port
        {IPPROTO_TCP, V4("198.51.100.7", 40000), kRemoteA, 0},  // another address
    };
    for (const auto& c : cases) EXPECT_EQ(index.Find(c.protocol, c.source, c.destination), c.flow);
    // The source alone is the exit's: a destination that neither flow has still finds one.
    uint64_t either = index.Find(IPPROTO_TCP, kShared, V4("203.0.113.3", 443));
    EXPECT_TRUE(either == 101 || either == 102) << either;

    a.Release();
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(index.Find(IPPROTO_TCP, kShared, kRemoteA), 102u);
    EXPECT_EQ(index.Size(), 1u);
    b.Release();
    EXPECT_EQ(index.Find(IPPROTO_TCP, kShared, kRemoteB), 0u);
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

    // Only IPv4 and IPv6 names are entered.
    CExitSocketIndex::Entry none;
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(index->Add(IPPROTO_UDP, local, kRemoteA, 8, none));
    EXPECT_FALSE(none.Held());
    EXPECT_TRUE(index->Empty());

    // A flow that outlives the index lets go of nothing.
    CExitSocketIndex::Entry late;
    ASSERT_TRUE(index->Add(IPPROTO_TCP, kShared, kRemoteA, 9, late));
    index.reset();
    EXPECT_FALSE(late.Held());
    late.Release();
}

}  // namespace
