// What the network benchmark measures with outside tools and from /proc: iperf3 transfers, ping
// round trips, a process's CPU time, resident memory and open descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "fixtures/netns/NetNs.h"

namespace brenx_bench {

struct TcpTransfer {
    double bytes = 0;  // received by the far end
    double bitsPerSecond = 0;
};

struct UdpTransfer {
    double seconds = 0;
    long sent = 0;  // datagrams the sender sent
    long lost = 0;  // of those, not received by the far end
    double DatagramsPerSecond() const { return seconds > 0 ? (sent - lost) / seconds : 0; }
    double LossPercent() const { return sent > 0 ? 100.0 * lost / sent : 0; }
};

// iperf3 from inside ns to an iperf3 server at host. Empty with the reason in error.
std::optional<TcpTransfer> IperfTcp(const brenx_test::NetNs& ns, const std::string& host,
                                    int seconds, std::string* error);
std::optional<UdpTransfer> IperfUdp(const brenx_test::NetNs& ns, const std::string& host,
                                    int seconds, const std::string& rate, int length,
                                    std::string* error);

// Mean round trip of count pings in milliseconds. Empty with the reason in error.
std::optional<double> PingMeanMs(const brenx_test::NetNs& ns, const std::string& host, int count,
                                 std::string* error);

struct ProcessSample {
    double cpuSeconds = 0;  // user + system
    double rssMb = 0;       // VmRSS
    int descriptors = 0;
};
// Empty when the process is gone.
std::optional<ProcessSample> SampleProcess(pid_t pid);

// The system's load averages as /proc/loadavg gives them ("15.97 15.70 16.62").
std::string LoadAverage();

}  // namespace brenx_bench
