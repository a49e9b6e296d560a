// Cost of a log line on the logging thread: a line no output takes, a queued line, and four
// threads queueing against one printer that drains the queue in batches. Prints figures only.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CLogTransfer.h"
#include "NetTools.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
void Measure(const char* name, int rounds, F&& body) {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) body(i);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("%-44s %8.1f ns/line\n", name, seconds * 1e9 / rounds);
}

// A typical traffic line: text, a session id and an address.
void TrafficLine(CLogTransfer& transfer, int i, const TaskProcessor::sockaddr_union& peer) {
    CLogEvent line(transfer, i);
    line.Debug("UDP session ", static_cast<long>(i), " to ", peer);
}

void ProducersAgainstPrinter(int producers, int perProducer,
                             const TaskProcessor::sockaddr_union& peer) {
    CLogTransfer transfer;
    transfer.SetScreenLevel(4);
    long printed = 0;
    std::thread printer([&] {
        // After Stop an empty batch means everything was taken.
        for (;;) {
            auto batch = transfer.GetLogMessages(true);
            if (batch.empty()) return;
            printed += static_cast<long>(batch.size());
        }
    });
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i) TrafficLine(transfer, i, peer);
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    transfer.Stop();
    printer.join();
    long total = static_cast<long>(producers) * perProducer;
    printf("%-44s %8.2f M lines/s (printed %ld, lost %llu)\n", "4 producers, 1 printer",
           total / seconds / 1e6, printed,
           static_cast<unsigned long long>(transfer.GetLossCount()));
}

}  // namespace

int main() {
    TaskProcessor::sockaddr_union peer{};
    peer.sin.sin_family = AF_INET;
    peer.sin.sin_port = htons(51820);
    CNetTools::StrToIpv4("172.30.0.7", peer.sin.sin_addr);

    CLogTransfer quiet;  // screen level 2, file level 0: debug lines go nowhere
    Measure("debug line, no output takes it", 2'000'000,
            [&](int i) { TrafficLine(quiet, i, peer); });

    CLogTransfer loud;
    loud.SetScreenLevel(4);
    Measure("debug line queued (drained every 4,000)", 1'000'000, [&](int i) {
        TrafficLine(loud, i, peer);
        if (i % 4000 == 3999) loud.GetLogMessages(false);
    });

    ProducersAgainstPrinter(4, 250'000, peer);
    return 0;
}
