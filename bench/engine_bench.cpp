// Packets through two engines: written into one in-memory device, carried by the client engine,
// the test relay and the server engine on loopback, taken out of the other device. Printed
// beside the WireGuard engine's own encrypt+decrypt rate, measured in the same run, as a ratio:
// the ratio is what the engine around the tunnels costs.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CTrafficProcessor.h"
#include "brenx_wg.h"
#include "common/TaskManagment/LoopTestSupport.h"
#include "fixtures/backend/TestBackend.h"
#include "fixtures/relay/TestRelay.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
constexpr int kPackets = 20000;
constexpr uint32_t kCapacity = 65600;

struct BenchNode {
    std::shared_ptr<CLogTransfer> log = std::make_shared<CLogTransfer>();
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> loop = LoopTestSupport::StartLoop();
    SharedPtr::CSharedPtr<CTrafficProcessor> engine;
    std::shared_ptr<brenx_test::MemoryVpn> vpn = std::make_shared<brenx_test::MemoryVpn>();

    explicit BenchNode(bool isServer) {
        CRelayConnector::CAuthData auth;
        auth.networkName = "bench";
        auth.password = "a long and private pass phrase";
        auth.isServer = isServer;
        log->SetScreenLevel(CLogEvent::kOff);
        engine = SharedPtr::make_shared<CTrafficProcessor>(CTrafficProcessor::this_is_private{},
                                                           log, loop, auth, std::string("bench"));
    }
    ~BenchNode() {
        SharedPtr::CWeakPtr<CTrafficProcessor> weak(engine);
        vpn->Quit();
        engine->stopVPN(0, "");
        engine.reset();
        LoopTestSupport::WaitFor([&weak] { return weak.expired(); });
        LoopTestSupport::StopLoop(loop);
    }
    std::shared_ptr<CTrafficProcessor::StatusInfo> Status() { return engine->getStatusInfoCopy(); }
    std::string Address() { return "172.30.0." + std::to_string(Status()->peerId); }
};

Bytes Ipv4Udp(const std::string& from, const std::string& to, size_t total) {
    Bytes packet(total, 0);
    packet[0] = 0x45;
    packet[2] = static_cast<unsigned char>(total >> 8);
    packet[3] = static_cast<unsigned char>(total);
    packet[8] = 64;
    packet[9] = 17;
    inet_pton(AF_INET, from.c_str(), &packet[12]);
    inet_pton(AF_INET, to.c_str(), &packet[16]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = static_cast<unsigned char>(~sum >> 8);
    packet[11] = static_cast<unsigned char>(~sum);
    size_t udp = total - 20;
    packet[20] = 0x30;
    packet[21] = 0x39;
    packet[23] = 9;
    packet[24] = static_cast<unsigned char>(udp >> 8);
    packet[25] = static_cast<unsigned char>(udp);
    for (size_t i = 28; i < total; ++i) packet[i] = static_cast<unsigned char>(i);
    return packet;
}

struct Rate {
    double packets = 0;
    double bytes = 0;
    int received = 0;
};

// All packets are written into the client's device at once; the rate counts what came out of
// the server's device until the last one (or until nothing more came for a second).
Rate ThroughEngines(BenchNode& client, BenchNode& server, size_t size) {
    Bytes packet = Ipv4Udp(client.Address(), server.Address(), size);
    Bytes out;
    while (server.vpn->TakeWritten(out, std::chrono::milliseconds(0))) {
    }
    auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) client.vpn->Inject(packet);
    Rate rate;
    auto last = start;
    while (rate.received < kPackets &&
           server.vpn->TakeWritten(out, std::chrono::milliseconds(1000))) {
        ++rate.received;
        last = Clock::now();
    }
    double seconds = std::chrono::duration<double>(last - start).count();
    if (seconds > 0) {
        rate.packets = rate.received / seconds;
        rate.bytes = rate.packets * static_cast<double>(size);
    }
    return rate;
}

std::string KeyText(brenx_wg_key key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string result = text ? text : "";
    brenx_wg_string_free(text);
    return result;
}

// The WireGuard engine alone: encrypt on one tunnel, decrypt on the other, same packets.
double TunnelRate(size_t size) {
    brenx_wg_key ka = brenx_wg_generate_private_key(), kb = brenx_wg_generate_private_key();
    brenx_wg_tunnel* a = brenx_wg_tunnel_new(
        KeyText(ka).c_str(), KeyText(brenx_wg_public_key(kb)).c_str(), nullptr, 0, 0);
    brenx_wg_tunnel* b = brenx_wg_tunnel_new(
        KeyText(kb).c_str(), KeyText(brenx_wg_public_key(ka)).c_str(), nullptr, 0, 0);
    Bytes packet = Ipv4Udp("172.30.0.2", "172.30.0.1", size);
    Bytes m1(kCapacity), m2(kCapacity);
    auto size32 = static_cast<uint32_t>(size);
    brenx_wg_result r = brenx_wg_encrypt(a, packet.data(), size32, m1.data(), kCapacity);
    r = brenx_wg_decrypt(b, m1.data(), static_cast<uint32_t>(r.size), m2.data(), kCapacity);
    r = brenx_wg_decrypt(a, m2.data(), static_cast<uint32_t>(r.size), m1.data(), kCapacity);
    r = brenx_wg_decrypt(b, m1.data(), static_cast<uint32_t>(r.size), m2.data(), kCapacity);
    double rate = 0;
    if (r.kind == BRENX_WG_WRITE_TO_TUNNEL_IPV4) {
        auto start = Clock::now();
        for (int i = 0; i < kPackets; ++i) {
            r = brenx_wg_encrypt(a, packet.data(), size32, m1.data(), kCapacity);
            r = brenx_wg_decrypt(b, m1.data(), static_cast<uint32_t>(r.size), m2.data(), kCapacity);
        }
        rate = kPackets / std::chrono::duration<double>(Clock::now() - start).count();
    }
    brenx_wg_tunnel_free(a);
    brenx_wg_tunnel_free(b);
    return rate;
}

bool WaitFor(const std::function<bool()>& condition) {
    return LoopTestSupport::WaitFor(condition, std::chrono::seconds(30));
}

}  // namespace

int main() {
    std::string error;
    brenx_test::TestRelay relay;
    if (!relay.Start({}, error)) {
        std::fprintf(stderr, "test relay: %s\n", error.c_str());
        return 1;
    }
    setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
    brenx_test::TestBackend backend;
    brenx_test::TestBackend::Options options;
    options.relay = relay.Address();
    if (!backend.Start(options, error)) {
        std::fprintf(stderr, "test backend: %s\n", error.c_str());
        return 1;
    }
    setenv("SSL_CERT_FILE", backend.CaFile().c_str(), 1);

    int result = 0;
    {
        BenchNode server(true), client(false);
        server.engine->startVPN(backend.Host(), "bench", true, true, server.vpn, ".", false);
        bool up = WaitFor([&] { return server.Status()->connectionStatus == 1; });
        client.engine->startVPN(backend.Host(), "bench-client", false, false, client.vpn, ".",
                                false);
        up = up && WaitFor([&] { return client.Status()->peerSessions.size() == 1; });
        relay.Control(R"({"op":"config_id","value":2})");
        up = up && WaitFor([&] { return server.Status()->peerSessions.size() == 1; });
        Bytes out, hello = Ipv4Udp(client.Address(), server.Address(), 64);
        up = up && WaitFor([&] {
                 client.vpn->Inject(hello);
                 return server.vpn->TakeWritten(out, std::chrono::milliseconds(200));
             });
        if (!up) {
            std::fprintf(stderr, "the two engines did not connect\n");
            result = 1;
        }
        for (size_t size : {size_t(1420), size_t(64)}) {
            if (!up) break;
            Rate engines = ThroughEngines(client, server, size);
            double tunnels = TunnelRate(size);
            std::printf(
                "%4zu-byte packets: engines %9.0f packets/s %8.1f MB/s (%d of %d arrived); "
                "WireGuard engine encrypt+decrypt %9.0f packets/s; ratio %.3f\n",
                size, engines.packets, engines.bytes / 1e6, engines.received, kPackets, tunnels,
                tunnels > 0 ? engines.packets / tunnels : 0.0);
        }
    }
    return result;
}
