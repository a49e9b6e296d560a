// Packets through the TUN device: what the namespace's sockets send into it comes out of Read,
// what Write puts in reaches them, and Read ends when told to quit. The kernel also sends IPv6
// router solicitations and MLD reports into an up device; the tests look past them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinuxVpn.h"
#include "TunTest.h"

namespace tun_test {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// Only keeps a broken device from hanging the test; nothing is asserted about how long it took.
constexpr auto kPatience = 30s;
constexpr const char* kRoutedAway = "10.77.0.0/16";
constexpr const char* kFarAddress = "10.77.0.9";

struct UdpDatagram {
    in_addr source{};
    uint16_t sourcePort = 0;
    in_addr destination{};
    uint16_t destinationPort = 0;
    Packet payload;
};

uint16_t Load16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
void Store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint16_t HeaderChecksum(const uint8_t* header, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2) sum += Load16(header + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet whose lengths agree with its size; anything else is not ours.
std::optional<UdpDatagram> ParseUdp(const Packet& packet) {
    if (packet.size() < 28 || packet[0] >> 4 != 4 || packet[9] != IPPROTO_UDP) return {};
    const size_t headerLength = (packet[0] & 0x0f) * 4u;
    if (Load16(&packet[2]) != packet.size() || headerLength + 8 > packet.size()) return {};
    const uint8_t* udp = &packet[headerLength];
    if (Load16(udp + 4) != packet.size() - headerLength) return {};
    UdpDatagram datagram;
    memcpy(&datagram.source, &packet[12], 4);
    memcpy(&datagram.destination, &packet[16], 4);
    datagram.sourcePort = Load16(udp);
    datagram.destinationPort = Load16(udp + 2);
    datagram.payload.assign(udp + 8, packet.data() + packet.size());
    return datagram;
}

// IPv4 header without options, UDP without checksum (allowed over IPv4).
Packet ComposeUdp(const UdpDatagram& datagram) {
    Packet packet(28 + datagram.payload.size());
    packet[0] = 0x45;
    Store16(&packet[2], static_cast<uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    memcpy(&packet[12], &datagram.source, 4);
    memcpy(&packet[16], &datagram.destination, 4);
    Store16(&packet[10], HeaderChecksum(packet.data(), 20));
    Store16(&packet[20], datagram.sourcePort);
    Store16(&packet[22], datagram.destinationPort);
    Store16(&packet[24], static_cast<uint16_t>(8 + datagram.payload.size()));
    std::copy(datagram.payload.begin(), datagram.payload.end(), packet.begin() + 28);
    return packet;
}

Packet Payload(const std::string& text) { return Packet(text.begin(), text.end()); }

// Everything Read hands over, for the test thread to wait on.
class Collector {
public:
    void Add(const unsigned char* data, unsigned long length) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPackets.emplace_back(data, data + length);
        mChanged.notify_all();
    }
    // The first UDP datagram to port, waiting for it at most kPatience.
    std::optional<UdpDatagram> WaitForUdp(uint16_t port) {
        std::unique_lock<std::mutex> lock(mMutex);
        std::optional<UdpDatagram> found;
        mChanged.wait_for(lock, kPatience, [&] {
            for (const Packet& packet : mPackets) {
                found = ParseUdp(packet);
                if (found && found->destinationPort == port) return true;
            }
            found.reset();
            return false;
        });
        return found;
    }
    size_t Ipv4Count() {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const Packet& packet : mPackets) count += !packet.empty() && packet[0] >> 4 == 4;
        return count;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Packet> mPackets;
};

// Read on a thread of its own, as the engine's reader runs it.
class Reader {
public:
    explicit Reader(CLinuxVpn& vpn)
        : mVpn(vpn), mResult(std::async(std::launch::async, [this] {
              return mVpn.Read([this](unsigned char* data, unsigned long length) {
                  collector.Add(data, length);
              });
          })) {}
    ~Reader() {
        mVpn.SetHaveQuit();
        if (mResult.valid()) mResult.wait();
    }
    // Quits and waits for Read's result; none if Read did not return.
    std::optional<CVpnWrapper::SResult> Quit() {
        mVpn.SetHaveQuit();
        if (mResult.wait_for(kPatience) != std::future_status::ready) return {};
        return mResult.get();
    }

    Collector collector;

private:
    CLinuxVpn& mVpn;
    std::future<CVpnWrapper::SResult> mResult;
};

int UdpSocket(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = Ipv4(address);
        local.sin_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0)
            << strerror(errno);
    }
    return fd;
}

void SendUdp(const Packet& payload, const char* address, uint16_t port) {
    const int fd = UdpSocket(nullptr, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = Ipv4(address);
    target.sin_port = htons(port);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof(target)),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
    close(fd);
}

class TunPacketsTest : public TunTest {
protected:
    void StartClient(CLinuxVpn& vpn) {
        ASSERT_FALSE(StartDevice(vpn, false, RoutesOf({kRoutedAway})).Failed());
    }
};

TEST_F(TunPacketsTest, DatagramSentIntoTheDeviceComesOutOfRead) {
    InNamespace([&] {
        CLinuxVpn vpn(log_);
        StartClient(vpn);
        Reader reader(vpn);
        // Every byte value, so nothing on the way may touch the payload.
        Packet payload(1200);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        SendUdp(payload, kFarAddress, 5555);

        const std::optional<UdpDatagram> read = reader.collector.WaitForUdp(5555);
        ASSERT_TRUE(read) << "no datagram came out of the device";
        EXPECT_EQ(read->payload, payload);
        EXPECT_EQ(read->destination.s_addr, Ipv4(kFarAddress).s_addr);
        EXPECT_EQ(read->source.s_addr, Ipv4(kOwnAddress).s_addr);

        const std::optional<CVpnWrapper::SResult> ended = reader.Quit();
        ASSERT_TRUE(ended) << "Read did not return after the quit";
        EXPECT_EQ(ended->failed, 0);
    });
}

TEST_F(TunPacketsTest, WrittenDatagramReachesASocketOfTheHost) {
    InNamespace([&] {
        CLinuxVpn vpn(log_);
        StartClient(vpn);
        const int listener = UdpSocket(kOwnAddress, 5556);
        UdpDatagram datagram;
        datagram.source = Ipv4(kFarAddress);
        datagram.sourcePort = 6000;
        datagram.destination = Ipv4(kOwnAddress);
        datagram.destinationPort = 5556;
        datagram.payload = Payload("from the tunnel");
        const Packet packet = ComposeUdp(datagram);

        const CVpnWrapper::SResult written = vpn.Write(packet.data(), packet.size());
        EXPECT_FALSE(written.Failed()) << written.message;

        pollfd wait{listener, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, static_cast<int>(kPatience / 1ms)), 1) << "nothing arrived";
        char received[64] = {};
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t length = recvfrom(listener, received, sizeof(received), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
        EXPECT_EQ(std::string(received, length > 0 ? length : 0), "from the tunnel");
        EXPECT_EQ(sender.sin_addr.s_addr, datagram.source.s_addr);
        EXPECT_EQ(ntohs(sender.sin_port), 6000);
        close(listener);
    });
}

// Read returns when told to quit, whether it was waiting for packets or had not begun; a packet
// still waiting then is not handed over.
TEST_F(TunPacketsTest, ReadReturnsWhenToldToQuit) {
    struct QuitCase {
        const char* name;
        bool quitBeforeRead;
    };
    for (const QuitCase c : {QuitCase{"reader waiting", false}, QuitCase{"quit first", true}}) {
        SCOPED_TRACE(c.name);
        InNamespace([&] {
            CLinuxVpn vpn(log_);
            StartClient(vpn);
            if (c.quitBeforeRead) {
                SendUdp(Payload("left behind"), kFarAddress, 5557);
                vpn.SetHaveQuit();
            }
            Reader reader(vpn);
            if (!c.quitBeforeRead) {
                // One packet through first, so the reader is known to be running.
                SendUdp(Payload("first"), kFarAddress, 5557);
                ASSERT_TRUE(reader.collector.WaitForUdp(5557));
            }
            const std::optional<CVpnWrapper::SResult> ended = reader.Quit();
            ASSERT_TRUE(ended) << "Read did not return after the quit";
            EXPECT_EQ(ended->failed, 0);
            EXPECT_EQ(ended->message, "");
            if (c.quitBeforeRead) {
                EXPECT_EQ(reader.collector.Ipv4Count(), 0u);
            }
        });
    }
}

// Packets already waiting in the device come out of ReadBatch in the order they were sent, in
// batches that never exceed the bound, also across the boundary between two batches.
TEST_F(TunPacketsTest, WaitingPacketsComeOutOfReadBatchInOrderAndBounded) {
    constexpr int kDatagrams = 150;  // more than two whole batches
    constexpr uint16_t kPort = 5560;
    InNamespace([&] {
        CLinuxVpn vpn(log_);
        StartClient(vpn);
        for (int i = 0; i < kDatagrams; ++i) {
            SendUdp(Payload("datagram " + std::to_string(i)), kFarAddress, kPort);
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<unsigned long> batchSizes;
        std::vector<std::string> payloads;
        auto reader = std::async(std::launch::async, [&] {
            return vpn.ReadBatch([&](CVpnWrapper::SPacket* packets, unsigned long count) {
                std::lock_guard<std::mutex> lock(mutex);
                batchSizes.push_back(count);
                for (unsigned long i = 0; i < count; ++i) {
                    std::optional<UdpDatagram> datagram =
                        ParseUdp(Packet(packets[i].data, packets[i].data + packets[i].length));
                    if (!datagram || datagram->destinationPort != kPort) continue;
                    payloads.emplace_back(datagram->payload.begin(), datagram->payload.end());
                }
                changed.notify_all();
            });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, kPatience, [&] { return payloads.size() >= kDatagrams; });
        }
        vpn.SetHaveQuit();
        ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
        EXPECT_FALSE(reader.get().Failed());

        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(payloads.size(), static_cast<size_t>(kDatagrams));
        for (int i = 0; i < kDatagrams; ++i)
            EXPECT_EQ(payloads[i], "datagram " + std::to_string(i));
        // All of them waited before the first read: the first batch is a whole one.
        ASSERT_FALSE(batchSizes.empty());
        EXPECT_EQ(batchSizes.front(), CLinuxVpn::kMaxBatch);
        for (unsigned long size : batchSizes) EXPECT_LE(size, CLinuxVpn::kMaxBatch);
    });
}

TEST(LinuxVpnClosed, ReadAndWriteReportTheClosedDevice) {
    CLinuxVpn vpn(nullptr);
    const unsigned char packet[20] = {0x45};
    EXPECT_EQ(vpn.Write(packet, sizeof(packet)).message, "Cannot write data to VPN : 9");
    const CVpnWrapper::SResult read = vpn.Read([](unsigned char*, unsigned long) {});
    EXPECT_TRUE(read.Failed());
    EXPECT_EQ(read.message, "Cannot read data from VPN : 9");
}

}  // namespace
}  // namespace tun_test
