// A server node as its clients' UDP exit, with the real program in the test network's
// namespaces: flows from a client to an echo server in the destination namespace, and DNS
// queries to the VPN DNS address answered by a DNS server there, and a hostile DNS server whose
// huge answers must not grow the server's memory. The checks run in Python, an independent
// reader of what comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

constexpr const char* kEchoPort = "7777";
// The VPN DNS address: host part 0.0.255.254 of the VPN network.
constexpr const char* kVpnDnsAddress = "172.30.255.254";

std::string Script(const char* name) { return std::string(BRENX_EXIT_SCRIPTS) + "/" + name; }

// A field of /proc/PID/status as its text ("" when the process or the field is missing).
std::string StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

// Resident memory of a process in kB (VmRSS), -1 when it cannot be read.
long ResidentKb(pid_t pid) {
    std::string text = StatusField(pid, "VmRSS");
    return text.empty() ? -1 : std::stol(text);
}

class ExitUdp : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        VpnNetwork::Options options;
        options.clients = 2;
        ASSERT_TRUE(net.Start(options, &error)) << error;
        server =
            net.StartNode(Host::Server, {"server", "net-udp", "pass-word-u", "srvudp1"}, &error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(WaitForOutput(*server, "Server ready", 60s)) << server->Output();
        const struct {
            Host host;
            const char* name;
            const char* instance;
        } clients[] = {{Host::Client1, "phone", "cludp1"}, {Host::Client2, "tablet", "cludp2"}};
        for (const auto& c : clients) {
            auto node = net.StartNode(
                c.host, {"client", c.name, "net-udp", "pass-word-u", c.instance}, &error);
            ASSERT_TRUE(node) << error;
            ASSERT_TRUE(WaitForOutput(*node, "Client ready", 60s)) << node->Output();
            this->clients.push_back(std::move(node));
        }
    }

    // Starts a Python service in the destination namespace and waits until it says it is ready.
    std::unique_ptr<NsProcess> StartService(const std::vector<std::string>& args,
                                            const std::string& ready) {
        std::vector<std::string> command = {BRENX_PYTHON3, "-u"};
        command.insert(command.end(), args.begin(), args.end());
        std::string error;
        auto service = NsProcess::Start(net.Ns(Host::Destination), command, &error);
        EXPECT_TRUE(service) << error;
        if (service) {
            EXPECT_TRUE(WaitForOutput(*service, ready, 20s)) << service->Output();
        }
        return service;
    }

    // Runs a Python check in a client's namespace to its end.
    CommandResult RunOnClient(Host client, const std::vector<std::string>& args,
                              std::chrono::seconds limit) {
        std::vector<std::string> command = {BRENX_PYTHON3, "-u"};
        command.insert(command.end(), args.begin(), args.end());
        return net.Ns(client).Run(command, limit);
    }

    std::string Nodes() {
        std::string text = "\nserver:\n" + server->Output();
        for (const auto& client : clients) text += "\nclient:\n" + client->Output();
        return text;
    }

    static constexpr Host kClients[] = {Host::Client1, Host::Client2};

    VpnNetwork net;
    std::unique_ptr<NsProcess> server;
    std::vector<std::unique_ptr<NsProcess>> clients;
};

TEST_F(ExitUdp, DatagramsOfEverySizeComeBackWholeFromTheAddressTheClientAddressed) {
    auto echo = StartService({Script("udp_echo_server.py"), kEchoPort}, "echo ready");
    ASSERT_TRUE(echo);
    for (Host client : kClients) {
        SCOPED_TRACE(VpnNetwork::Address(client));
        auto result = RunOnClient(
            client,
            {Script("udp_echo_client.py"), VpnNetwork::Address(Host::Destination), kEchoPort},
            240s);
        EXPECT_TRUE(result.Succeeded()) << result.Describe() << Nodes();
        EXPECT_NE(result.output.find("echo ok 300"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("flows ok 40"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("burst ok 100"), std::string::npos) << result.output;
    }
    // Every flow left through the server's own sockets, none straight from a client.
    std::string senders = echo->Output();
    EXPECT_NE(senders.find("from " + VpnNetwork::Address(Host::Server)), std::string::npos)
        << senders;
    for (Host client : kClients) {
        EXPECT_EQ(senders.find("from " + VpnNetwork::Address(client)), std::string::npos)
            << senders;
    }
}

TEST_F(ExitUdp, QueriesToTheVpnDnsAddressAreAnsweredByTheConfiguredServer) {
    // BRENX_DNS_SERVER names the destination host: its DNS server answers for the exit.
    auto dns = StartService({Script("dns_server.py"), "192.0.2.77"}, "dns ready");
    ASSERT_TRUE(dns);
    for (Host client : kClients) {
        SCOPED_TRACE(VpnNetwork::Address(client));
        auto result = RunOnClient(
            client, {Script("dns_query.py"), kVpnDnsAddress, "echo.test", "192.0.2.77"}, 60s);
        EXPECT_TRUE(result.Succeeded()) << result.Describe() << Nodes() << "\ndns:\n"
                                        << dns->Output();
        EXPECT_NE(result.output.find("dns ok 192.0.2.77"), std::string::npos) << result.output;
    }
    EXPECT_NE(dns->Output().find("query 1"), std::string::npos) << dns->Output();
}

TEST_F(ExitUdp, HugeDnsAnswersFromAServerTheClientChoseLeaveTheExitsMemoryBounded) {
    // 4,000 records of new addresses per answer: unbounded, 400 of them took hundreds of MB.
    constexpr int kQueries = 400;
    auto dns = StartService({Script("dns_flood_server.py"), "4000"}, "flood ready");
    ASSERT_TRUE(dns);
    ASSERT_EQ(StatusField(server->Pid(), "Name"), "brenx");
    long before = ResidentKb(server->Pid());
    ASSERT_GT(before, 0);
    auto result = RunOnClient(Host::Client1,
                              {Script("dns_flood_client.py"),
                               VpnNetwork::Address(Host::Destination), std::to_string(kQueries)},
                              240s);
    ASSERT_TRUE(result.Succeeded()) << result.Describe() << Nodes();
    EXPECT_NE(result.output.find("flood ok " + std::to_string(kQueries)), std::string::npos)
        << result.output;
    // Every answer was read by the server before the short one behind it reached the client.
    long after = ResidentKb(server->Pid());
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory waits in the address sanitizer's quarantine (hundreds of MB), so the resident
    // size says nothing here; the flood still runs through the checked build.
    (void)after;
#else
    EXPECT_LT(after - before, 48 * 1024) << "VmRSS " << before << " kB -> " << after << " kB";
#endif
}

// The server's sockets that talk to the destination's port, as the kernel of its namespace lists
// them.
bool ServerTalksTo(const NetNs& server, const std::string& peer) {
    auto listed = server.Run({"ss", "-Hun", "dst", peer});
    return listed.Succeeded() && listed.output.find(peer) != std::string::npos;
}

TEST_F(ExitUdp, FlowClosedForIdlenessSpeaksAgainAtOnceWithEveryDatagram) {
    // Port 53 of a host that is not the VPN DNS address: the shortest idle limit, 30 seconds.
    auto echo = StartService({Script("udp_echo_server.py"), "53"}, "echo ready");
    ASSERT_TRUE(echo);
    const std::string destination = VpnNetwork::Address(Host::Destination);
    const std::string peer = destination + ":53";
    auto flow = [&](const char* tag, const char* count) {
        return RunOnClient(Host::Client1,
                           {Script("udp_flow.py"), destination, "53", "45053", count, tag}, 60s);
    };
    auto first = flow("a", "3");
    ASSERT_TRUE(first.Succeeded()) << first.Describe() << Nodes();
    ASSERT_TRUE(ServerTalksTo(net.Ns(Host::Server), peer));
    // The expiry closes the idle flow and its socket; its entry stays for ten seconds more.
    ASSERT_TRUE(WaitUntil([&] { return !ServerTalksTo(net.Ns(Host::Server), peer); }, 90s))
        << Nodes();
    // The same address pair at once: a new flow carries every datagram, none sent twice.
    auto again = flow("b", "5");
    EXPECT_TRUE(again.Succeeded()) << again.Describe() << Nodes();
    EXPECT_NE(again.output.find("flow ok 5"), std::string::npos) << again.output;
    EXPECT_TRUE(ServerTalksTo(net.Ns(Host::Server), peer));
}

}  // namespace
}  // namespace brenx_test
