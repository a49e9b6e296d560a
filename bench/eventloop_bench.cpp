// Event loop and queued socket: posted work, synchronous round trips and datagram intake.
// Prints figures only; loopback traffic only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TaskProcessorAuto.h"
#include "TaskProcessorSocketAuto.h"

namespace {

using Clock = std::chrono::steady_clock;
using Processor = SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void WaitUntil(const std::atomic<long>& value, long target) {
    while (value.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BenchPostedWork(Processor& processor) {
    constexpr long kCount = 200000;
    std::atomic<long> done{0};
    auto start = Clock::now();
    for (long i = 0; i < kCount; ++i) processor->RunAsyncTask([&done] { ++done; });
    WaitUntil(done, kCount);
    double seconds = Seconds(start);
    printf("posted work:        %9.0f per s  (%ld in %.3f s)\n", kCount / seconds, kCount, seconds);
}

void BenchSyncWork(Processor& processor) {
    constexpr long kCount = 50000;
    long counter = 0;
    auto start = Clock::now();
    for (long i = 0; i < kCount; ++i) {
        TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor),
                                                               [&counter] { ++counter; });
    }
    double seconds = Seconds(start);
    printf("sync round trips:   %9.0f per s  (%.2f us each)\n", kCount / seconds,
           seconds * 1e6 / kCount);
}

void BenchDatagramIntake(Processor& processor) {
    constexpr long kCount = 200000;
    constexpr size_t kSize = 1400;
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    TaskProcessor::sockaddr_union address{};
    address.sin.sin_family = AF_INET;
    address.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, &address.sa, sizeof(address.sin));
    socklen_t length = sizeof(address);
    getsockname(fd, &address.sa, &length);
    auto socket = CSocket::Create(processor, fd);
    socket->SetNonBlock();

    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::function<void(const CSocketEvent&)> onDatagram = [&](const CSocketEvent& event) {
        if (!event.isError) ++received;
        if (!stop) socket->ReceiveFrom(2048, onDatagram);
    };
    TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(
        Processor(processor), [&] { socket->ReceiveFrom(2048, onDatagram); });

    int sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    unsigned char payload[kSize] = {};
    auto start = Clock::now();
    long sent = 0;
    for (; sent < kCount; ++sent) {
        // Keep the receive queue from overflowing, so that the figure is the loop's pace.
        while (sent - received.load() > 2000) std::this_thread::yield();
        sendto(sender, payload, kSize, 0, &address.sa, sizeof(address.sin));
    }
    WaitUntil(received, kCount * 99 / 100);
    double seconds = Seconds(start);
    printf("datagram intake:    %9.0f per s  (%.0f MB/s of %zu-byte datagrams)\n",
           received / seconds, received * double(kSize) / seconds / 1e6, kSize);
    stop = true;
    TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor),
                                                           [&] { socket->Close(); });
    close(sender);
}

}  // namespace

int main() {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    processor->Init(processor, 1, 1, false);
    BenchPostedWork(processor);
    BenchSyncWork(processor);
    BenchDatagramIntake(processor);
    processor->Cleanup();
    return 0;
}
