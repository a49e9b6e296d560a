// The real program as its users run it: a server and a client node in their own namespaces,
// against the test backend and the test relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

// True once the process has printed text; false when it ended or the generous limit passed.
bool WaitForText(NsProcess& process, const std::string& text, std::chrono::seconds limit) {
    bool seen = false;
    WaitUntil(
        [&] {
            seen = process.Output().find(text) != std::string::npos;
            return seen || !process.Running();
        },
        limit);
    return seen;
}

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
    ASSERT_TRUE(WaitForText(*server, "Server ready", 60s)) << server->Output();
    auto client =
        Start(Host::Client1, {"client", "laptop", "net-one", "pass-word-1", "clinstance1"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForText(*client, "Client ready", 60s)) << client->Output();

    // The server is the network's first peer: host part 1 of the VPN net.
    auto ping = net.Ns(Host::Client1).Run({"ping", "-c", "3", "-W", "5", "172.30.0.1"});
    EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\nserver:\n"
                                  << server->Output() << "\nclient:\n"
                                  << client->Output();

    kill(client->Pid(), SIGINT);
    auto status = client->WaitForExit(30s);
    ASSERT_TRUE(status) << client->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    EXPECT_NE(client->Output().find("Ctrl+C pressed 1 of 3"), std::string::npos);
    EXPECT_NE(client->Output().find("Cleaning up and shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace brenx_test
