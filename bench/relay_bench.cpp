// Test relay: how many WireGuard-sized datagrams per second it passes from one node to another,
// so that a throughput figure measured through it can be judged against its ceiling. Prints
// figures only; loopback traffic only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/relay/TestRelay.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr size_t kSize = 1424;  // a full-size transport message
constexpr long kCount = 1000000;

int Node(uint16_t relayPort, sockaddr_in& relay) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    timeval guard{2, 0};  // the end of the run: nothing more comes
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    relay = local;
    relay.sin_port = htons(relayPort);
    return fd;
}

// A beat and its answer make the relay learn the node.
bool Learn(int fd, const sockaddr_in& relay, uint8_t peerId) {
    unsigned char beat[100] = {0x41, 0x15, 0x69, 0x9F, 3, 0x1f, 0x2e, 0x3d,  0x4c,
                               0x5b, 0x6a, 0x79, 0x80, 0, 0,    0,    peerId};
    beat[24] = 1;
    sendto(fd, beat, sizeof beat, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    unsigned char answer[64];
    return recv(fd, answer, sizeof answer, 0) >= 29;
}

long Receive(int fd, Clock::time_point& last) {
    std::vector<unsigned char> buffers(kBatch * 2048);
    mmsghdr messages[kBatch] = {};
    iovec data[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        data[i] = {buffers.data() + i * 2048, 2048};
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    long received = 0;
    while (received < kCount) {
        int n = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) break;
        received += n;
        last = Clock::now();
    }
    return received;
}

void Send(int fd, const sockaddr_in& relay) {
    std::vector<unsigned char> message(kSize, 0x5a);
    message[0] = 4, message[1] = 0, message[2] = 0, message[3] = 2;  // to peer 2
    mmsghdr messages[kBatch] = {};
    iovec data = {message.data(), kSize};
    for (auto& m : messages) {
        m.msg_hdr.msg_iov = &data;
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&relay);
        m.msg_hdr.msg_namelen = sizeof relay;
    }
    for (long sent = 0; sent < kCount;) {
        int n = sendmmsg(fd, messages, kBatch, 0);
        if (n > 0) sent += n;
    }
}

}  // namespace

int main() {
    brenx_test::TestRelay relay;
    std::string error;
    if (!relay.Start({}, error)) {
        fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }
    sockaddr_in toRelay;
    int a = Node(relay.Port(), toRelay), b = Node(relay.Port(), toRelay);
    if (!Learn(a, toRelay, 1) || !Learn(b, toRelay, 2)) {
        fprintf(stderr, "relay did not answer\n");
        return 1;
    }
    Clock::time_point last;
    long received = 0;
    std::thread receiver([&] { received = Receive(b, last); });
    auto start = Clock::now();
    Send(a, toRelay);
    receiver.join();
    double seconds = std::chrono::duration<double>(last - start).count();
    printf(
        "relay forwarding:   %9.0f datagrams/s of %zu bytes  (%.2f Gbit/s; %ld of %ld arrived)\n",
        received / seconds, kSize, received * kSize * 8 / seconds / 1e9, received, kCount);
    brenx_test::TestRelay::Counters counters;
    if (relay.ReadCounters(counters))
        printf("relay counters:     received %lu, forwarded %lu, dropped %lu\n",
               (unsigned long)counters.received, (unsigned long)counters.forwarded,
               (unsigned long)counters.dropped);
    close(a);
    close(b);
    return 0;
}
