// Two copies of one client name in the test network, as when the same configuration runs on two
// hosts: while both run, each says at the default level that another node uses its name; once the
// copy has stopped, the original takes its name back by itself and carries traffic again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

constexpr const char* kNetwork = "same-net";
constexpr const char* kPassword = "pass-word-s";
const std::vector<std::string> kServerArgs = {"server", kNetwork, kPassword, "srvsame1"};
const std::vector<std::string> kClientArgs = {"client", "laptop-1", kNetwork, kPassword, "clsame1"};
// Generous: a sanitizer build on a busy machine is slow, and nothing is asserted on time.
constexpr auto kLimit = 90s;
const std::string kNameTaken = "[M] Another node uses the name laptop-1";

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class ProgramSameName : public ::testing::Test {
protected:
    void SetUp() override {
        VpnNetwork::Options options;
        options.clients = 2;
        options.seedNetworks = {std::string(kNetwork) + ":" + kPassword};
        std::string error;
        ASSERT_TRUE(net.Start(options, &error)) << error;
    }

    std::unique_ptr<NsProcess> Start(Host host, const std::vector<std::string>& args) {
        std::string error;
        auto node = net.StartNode(host, args, &error);
        EXPECT_TRUE(node) << error;
        return node;
    }

    bool Pings(Host from) {
        return net.Ns(from).Run({"ping", "-c", "1", "-W", "1", "172.30.0.1"}, 10s).Succeeded();
    }

    // What the nodes printed, and what the backend and the relay hold.
    std::string Logs() {
        std::string text = "\nbackend: " + net.Backend().Control(R"({"op":"state"})") +
                           "\nrelay: " + net.Relay().Control(R"({"op":"counters"})");
        for (const auto& [name, node] :
             {std::pair{"server", &server}, {"original", &original}, {"copy", &copy}})
            if (*node) text += std::string("\n") + name + ":\n" + (*node)->Output();
        return text;
    }

    VpnNetwork net;
    std::unique_ptr<NsProcess> server, original, copy;
};

TEST_F(ProgramSameName, OriginalCarriesTrafficAgainOnceTheCopyHasStopped) {
    server = Start(Host::Server, kServerArgs);
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, "Server ready", kLimit)) << Logs();
    original = Start(Host::Client1, kClientArgs);
    ASSERT_TRUE(original);
    ASSERT_TRUE(WaitForOutput(*original, "Client ready", kLimit)) << Logs();
    ASSERT_TRUE(WaitUntil([&] { return Pings(Host::Client1); }, kLimit, 200ms)) << Logs();
    EXPECT_EQ(Count(original->Output(), kNameTaken), 0u) << Logs();

    // The copy takes the name over; the original is told why it lost it.
    copy = Start(Host::Client2, kClientArgs);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(WaitForOutput(*copy, "Client ready", kLimit)) << Logs();
    EXPECT_TRUE(WaitForOutput(*original, kNameTaken, kLimit)) << Logs();
    // Claimed back, the name is the copy's loss in turn: it is not left silent either.
    EXPECT_TRUE(WaitForOutput(*copy, kNameTaken, kLimit)) << Logs();
    auto overlapStart = std::chrono::steady_clock::now();

    kill(copy->Pid(), SIGINT);
    auto status = copy->WaitForExit(kLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Logs();

    // Without a restart the original has its name back and passes traffic.
    ASSERT_TRUE(WaitUntil([&] { return Pings(Host::Client1); }, kLimit, 200ms)) << Logs();
    auto ping =
        net.Ns(Host::Client1).Run({"ping", "-c", "5", "-i", "0.2", "-W", "5", "172.30.0.1"}, 60s);
    EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.Describe() << Logs();
    // Said once each time the name was taken, which is not every second.
    auto overlap = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - overlapStart);
    EXPECT_LE(Count(original->Output(), kNameTaken), 2u + overlap.count() / 10) << Logs();

    kill(original->Pid(), SIGINT);
    status = original->WaitForExit(kLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Logs();
}

}  // namespace
}  // namespace brenx_test
