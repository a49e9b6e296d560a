#include "PcapWriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/CaptureTestSupport.h"

// Capture files are read back with tcpdump and with Python's struct module, never with code of
// our own, so a mistake in the writer cannot hide behind the same mistake in a reader.
namespace {

namespace fs = std::filesystem;
using Clock = CPcapWriter::Clock;
using Bytes = std::vector<uint8_t>;

using capture_test::kTcpdump;
using capture_test::Lines;
using capture_test::Run;
using capture_test::TcpdumpBanner;
const char* kPython = "/usr/bin/python3";

// Prints the global header's fields and then one line per record: seconds, microseconds,
// captured length, original length; every field read in the machine's byte order.
const char* kReadHeaders = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
print('%08x %d %d %d %d %d %d' % struct.unpack_from('=IHHiIII', data, 0))
at = 24
while at < len(data):
    sec, usec, cap, orig = struct.unpack_from('=IIII', data, at)
    print(sec, usec, cap, orig)
    at += 16 + cap
)";

// tcpdump's lines, timestamps as the seconds since the epoch that the tests set.
std::vector<std::string> Tcpdump(const std::string& file) {
    return capture_test::Tcpdump(file, "-n -tt");
}

std::vector<std::string> Headers(const std::string& file) {
    return Lines(Run(std::string(kPython) + " -c \"" + kReadHeaders + "\" " + file));
}

void Put16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 UDP packet of the given total length, written byte by byte from RFC 791 and 768.
Bytes Udp4(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
           std::size_t total) {
    Bytes b(total, 'x');
    std::fill(b.begin(), b.begin() + 28, 0);
    b[0] = 0x45;
    Put16(b, 2, static_cast<uint16_t>(total));
    b[8] = 64;
    b[9] = 17;
    inet_pton(AF_INET, from, &b[12]);
    inet_pton(AF_INET, to, &b[16]);
    Put16(b, 20, fromPort);
    Put16(b, 22, toPort);
    Put16(b, 24, static_cast<uint16_t>(total - 20));
    return b;
}

// An IPv6 UDP packet (RFC 8200) with the given payload length behind the UDP header.
Bytes Udp6(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
           std::size_t payload) {
    Bytes b(48 + payload, 'y');
    std::fill(b.begin(), b.begin() + 48, 0);
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(8 + payload));
    b[6] = 17;
    b[7] = 64;
    inet_pton(AF_INET6, from, &b[8]);
    inet_pton(AF_INET6, to, &b[24]);
    Put16(b, 40, fromPort);
    Put16(b, 42, toPort);
    Put16(b, 44, static_cast<uint16_t>(8 + payload));
    return b;
}

Clock::time_point At(long long seconds, long long micros) {
    return Clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

class PcapWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kTcpdump, X_OK), 0) << "tcpdump is missing: run scripts/setup.sh";
        ASSERT_FALSE(dir.empty());
    }
    std::string File(int n) const { return folder.File(n); }
    std::size_t FileCount() const { return folder.FileCount(); }

    capture_test::CaptureFolder folder;
    std::string dir = folder.Path();
};

TEST_F(PcapWriterTest, AnalyserReadsThePacketsBack) {
    Bytes first = Udp4("10.0.0.1", 1000, "10.0.0.2", 2000, 40);
    Bytes second = Udp6("fd00::1", 3000, "fd00::2", 4000, 12);
    {
        CPcapWriter writer;
        ASSERT_TRUE(writer.Open(dir));
        writer.Write(first.data(), first.size(), At(1700000000, 123456));
        writer.Write(second.data(), second.size(), At(1700000001, 7));
    }
    EXPECT_EQ(Tcpdump(File(0)), (std::vector<std::string>{
                                    "1700000000.123456 IP 10.0.0.1.1000 > 10.0.0.2.2000: UDP, "
                                    "length 12",
                                    "1700000001.000007 IP6 fd00::1.3000 > fd00::2.4000: UDP, "
                                    "length 12",
                                }));
    EXPECT_NE(TcpdumpBanner(File(0)).find("link-type RAW (Raw IP), snapshot length 2048"),
              std::string::npos);
    EXPECT_EQ(Headers(File(0)), (std::vector<std::string>{
                                    "a1b2c3d4 2 4 0 0 2048 101",
                                    "1700000000 123456 40 40",
                                    "1700000001 7 60 60",
                                }));
}

TEST_F(PcapWriterTest, LongPacketIsCutAtTheSnapLength) {
    Bytes packet = Udp4("10.0.0.1", 1000, "10.0.0.2", 2000, 3000);
    CPcapWriter writer;
    ASSERT_TRUE(writer.Open(dir));
    writer.Write(packet.data(), packet.size(), At(1700000000, 0));

    EXPECT_EQ(Headers(File(0)), (std::vector<std::string>{
                                    "a1b2c3d4 2 4 0 0 2048 101",
                                    "1700000000 0 2048 3000",
                                }));
    EXPECT_EQ(fs::file_size(File(0)), 24u + 16u + 2048u);
    auto lines = Tcpdump(File(0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("1700000000.000000 IP 10.0.0.1.1000 > 10.0.0.2.2000: UDP", 0), 0u)
        << lines[0];
}

TEST_F(PcapWriterTest, SmallerSnapLengthGoesIntoTheHeaderToo) {
    Bytes packet = Udp4("10.0.0.1", 1000, "10.0.0.2", 2000, 100);
    CPcapWriter writer(64);
    ASSERT_TRUE(writer.Open(dir));
    writer.Write(packet.data(), packet.size(), At(5, 0));
    EXPECT_EQ(Headers(File(0)), (std::vector<std::string>{
                                    "a1b2c3d4 2 4 0 0 64 101",
                                    "5 0 64 100",
                                }));
}

// 24 header bytes + one record of 16 + 40 bytes = 80: a file of exactly the limit stays.
TEST_F(PcapWriterTest, RotatesOnlyOncePastTheLimit) {
    Bytes a = Udp4("10.0.0.1", 1, "10.0.0.2", 9, 40);
    Bytes b = Udp4("10.0.0.1", 2, "10.0.0.2", 9, 40);
    CPcapWriter writer(Pcap::kDefaultSnapLength, 80);
    ASSERT_TRUE(writer.Open(dir));

    writer.Write(a.data(), a.size(), At(1, 0));
    EXPECT_EQ(fs::file_size(File(0)), 80u);
    EXPECT_FALSE(fs::exists(File(1)));

    writer.Write(b.data(), b.size(), At(2, 0));
    EXPECT_TRUE(writer.IsOpen());
    EXPECT_EQ(Tcpdump(File(1)), (std::vector<std::string>{
                                    "1.000000 IP 10.0.0.1.1 > 10.0.0.2.9: UDP, length 12",
                                    "2.000000 IP 10.0.0.1.2 > 10.0.0.2.9: UDP, length 12",
                                }));
    // The fresh file holds the global header and nothing else.
    EXPECT_EQ(Headers(File(0)), (std::vector<std::string>{"a1b2c3d4 2 4 0 0 2048 101"}));
    EXPECT_TRUE(Tcpdump(File(0)).empty());
}

// With a limit below one record every record rotates, so file n holds the n-th newest packet.
TEST_F(PcapWriterTest, RotationKeepsTheNineNewestFilesBehindTheCurrentOne) {
    CPcapWriter writer(Pcap::kDefaultSnapLength, 24);
    ASSERT_TRUE(writer.Open(dir));
    for (uint16_t port = 1; port <= 12; ++port) {
        Bytes packet = Udp4("10.0.0.1", port, "10.0.0.2", 9, 40);
        writer.Write(packet.data(), packet.size(), At(port, 0));
    }
    EXPECT_EQ(FileCount(), 10u);
    EXPECT_TRUE(Tcpdump(File(0)).empty());
    for (int n = 1; n <= 9; ++n) {
        int port = 13 - n;
        std::string line = std::to_string(port) + ".000000 IP 10.0.0.1." + std::to_string(port) +
                           " > 10.0.0.2.9: UDP, length 12";
        EXPECT_EQ(Tcpdump(File(n)), std::vector<std::string>{line}) << "VPN." << n;
    }
}

// The files hold the network's clear traffic: whatever the umask allows, only the owner reads.
TEST_F(PcapWriterTest, FilesAreTheOwnersAloneAlsoAfterRotation) {
    Bytes packet = Udp4("10.0.0.1", 1, "10.0.0.2", 9, 40);
    const mode_t before = umask(0);
    {
        CPcapWriter writer(Pcap::kDefaultSnapLength, 24);
        ASSERT_TRUE(writer.Open(dir));
        writer.Write(packet.data(), packet.size(), At(1, 0));
    }
    umask(before);
    for (int n : {0, 1}) {
        struct stat status {};
        ASSERT_EQ(stat(File(n).c_str(), &status), 0) << "VPN." << n;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "VPN." << n;
    }
}

TEST_F(PcapWriterTest, ReopeningAppendsWithoutASecondHeader) {
    Bytes a = Udp4("10.0.0.1", 1, "10.0.0.2", 9, 40);
    Bytes b = Udp4("10.0.0.1", 2, "10.0.0.2", 9, 40);
    CPcapWriter writer;
    ASSERT_TRUE(writer.Open(dir));
    writer.Write(a.data(), a.size(), At(1, 0));
    writer.Close();
    ASSERT_TRUE(writer.Open(dir));
    writer.Write(b.data(), b.size(), At(2, 0));
    writer.Close();
    EXPECT_EQ(Tcpdump(File(0)), (std::vector<std::string>{
                                    "1.000000 IP 10.0.0.1.1 > 10.0.0.2.9: UDP, length 12",
                                    "2.000000 IP 10.0.0.1.2 > 10.0.0.2.9: UDP, length 12",
                                }));
}

TEST_F(PcapWriterTest, NothingIsWrittenWithoutAnOpenFile) {
    Bytes packet = Udp4("10.0.0.1", 1, "10.0.0.2", 9, 40);
    const uint8_t message[12] = {0x12, 0x34, 0x81, 0x80};
    CPcapWriter writer(Pcap::kDefaultSnapLength, 0);
    EXPECT_FALSE(writer.Open(dir + "/missing"));
    EXPECT_FALSE(writer.IsOpen());
    writer.Write(packet.data(), packet.size());
    writer.WriteDnsAnswer(message, sizeof message);
    writer.Rotate();
    EXPECT_FALSE(writer.WriteHeader());
    EXPECT_FALSE(writer.WriteToFile(packet.data(), packet.size()));
    EXPECT_EQ(FileCount(), 0u);
}

TEST_F(PcapWriterTest, CapturingStopsWhenTheNextFileCannotBeOpened) {
    Bytes packet = Udp4("10.0.0.1", 1, "10.0.0.2", 9, 40);
    CPcapWriter writer(Pcap::kDefaultSnapLength, 24);
    ASSERT_TRUE(writer.Open(dir));
    fs::remove_all(dir);
    writer.Write(packet.data(), packet.size());
    EXPECT_FALSE(writer.IsOpen());
    writer.Write(packet.data(), packet.size());
    EXPECT_FALSE(fs::exists(dir));
}

// A resolver answer travels without an IP header; it is stored as 0.0.0.0.53 > 0.0.0.0.53.
TEST_F(PcapWriterTest, DnsAnswerIsStoredAsAUdpPacketOnPort53) {
    // Id 0x1234, a response to "example.com" A with one answer 93.184.216.34 (RFC 1035).
    const uint8_t message[] = {
        0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 'e',  'x',
        'a',  'm',  'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01, 0xc0,
        0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04, 93,   184,  216,  34,
    };
    CPcapWriter writer;
    ASSERT_TRUE(writer.Open(dir));
    writer.WriteDnsAnswer(message, sizeof message, At(10, 5));
    auto lines = Tcpdump(File(0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "10.000005 IP 0.0.0.0.53 > 0.0.0.0.53: 4660 1/0/0 A 93.184.216.34 (45)");
    EXPECT_EQ(Headers(File(0))[1], "10 5 73 73");
}

TEST_F(PcapWriterTest, DnsAnswerTooLongForItsPacketIsSkipped) {
    std::vector<uint8_t> message(Pcap::kDnsAnswerPacketCapacity, 0);
    CPcapWriter writer;
    ASSERT_TRUE(writer.Open(dir));
    writer.WriteDnsAnswer(message.data(), message.size());
    EXPECT_EQ(fs::file_size(File(0)), 24u);
}

}  // namespace
