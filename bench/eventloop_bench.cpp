// Event loop and queued socket: hand-overs of posted and synchronous work, datagram intake and
// batch sends.
// Hand-over rates are printed as ratios to plain two-thread references measured in the same run
// (a mutex and condition variable queue, and a ping-pong on them), so that the figures say what
// the loop adds rather than what this machine does. Loopback traffic only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TaskManagment/TaskProcessorAuto.h"
#include "TaskManagment/TaskProcessorSocketAuto.h"

namespace {

using Clock = std::chrono::steady_clock;
using Processor = SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;

constexpr long kPosts = 200000;
constexpr long kRoundTrips = 50000;
constexpr auto kGiveUpAfter = std::chrono::seconds(60);

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// False when the target was not reached in time: the figure is then printed as incomplete.
bool WaitUntil(const std::function<bool()>& reached) {
    auto deadline = Clock::now() + kGiveUpAfter;
    while (!reached()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Reference for posted work: functions queued under a mutex to a consumer thread woken by a
// condition variable, run in order.
double ReferenceQueueRate() {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool finished = false;
    long done = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return !queue.empty() || finished; });
            if (queue.empty()) return;
            std::deque<std::function<void()>> batch;
            batch.swap(queue);
            lock.unlock();
            for (auto& fn : batch) fn();
            lock.lock();
        }
    });
    auto start = Clock::now();
    for (long i = 0; i < kPosts; ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        bool wasEmpty = queue.empty();
        queue.push_back([&done] { ++done; });
        if (wasEmpty) ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    ready.notify_one();
    consumer.join();
    return done / Seconds(start);
}

// Reference for synchronous work: a caller hands a function to another thread and waits on a
// mutex and condition variable until it has run.
double ReferencePingPongRate() {
    std::mutex mutex;
    std::condition_variable changed;
    long turn = 0;  // odd: the other thread's turn
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (long i = 0; i < kRoundTrips; ++i) {
            changed.wait(lock, [&] { return turn % 2 == 1; });
            ++turn;
            changed.notify_one();
        }
    });
    auto start = Clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (long i = 0; i < kRoundTrips; ++i) {
            ++turn;
            changed.notify_one();
            changed.wait(lock, [&] { return turn % 2 == 0; });
        }
    }
    double rate = kRoundTrips / Seconds(start);
    other.join();
    return rate;
}

void BenchPostedWork(Processor& processor, double reference) {
    std::atomic<long> done{0};
    long failed = 0;
    auto start = Clock::now();
    for (long i = 0; i < kPosts; ++i) {
        if (processor->RunAsyncTask([&done] { ++done; }).Failed()) ++failed;
    }
    bool complete = WaitUntil([&] { return done.load() + failed >= kPosts; });
    double seconds = Seconds(start);
    double rate = done / seconds;
    printf("posted work:        %9.0f per s  %.2f x reference (%ld run, %ld failed%s)\n", rate,
           rate / reference, done.load(), failed, complete ? "" : ", gave up waiting");
}

void BenchSyncWork(Processor& processor, double reference) {
    long counter = 0;
    long failed = 0;
    auto start = Clock::now();
    for (long i = 0; i < kRoundTrips; ++i) {
        if (TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor),
                                                                   [&counter] { ++counter; })
                .Failed()) {
            ++failed;
        }
    }
    double seconds = Seconds(start);
    double rate = kRoundTrips / seconds;
    printf("sync round trips:   %9.0f per s  %.2f x reference (%.2f us each, %ld failed)\n", rate,
           rate / reference, seconds * 1e6 / kRoundTrips, failed);
}

void BenchDatagramIntake(Processor& processor) {
    constexpr long kCount = 200000;
    constexpr size_t kSize = 1400;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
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

    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    unsigned char payload[kSize] = {};
    auto start = Clock::now();
    long sent = 0;
    auto deadline = start + kGiveUpAfter;
    for (; sent < kCount && Clock::now() < deadline; ++sent) {
        // Keep the receive queue from overflowing, so that the figure is the loop's pace.
        while (sent - received.load() > 2000 && Clock::now() < deadline) std::this_thread::yield();
        sendto(sender, payload, kSize, 0, &address.sa, sizeof(address.sin));
    }
    bool complete = WaitUntil([&] { return received.load() >= sent * 99 / 100; });
    double seconds = Seconds(start);
    printf("datagram intake:    %9.0f per s  (%.0f MB/s of %zu-byte datagrams%s)\n",
           received / seconds, received * double(kSize) / seconds / 1e6, kSize,
           complete ? "" : ", gave up waiting");
    stop = true;
    TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor),
                                                           [&] { socket->Close(); });
    close(sender);
}

// Batch sends on the loop against one sendto per datagram on a plain socket, same bytes and
// destination. The receiver never reads: loopback drops what does not fit, which costs the
// sender nothing, so both figures are the sending side's own.
void BenchBatchSend(Processor& processor) {
    constexpr size_t kCount = 200000;
    constexpr size_t kSize = 1400;
    int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    TaskProcessor::sockaddr_union to{};
    to.sin.sin_family = AF_INET;
    to.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, &to.sa, sizeof(to.sin));
    socklen_t length = sizeof(to);
    getsockname(sink, &to.sa, &length);
    static unsigned char payload[kSize] = {};

    int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    auto start = Clock::now();
    for (size_t i = 0; i < kCount; ++i) {
        sendto(plain, payload, kSize, 0, &to.sa, sizeof(to.sin));
    }
    double reference = kCount / Seconds(start);
    close(plain);

    auto socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    socket->SetNonBlock();
    std::vector<CSocket::CDatagram> batch(CSocket::kMessagesPerCall, {payload, kSize});
    std::atomic<size_t> reported{0};
    start = Clock::now();
    TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor), [&] {
        for (size_t sent = 0; sent < kCount; sent += batch.size()) {
            socket->SendManyTo(batch.data(), batch.size(), to, sizeof(to.sin),
                               [&](size_t, const CSocketEvent&) { ++reported; });
        }
    });
    bool complete = WaitUntil([&] { return reported.load() >= kCount; });
    double rate = double(reported.load()) / Seconds(start);
    printf("batch send:         %9.0f per s  %.2f x one sendto each (%zu-byte datagrams%s)\n", rate,
           rate / reference, kSize, complete ? "" : ", gave up waiting");
    TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(Processor(processor),
                                                           [&] { socket->Close(); });
    close(sink);
}

}  // namespace

int main() {
    double queueReference = ReferenceQueueRate();
    double pingPongReference = ReferencePingPongRate();
    printf("reference queue:    %9.0f per s  (mutex and condition variable, two threads)\n",
           queueReference);
    printf("reference pingpong: %9.0f per s  (mutex and condition variable, two threads)\n",
           pingPongReference);
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    processor->Init(processor, 1, 1, false);
    BenchPostedWork(processor, queueReference);
    BenchSyncWork(processor, pingPongReference);
    BenchDatagramIntake(processor);
    BenchBatchSend(processor);
    processor->Cleanup();
    return 0;
}
