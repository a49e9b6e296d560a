// Two copies of one client name in the test network, as when the same configuration runs on two
// hosts: while both run, each says at the default level that another node uses its name; once the
// copy has stopped, the original takes its name back by itself and carries traffic again. A
// message forged as the relay's, made as if by the exit server for another key, proves nothing:
// it may make the client ask the backend, never claim its name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ProgramTrafficChecks.h"
#include "fixtures/netns/InNamespace.h"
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
// How often a node claims its name back, and asks the backend at most.
constexpr auto kClaimInterval = 20s;

// A WireGuard handshake initiation as the relay delivers one from the peer with this tunnel id,
// but with a mac1 made for nobody's key: the receiver's engine refuses it as made for another key.
std::vector<unsigned char> ForeignInitiation(uint32_t tunnelId) {
    constexpr size_t kInitiationSize = 148;
    std::vector<unsigned char> message(kInitiationSize, 0x5a);
    message[0] = 1;
    message[1] = static_cast<unsigned char>(tunnelId >> 16);
    message[2] = static_cast<unsigned char>(tunnelId >> 8);
    message[3] = static_cast<unsigned char>(tunnelId);
    return message;
}

// Sends payload to to ("IP:PORT") from the relay's own address and port, as anyone on the path
// can: a raw IPv4 datagram written in the router's namespace, where the relay lives.
bool SendAsRelay(const NetNs& router, const std::string& to,
                 const std::vector<unsigned char>& payload, std::string* error) {
    const size_t colon = to.rfind(':');
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, to.substr(0, colon).c_str(), &destination.sin_addr) != 1) {
        *error = "not an IPv4 address and port: " + to;
        return false;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoul(to.substr(colon + 1)));
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));  // the kernel fills the checksum
    inet_pton(AF_INET, VpnNetwork::kRelayAddress, &ip->saddr);
    ip->daddr = destination.sin_addr.s_addr;
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(VpnNetwork::kRelayPort);
    udp->dest = htons(port);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));  // no checksum
    memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    bool sent = false;
    bool ran = RunInNamespace(
        router,
        [&] {
            int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
            if (fd < 0) return;
            sent = sendto(fd, packet.data(), packet.size(), 0,
                          reinterpret_cast<const sockaddr*>(&destination),
                          sizeof(destination)) == static_cast<ssize_t>(packet.size());
            if (!sent) *error = std::string("raw send: ") + strerror(errno);
            close(fd);
        },
        error);
    if (ran && !sent && error->empty()) *error = "no raw socket";
    return ran && sent;
}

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

    // The server and the first client under the name, both ready.
    void StartServerAndOriginal() {
        server = Start(Host::Server, kServerArgs);
        ASSERT_TRUE(server);
        ASSERT_TRUE(WaitForOutput(*server, "Server ready", kLimit)) << Logs();
        original = Start(Host::Client1, kClientArgs);
        ASSERT_TRUE(original);
        ASSERT_TRUE(WaitForOutput(*original, "Client ready", kLimit)) << Logs();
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

    // The peer id the backend gave a node of the network.
    uint32_t PeerId(const std::string& name) {
        auto state =
            nlohmann::json::parse(net.Backend().Control(R"({"op":"state"})"), nullptr, false);
        const nlohmann::json* at = &state;
        for (const char* step : {"networks", kNetwork, "peers", name.c_str()}) {
            if (!at->is_object() || !at->contains(step)) return 0;
            at = &(*at)[step];
        }
        return at->value("peer_id", 0u);
    }

    // The address the relay last had a node's beats from; empty when it knows none.
    std::string RelayPath(uint32_t peerId) {
        TestRelay::Counters counters;
        if (!net.Relay().ReadCounters(counters)) return "";
        for (const auto& node : counters.nodes)
            if (node.peerId == peerId) return node.address;
        return "";
    }

    VpnNetwork net;
    std::unique_ptr<NsProcess> server, original, copy;
};

TEST_F(ProgramSameName, OriginalCarriesTrafficAgainOnceTheCopyHasStopped) {
    ASSERT_NO_FATAL_FAILURE(StartServerAndOriginal());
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

// Anyone who can send as the relay can make a message that looks as if the exit server made it
// for another key. The client then at most asks the backend, at the claim's pace: the backend
// holds its key, so it neither says its name is taken nor publishes its key again nor re-opens
// its link, and it keeps its tunnel.
TEST_F(ProgramSameName, ForgedMessageOfTheExitServerClaimsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartServerAndOriginal());
    // The client published its key before it could be ready; for a while after that it reads
    // nothing into messages made for another key (15 s), so the forging must last past it.
    const auto pastGrace = std::chrono::steady_clock::now() + 16s;
    ASSERT_TRUE(WaitUntil([&] { return Pings(Host::Client1); }, kLimit, 200ms)) << Logs();
    const uint32_t serverId = PeerId(kNetwork), clientId = PeerId("laptop-1");
    ASSERT_NE(serverId, 0u) << Logs();
    const std::string path = RelayPath(clientId);
    ASSERT_FALSE(path.empty()) << Logs();
    const auto forged = ForeignInitiation(serverId);

    const std::string get = "/peer/1/get/" + std::string(kNetwork) + "/laptop-1";
    const std::string set = "/peer/1/set/" + std::string(kNetwork) + "/laptop-1";
    // Every request since the forging began, and those read since the grace ended. The late ones
    // reached the backend between the last read before the grace and the last read: how many
    // questions that window can hold depends on how long the rounds took, half a second each or
    // much longer on a busy machine, so its length is measured.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lateSince = Clock::now(), lateUntil = lateSince;
    net.Backend().Control(R"({"op":"requests"})");  // forget those of the start
    std::string requests, late;
    std::string error;
    int lateRounds = 0;
    auto forge = [&] {
        if (!SendAsRelay(net.Router(), path, forged, &error)) return false;
        const Clock::time_point asked = Clock::now();
        std::string batch = net.Backend().Control(R"({"op":"requests"})");
        requests += batch;
        if (Clock::now() < pastGrace) {
            lateSince = asked;
            return true;
        }
        late += batch;
        lateRounds += 1;
        lateUntil = Clock::now();
        return true;
    };
    auto claimed = [&] { return original->Output().find(kNameTaken) != std::string::npos; };
    // Forged past the grace and until the client has asked (or, wrongly, claimed), then ten
    // more times at the same pace, to see that the forgeries do not make it ask each time.
    bool reacted = WaitUntil(
        [&] {
            if (!forge()) return true;
            return claimed() || (lateRounds > 0 && requests.find(get) != std::string::npos);
        },
        kLimit, 500ms);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(reacted) << "the client never asked the backend" << Logs();
    const int askedAt = lateRounds;
    WaitUntil([&] { return !forge() || claimed() || lateRounds >= askedAt + 10; }, kLimit, 500ms);
    ASSERT_TRUE(error.empty()) << error;
    // The tunnel still carries traffic.
    EXPECT_TRUE(WaitUntil([&] { return Pings(Host::Client1); }, kLimit, 200ms)) << Logs();
    requests += net.Backend().Control(R"({"op":"requests"})");

    EXPECT_EQ(Count(original->Output(), kNameTaken), 0u) << Logs();
    EXPECT_EQ(Count(requests, set), 0u) << requests << Logs();
    // One question per claim interval at most.
    const auto intervals = (lateUntil - lateSince) / kClaimInterval;
    EXPECT_LE(Count(late, get), 1u + static_cast<size_t>(intervals))
        << late << "\n"
        << lateRounds << " late rounds" << Logs();
    EXPECT_EQ(RelayPath(clientId), path) << "the client re-opened its relay socket" << Logs();

    kill(original->Pid(), SIGINT);
    auto status = original->WaitForExit(kLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Logs();
}

}  // namespace
}  // namespace brenx_test
