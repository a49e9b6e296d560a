// The driver's loop: moves packets between the TUN device and the peer's UDP socket through one
// engine tunnel, and runs the engine's timers.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <vector>

#include "TunnelRoutes.h"
#include "brenx_wg.h"

namespace interop {

struct PumpEndpoints {
    int tunFd = -1;
    int udpFd = -1;
    sockaddr_in peer{};
    TunnelRoutes routes;
};

class PacketPump {
public:
    PacketPump(brenx_wg_tunnel* tunnel, const PumpEndpoints& endpoints);

    // Runs until stop becomes non-zero. Returns the process exit code.
    int Run(const volatile sig_atomic_t& stop);

    // Counters for the exit summary, which shows up in a failing test's output.
    void PrintSummary() const;

private:
    void DrainTun();
    void DrainUdp();
    void Tick();
    void OnTunPacket(uint32_t size);
    void OnDatagram(uint32_t size);
    void FlushFollowUps();
    // Carries out what the engine asked for; false when the result was not a packet to move.
    bool Apply(brenx_wg_result result, const char* operation);
    void SendToPeer(uint32_t size);
    void WriteToTun(uint32_t size);

    brenx_wg_tunnel* tunnel_;
    PumpEndpoints endpoints_;
    std::vector<uint8_t> in_;   // one packet read from the device or the socket
    std::vector<uint8_t> out_;  // what the engine wrote
    uint64_t sentToPeer_ = 0;
    uint64_t writtenToTun_ = 0;
    uint64_t dropped_ = 0;
    std::array<uint64_t, 32> errors_{};
};

}  // namespace interop
