// The real program as its users run it: a server and a client node in their own namespaces,
// against the test backend and the test relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(net.Start({}, &error)) << error;
    }

    std::unique_ptr<NsProcess> Start(Host host, const std::vector<std::string>& args) {
        std::string error;
        auto node = net.StartNode(host, args, &error);
        EXPECT_TRUE(node) << error;
        return node;
    }

    VpnNetwork net;
};

TEST_F(ProgramTest, ServerAndClientComeUpReachEachOtherAndStopOnSigint) {
    auto server = Start(Host::Server, {"server", "net-one", "pass-word-1", "srvinstance1"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
    auto client =
        Start(Host::Client1, {"client", "laptop", "net-one", "pass-word-1", "clinstance1"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForOutput(*client, "Client ready", 60s)) << client->Output();

    // The server is the network's first peer: host part 1 of the VPN net.
    auto ping = net.Ns(Host::Client1).Run({"ping", "-c", "3", "-W", "5", "172.30.0.1"});
    EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\nserver:\n"
                                  << server->Output() << "\nclient:\n"
                                  << client->Output();

    // One SIGINT: a clean stop that tells the relay ten times.
    ASSERT_TRUE(net.Relay().Control(R"({"op":"reset_counters"})").find("true") !=
                std::string::npos);
    kill(client->Pid(), SIGINT);
    auto status = client->WaitForExit(30s);
    ASSERT_TRUE(status) << client->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    EXPECT_NE(client->Output().find("Ctrl+C pressed 1 of 3"), std::string::npos);
    EXPECT_NE(client->Output().find("Cleaning up and shutting down..."), std::string::npos);
    EXPECT_NE(client->Output().find("Client stopped"), std::string::npos) << client->Output();
    TestRelay::Counters counters;
    EXPECT_TRUE(
        WaitUntil([&] { return net.Relay().ReadCounters(counters) && counters.stops >= 10; }, 10s))
        << "stop notices seen by the relay: " << counters.stops;
}

// Each signal is sent once the one before it has been counted: two signals of one kind sent
// while the first is still pending would be taken as one, and the third would then only start a
// clean stop.
void SendThreeStopSignals(NsProcess& node, const std::vector<int>& signals) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
        kill(node.Pid(), signals[i]);
        if (i + 1 == signals.size()) break;
        const std::string counted = "Ctrl+C pressed " + std::to_string(i + 1) + " of 3";
        ASSERT_TRUE(WaitForOutput(node, counted, 10s)) << node.Output();
    }
}

TEST_F(ProgramTest, ThirdSigintEndsTheProgramAtOnce) {
    auto server = Start(Host::Server, {"server", "net-two", "pass-word-2", "srvinstance2"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
    SendThreeStopSignals(*server, {SIGINT, SIGINT, SIGINT});
    auto status = server->WaitForExit(10s);
    ASSERT_TRUE(status) << server->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    EXPECT_NE(server->Output().find("Ctrl+C pressed 1 of 3"), std::string::npos);
    EXPECT_NE(server->Output().find("Ctrl+C pressed 2 of 3"), std::string::npos);
    // The third one ends the process itself: it is never counted like the first two.
    EXPECT_EQ(server->Output().find("pressed 3 of 3"), std::string::npos) << server->Output();
}

// The device carries IPv4 only: the kernel gives it no IPv6 address and sends nothing of IPv6
// into it (a link-local address, its duplicate check, listener reports and router solicitations
// would follow within about two seconds of the link going up). On a server without clients
// nothing at all goes into the device.
TEST_F(ProgramTest, DeviceHasNoIpv6AndTheKernelSendsNothingIntoIt) {
    auto server = Start(Host::Server, {"server", "net-six", "pass-word-5", "srvinstance5"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
    const std::string opened = "VPN interface opened ";
    const std::string output = server->Output();
    const std::size_t at = output.find(opened);
    ASSERT_NE(at, std::string::npos) << output;
    const std::size_t start = at + opened.size();
    const std::string device = output.substr(start, output.find('\n', start) - start);

    const NetNs& ns = net.Ns(Host::Server);
    auto addresses = ns.Run({"ip", "-6", "addr", "show", "dev", device});
    ASSERT_TRUE(addresses.Succeeded()) << addresses.Describe();
    EXPECT_EQ(addresses.output.find("inet6"), std::string::npos) << addresses.output;
    auto sent = [&] {
        auto counter = ns.Run({"cat", "/sys/class/net/" + device + "/statistics/tx_packets"});
        return counter.Succeeded() ? counter.output : std::string("unreadable");
    };
    EXPECT_EQ(sent(), "0\n");
    // Absence needs a window: one in which the kernel would have sent for certain.
    EXPECT_FALSE(WaitUntil([&] { return sent() != "0\n"; }, 4s)) << sent();
    kill(server->Pid(), SIGINT);
    EXPECT_TRUE(server->WaitForExit(30s)) << server->Output();
}

// SIGTERM, as a service manager stops a program, is the same clean stop as SIGINT: the relay
// gets the stop notices and the backend lists the node as stopped, where an end at once would
// leave it listed as live.
TEST_F(ProgramTest, SigtermStopsCleanlyAndTellsRelayAndBackend) {
    auto server = Start(Host::Server, {"server", "net-term", "pass-word-3", "srvinstance3"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
    ASSERT_TRUE(net.Relay().Control(R"({"op":"reset_counters"})").find("true") !=
                std::string::npos);
    kill(server->Pid(), SIGTERM);
    auto status = server->WaitForExit(30s);
    ASSERT_TRUE(status) << server->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    EXPECT_NE(server->Output().find("Ctrl+C pressed 1 of 3"), std::string::npos);
    EXPECT_NE(server->Output().find("Server stopped"), std::string::npos) << server->Output();
    TestRelay::Counters counters;
    EXPECT_TRUE(
        WaitUntil([&] { return net.Relay().ReadCounters(counters) && counters.stops >= 10; }, 10s))
        << "stop notices seen by the relay: " << counters.stops;
    bool stopped = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto state =
                nlohmann::json::parse(net.Backend().Control(R"({"op":"state"})"), nullptr, false);
            stopped = state.is_object() &&
                      state["networks"]["net-term"]["peers"]["net-term"]["peer_data"].value(
                          "stopped", false);
            return stopped;
        },
        30s))
        << net.Backend().Control(R"({"op":"state"})");
}

// The signals count together: the third of any of the three kinds ends the program at once.
TEST_F(ProgramTest, ThirdStopSignalOfAnyKindEndsTheProgramAtOnce) {
    auto server = Start(Host::Server, {"server", "net-mix", "pass-word-4", "srvinstance4"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
    SendThreeStopSignals(*server, {SIGTERM, SIGUSR1, SIGTERM});
    auto status = server->WaitForExit(10s);
    ASSERT_TRUE(status) << server->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    EXPECT_NE(server->Output().find("Ctrl+C pressed 2 of 3"), std::string::npos);
    EXPECT_EQ(server->Output().find("pressed 3 of 3"), std::string::npos) << server->Output();
}

TEST_F(ProgramTest, MissingBackendSettingStopsBeforeAnythingIsSent) {
    auto node = NsProcess::Start(
        net.Ns(Host::Server),
        {"env", "-u", "BRENX_BACKEND_HOST", BRENX_BINARY_PATH, "server", "n", "pass-word", "inst1"},
        nullptr);
    ASSERT_TRUE(node);
    auto status = node->WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << DescribeWaitStatus(*status);
    EXPECT_NE(node->Output().find("BRENX_BACKEND_HOST"), std::string::npos) << node->Output();
    auto requests = net.Backend().Control(R"({"op":"requests"})");
    EXPECT_EQ(requests.find("target"), std::string::npos) << requests;
}

}  // namespace
}  // namespace brenx_test
