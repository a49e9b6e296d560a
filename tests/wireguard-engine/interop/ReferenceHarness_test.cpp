// The interop harness itself, with the reference implementation at both ends: when this fails,
// the engine's interop tests say nothing about the engine.
#include <gtest/gtest.h>

#include "InteropTopology.h"
#include "TcpTransfer.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstContact = 40s;

TEST(ReferenceHarness, CarriesPingAndTcpAndSurvivesARestart) {
    std::string error;
    auto topology = InteropTopology::Create(&error);
    ASSERT_TRUE(topology) << error;
    ASSERT_TRUE(topology->StartReference(End::kRemote, &error)) << error;
    ASSERT_TRUE(topology->StartReference(End::kLocal, &error)) << error;

    for (End from : {End::kLocal, End::kRemote}) {
        brenx_test::CommandResult ping = topology->Ping(from, 3, kFirstContact);
        EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\n" << topology->Diagnostics();
    }
    EXPECT_NE(topology->Reference(End::kRemote)->LatestHandshake(), 0u);

    TcpTransferResult transfer = TransferTcp(topology->Ns(End::kLocal), topology->Ns(End::kRemote),
                                             topology->TunnelAddress(End::kRemote), 5201, 4u << 20);
    ASSERT_TRUE(transfer.completed) << transfer.error;
    EXPECT_EQ(transfer.sent.rfind("bytes=4194304 sha256=", 0), 0u) << transfer.sent;
    EXPECT_EQ(transfer.received, transfer.sent);

    ASSERT_TRUE(topology->Reference(End::kRemote)->Restart(&error)) << error;
    EXPECT_EQ(topology->Reference(End::kRemote)->LatestHandshake(), 0u)
        << "a restarted peer must start without a session";
    brenx_test::CommandResult ping = topology->Ping(End::kRemote, 3, kFirstContact);
    EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\n" << topology->Diagnostics();
}

}  // namespace
}  // namespace interop
