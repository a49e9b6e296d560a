// Capture files of a running engine, read back with tcpdump: what comes in from the device and
// the peers, what the engine delivers (whole packets and answers it wraps into packets) and what
// its own DNS client receives, in the order it happened; nothing while the capture is off.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CWireguardCrypto.h"
#include "common/CTrafficProcessorTestAccess.h"
#include "common/CaptureTestSupport.h"
#include "common/EngineHarness.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"
#include "common/ScriptedRelay.h"

namespace {

using namespace nat_test;

CTrafficProcessor::peerParameters Client(uint32_t id) {
    CTrafficProcessor::peerParameters p;
    p.name = "peer-" + std::to_string(id);
    CWireguardCrypto::Key privateKey = CWireguardCrypto::GeneratePrivateKey();
    CWireguardCrypto::Key publicKey = CWireguardCrypto::GetPublicKey(privateKey);
    p.publicKey = CWireguardCrypto::KeyToBase64(publicKey);
    p.verified = p.live = true;
    p.id = id;
    return p;
}

// tcpdump's lines without timestamps, addresses and ports as numbers.
std::vector<std::string> Tcpdump(const std::string& file) {
    return capture_test::Tcpdump(file, "-nn -t");
}

class Capture : public NatInNamespace {
protected:
    void SetUp() override {
        NatInNamespace::SetUp();
        ASSERT_EQ(access(capture_test::kTcpdump, X_OK), 0)
            << "tcpdump is missing: run scripts/setup.sh";
        ASSERT_FALSE(mFolder.Path().empty());
    }
    std::string File() const { return mFolder.File(0); }
    size_t FileCount() const { return mFolder.FileCount(); }

    capture_test::CaptureFolder mFolder;
};

// The server (peer id 2) with client 3 as its peer: a packet each way between device and peer,
// a datagram through the UDP NAT and its answer, and the DNS client's answer.
TEST_F(Capture, PacketsInAndOutAndResolverAnswersAreWrittenInOrder) {
    Bytes dnsAnswer;
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        ScriptedRelay relay;
        UdpSocket echo(kDestination, 23456), dns("127.0.0.1", 53), target("127.0.0.1", 7777);
        ASSERT_TRUE(echo.Bound() && dns.Bound() && target.Bound());
        Access::RegenerateKeys(*engine);
        Access::SetRelayLink(*engine, relay.Address(), 1, 2, true);
        ASSERT_TRUE(Access::ReInit(*engine));
        ASSERT_TRUE(Access::SetPeers(*engine, {{3, Client(3)}}, true));
        Access::SetDnsServer(*engine, "127.0.0.1");
        Bytes packet;

        // Off: the packet is delivered and nothing is written.
        ASSERT_TRUE(Access::Route(*engine, 3,
                                  UdpPacket("172.30.0.3", 40000, "172.30.0.2", 9, Bytes(8, 0))));
        ASSERT_TRUE(vpn.TakeWritten(packet));
        EXPECT_EQ(FileCount(), 0u);

        std::string error;
        ASSERT_TRUE((*engine).startCapture(mFolder.Path(), error)) << error;
        // Device to peer and peer to device: each is captured coming in and going out.
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.2", 40001, "172.30.0.3", 9, Bytes(16, 1))));
        ASSERT_TRUE(Access::Route(*engine, 3,
                                  UdpPacket("172.30.0.3", 40002, "172.30.0.2", 9, Bytes(24, 2))));
        ASSERT_TRUE(vpn.TakeWritten(packet));
        // Through the UDP NAT: the datagram comes in whole, the answer goes out wrapped anew.
        ASSERT_TRUE(Access::Route(
            *engine, 0, UdpPacket("172.30.0.2", 40003, kDestination, 23456, Text("ping"))));
        Bytes datagram;
        sockaddr_in from{};
        ASSERT_TRUE(echo.Receive(datagram, from));
        echo.SendTo(Text("pong!"), from);
        ASSERT_TRUE(vpn.TakeWritten(packet));
        // The resolver's answer: the flow that waited on it goes on once it is read.
        auto record = Access::DnsForName(*engine, "capture.test", true);
        ASSERT_TRUE(record);
        ASSERT_TRUE(Access::UdpFromDevice(*engine, Access::V4("172.30.0.2", 40004),
                                          FakeAddress(*record, 7777), Text("wait")));
        Bytes query;
        sockaddr_in resolver{};
        ASSERT_TRUE(dns.Receive(query, resolver));
        dnsAnswer = DnsResponse(ReadQuestion(query).id, "capture.test", 1, "127.0.0.1");
        dns.SendTo(dnsAnswer, resolver);
        ASSERT_TRUE(target.Receive(datagram, from));

        // Off again: nothing more is written.
        (*engine).stopCapture();
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.2", 40005, "172.30.0.3", 9, Bytes(32, 3))));
    });

    ASSERT_GE(dnsAnswer.size(), 2u);
    const std::string answerId = std::to_string(dnsAnswer[0] << 8 | dnsAnswer[1]);
    EXPECT_EQ(Tcpdump(File()),
              (std::vector<std::string>{
                  "IP 172.30.0.2.40001 > 172.30.0.3.9: UDP, length 16",
                  "IP 172.30.0.2.40001 > 172.30.0.3.9: UDP, length 16",
                  "IP 172.30.0.3.40002 > 172.30.0.2.9: UDP, length 24",
                  "IP 172.30.0.3.40002 > 172.30.0.2.9: UDP, length 24",
                  "IP 172.30.0.2.40003 > 198.51.100.1.23456: UDP, length 4",
                  "IP 198.51.100.1.23456 > 172.30.0.2.40003: UDP, length 5",
                  "IP 0.0.0.0.53 > 0.0.0.0.53: " + answerId + " 1/0/0 A 127.0.0.1 (" +
                      std::to_string(dnsAnswer.size()) + ")",
              }));
    EXPECT_NE(
        capture_test::TcpdumpBanner(File()).find("link-type RAW (Raw IP), snapshot length 2048"),
        std::string::npos);
    struct stat status {};
    ASSERT_EQ(stat(File().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(FileCount(), 1u);
}

// A file refused at a rotation ends the capture with the line that a refused start gives, once:
// here the folder was opened to others while the node ran, and another user has put a link of
// theirs among the files. Nothing reaches the link's target, and nothing more is written.
TEST_F(Capture, ARefusedFileAtARotationIsReportedOnce) {
    capture_test::CaptureFolder elsewhere;
    ASSERT_FALSE(elsewhere.Path().empty());
    const std::string target = elsewhere.Path() + "/authorized_keys";
    std::ofstream(target) << "root-only contents\n";
    // A current file already at the size limit: the first record takes it past and rotates.
    std::ofstream(File()).close();
    ASSERT_EQ(chmod(File().c_str(), 0600), 0);
    std::filesystem::resize_file(File(), Pcap::kDefaultMaxFileSize);
    const std::string line =
        "capture file cannot be opened: " + File() + " error=writable by group or others";
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        ScriptedRelay relay;
        Access::RegenerateKeys(*engine);
        Access::SetRelayLink(*engine, relay.Address(), 1, 2, true);
        ASSERT_TRUE(Access::ReInit(*engine));
        ASSERT_TRUE(Access::SetPeers(*engine, {{3, Client(3)}}, true));
        std::string error;
        ASSERT_TRUE((*engine).startCapture(mFolder.Path(), error)) << error;

        ASSERT_EQ(chmod(mFolder.Path().c_str(), 0777), 0);
        const std::string plant = "setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s " +
                                  target + " " + mFolder.File(1);
        ASSERT_EQ(std::system(plant.c_str()), 0);
        Bytes packet;
        for (uint16_t port : {40010, 40011}) {
            ASSERT_TRUE(Access::Route(
                *engine, 3, UdpPacket("172.30.0.3", port, "172.30.0.2", 9, Bytes(24, 2))));
            ASSERT_TRUE(vpn.TakeWritten(packet));
        }
        EXPECT_TRUE(engine.Log().WaitFor(line));
        EXPECT_EQ(engine.Log().Count("capture file cannot be opened"), 1u) << engine.Log().All();
        EXPECT_EQ(engine.Log().Lines(line).size(), 1u);
    });
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root-only contents\n");
    EXPECT_FALSE(std::filesystem::exists(File()));
    EXPECT_EQ(std::filesystem::file_size(mFolder.File(1)),
              Pcap::kDefaultMaxFileSize + Pcap::kRecordHeaderLength + 28 + 24);
}

TEST(CaptureSwitch, AFolderThatIsNotThereIsRefusedWithTheReason) {
    EngineHarness engine;
    std::string error;
    EXPECT_FALSE((*engine).startCapture("/nonexistent/brenx-capture", error));
    EXPECT_EQ(error,
              "capture file cannot be opened: /nonexistent/brenx-capture/VPN.0.pcap "
              "error=No such file or directory");
}

}  // namespace
