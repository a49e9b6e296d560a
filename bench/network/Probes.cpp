#include "network/Probes.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brenx_bench {
namespace {

using brenx_test::CommandResult;
using Json = nlohmann::json;

// Each tool gets its own run time plus this much before it is taken for hung; an iperf3 whose
// datagrams nobody answers would otherwise wait for minutes.
constexpr std::chrono::seconds kToolGrace{8};

std::optional<Json> RunIperf(const brenx_test::NetNs& ns, std::vector<std::string> args,
                             int seconds, std::string* error) {
    std::vector<std::string> argv = {"iperf3", "-J", "--connect-timeout", "5000"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = ns.Run(argv, std::chrono::seconds(seconds) + kToolGrace);
    // Warnings (a datagram larger than the path's MSS) come before the report.
    std::size_t start = result.output.find('{');
    Json report =
        Json::parse(start == std::string::npos ? "" : result.output.substr(start), nullptr, false);
    if (!result.Succeeded() || report.is_discarded() || report.contains("error")) {
        if (error) {
            *error = report.is_object() && report.contains("error")
                         ? report["error"].get<std::string>()
                         : result.Describe();
            while (!error->empty() && std::isspace(static_cast<unsigned char>(error->back())))
                error->pop_back();
        }
        return std::nullopt;
    }
    return report;
}

}  // namespace

std::optional<TcpTransfer> IperfTcp(const brenx_test::NetNs& ns, const std::string& host,
                                    int seconds, std::string* error) {
    auto report = RunIperf(ns, {"-c", host, "-t", std::to_string(seconds)}, seconds, error);
    if (!report) return std::nullopt;
    const Json& received = (*report)["end"]["sum_received"];
    TcpTransfer transfer;
    transfer.bytes = received.value("bytes", 0.0);
    transfer.bitsPerSecond = received.value("bits_per_second", 0.0);
    return transfer;
}

std::optional<UdpTransfer> IperfUdp(const brenx_test::NetNs& ns, const std::string& host,
                                    int seconds, const std::string& rate, int length,
                                    std::string* error) {
    auto report = RunIperf(
        ns,
        {"-c", host, "-u", "-b", rate, "-l", std::to_string(length), "-t", std::to_string(seconds)},
        seconds, error);
    if (!report) return std::nullopt;
    // The sum holds the receiver's count of lost datagrams beside the sender's count.
    const Json& sum = (*report)["end"]["sum"];
    UdpTransfer transfer;
    transfer.seconds = sum.value("seconds", 0.0);
    transfer.sent = sum.value("packets", 0L);
    transfer.lost = sum.value("lost_packets", 0L);
    return transfer;
}

std::optional<double> PingMeanMs(const brenx_test::NetNs& ns, const std::string& host, int count,
                                 std::string* error) {
    CommandResult result =
        ns.Run({"ping", "-q", "-n", "-c", std::to_string(count), "-i", "0.05", "-W", "2", host},
               std::chrono::seconds(count) + kToolGrace);
    // "rtt min/avg/max/mdev = 0.031/0.045/0.069/0.010 ms"
    double low = 0, mean = 0;
    std::size_t at = result.output.find(" = ");
    if (!result.Succeeded() || at == std::string::npos ||
        std::sscanf(result.output.c_str() + at, " = %lf/%lf", &low, &mean) != 2) {
        if (error) *error = result.Describe();
        return std::nullopt;
    }
    return mean;
}

std::optional<ProcessSample> SampleProcess(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // utime and stime are fields 14 and 15; the command name (field 2) may hold spaces, so
    // count from its closing parenthesis.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    ProcessSample sample;
    sample.cpuSeconds = static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);

    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) sample.rssMb = std::stod(line.substr(6)) / 1024.0;

    if (DIR* fds = opendir((base + "/fd").c_str())) {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++sample.descriptors;
        closedir(fds);
    }
    return sample;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace brenx_bench
