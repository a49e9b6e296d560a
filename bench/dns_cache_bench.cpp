// The DNS cache at 1k, 10k and 100k names offered: lookups by name and by address (which carry
// the sweep of every 16th lookup), a sweep of what has expired, and the cache's share of the
// 1,600 datagrams of one flow at 50k names. Each figure is printed beside a plain std::map
// lookup of the same keys measured in the same run, as a ratio.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CTrafficProcessor.h"
#include "common/TaskManagment/LoopTestSupport.h"

using Clock = std::chrono::steady_clock;

// The bench reaches the cache the way the engine's tests do, on the engine's loop.
class CTrafficProcessorTestAccess {
public:
    using E = CTrafficProcessor;
    static void OnLoop(E& e, std::function<void()> fn) { e.runOnLoop(std::move(fn)); }
    static size_t Names(E& e) { return e.mDnsByName.size(); }
    static void Offer(E& e, size_t count) {
        for (size_t i = 0; i < count; ++i) e.GetDnsPtrForName(Name(i), true);
    }
    static std::string Name(size_t i) { return "host" + std::to_string(i) + ".bench.test"; }
    static bool ByName(E& e, const std::string& name) { return !!e.GetDnsPtrForName(name, false); }
    static bool ByAddress(E& e, in_addr address) { return !!e.GetDnsRecFromIP(address); }
    // Lets one record in `every` expire.
    static void ExpireShare(E& e, size_t every) {
        time_t past = time(nullptr) - 1;
        size_t i = 0;
        for (auto& [name, record] : e.mDnsByName)
            if (i++ % every == 0) e.SetDnsRecExpiryNoLock(record, past);
    }
    // The sweep that every 16th lookup runs.
    static void Sweep(E& e) { e.SweepExpiredDnsRecsNoLock(time(nullptr)); }
    static std::vector<in_addr> FakeAddresses(E& e) {
        std::vector<in_addr> out;
        for (auto& [name, record] : e.mDnsByName) out.push_back(record->fakeIp4);
        return out;
    }
};
using Access = CTrafficProcessorTestAccess;

namespace {

template <class Fn>
double NsPer(size_t count, Fn&& fn) {
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) fn(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(count);
}

volatile bool gSink;

struct Engine {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> loop = LoopTestSupport::StartLoop();
    SharedPtr::CSharedPtr<CTrafficProcessor> engine;
    Engine() {
        CRelayConnector::CAuthData auth;
        auth.networkName = "bench";
        auth.password = "a long and private pass phrase";
        auth.isServer = true;
        log->SetScreenLevel(CLogEvent::kOff);
        engine = SharedPtr::make_shared<CTrafficProcessor>(CTrafficProcessor::this_is_private{},
                                                           log, loop, auth, std::string("bench"));
    }
    ~Engine() {
        SharedPtr::CWeakPtr<CTrafficProcessor> weak(engine);
        engine->stopVPN(0, "");
        engine.reset();
        LoopTestSupport::WaitFor([&weak] { return weak.expired(); });
        LoopTestSupport::StopLoop(loop);
    }
};

void Figures(size_t offered) {
    Engine node;
    CTrafficProcessor& e = *node.engine;
    Access::OnLoop(e, [&] {
        Access::Offer(e, offered);
        size_t held = Access::Names(e);
        std::vector<std::string> names;
        std::map<std::string, int> plainByName;
        for (size_t i = offered - held; i < offered; ++i) {
            names.push_back(Access::Name(i));
            plainByName[names.back()] = 1;
        }
        std::vector<in_addr> addresses = Access::FakeAddresses(e);
        std::map<uint32_t, int> plainByAddress;
        for (in_addr a : addresses) plainByAddress[a.s_addr] = 1;
        const size_t lookups = 200000;
        double refName = NsPer(lookups, [&](size_t i) {
            gSink = plainByName.count(names[(i * 7919) % names.size()]);
        });
        double byName = NsPer(lookups, [&](size_t i) {
            gSink = Access::ByName(e, names[(i * 7919) % names.size()]);
        });
        double refAddress = NsPer(lookups, [&](size_t i) {
            gSink = plainByAddress.count(addresses[(i * 7919) % addresses.size()].s_addr);
        });
        double byAddress = NsPer(lookups, [&](size_t i) {
            gSink = Access::ByAddress(e, addresses[(i * 7919) % addresses.size()]);
        });
        Access::ExpireShare(e, 100);
        size_t expired = (held + 99) / 100;
        double sweep = NsPer(1, [&](size_t) { Access::Sweep(e); }) / static_cast<double>(expired);
        std::printf(
            "%7zu names offered, %5zu held: lookup by name %6.0f ns (%.2fx map), by address "
            "%6.0f ns (%.2fx map), sweep of 1%% expired %5.0f ns per record (%.1fx a map lookup)\n",
            offered, held, byName, byName / refName, byAddress, byAddress / refAddress, sweep,
            sweep / refAddress);
    });
}

// The cache's work for the 1,600 datagrams of one flow: a lookup of the destination each.
double FlowMicros(size_t offered) {
    Engine node;
    CTrafficProcessor& e = *node.engine;
    double micros = 0;
    Access::OnLoop(e, [&] {
        Access::Offer(e, offered);
        in_addr destination{};
        inet_pton(AF_INET, "192.0.2.80", &destination);
        micros =
            NsPer(1600, [&](size_t) { gSink = Access::ByAddress(e, destination); }) * 1600 / 1000;
    });
    return micros;
}

}  // namespace

int main() {
    for (size_t offered : {1000, 10000, 100000}) Figures(offered);
    double empty = FlowMicros(0), full = FlowMicros(50000);
    std::printf(
        "1,600 datagrams of a flow: %.0f us at 50k names offered, %.0f us with an empty "
        "cache (%.2fx)\n",
        full, empty, full / empty);
    return 0;
}
