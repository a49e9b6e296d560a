#pragma once

#include <vector>

#include "EngineTimers.h"

// The engine's reused packet buffers (event-loop thread). Made once: a fresh zero-filled buffer
// per packet would cost more than the packet's own work.
struct SEngineBuffers {
    // Outputs of the WireGuard engine calls. A decrypted packet may be encrypted again for
    // another peer while it still lies in the decrypt buffer, so the two differ.
    std::vector<unsigned char> decrypt =
        std::vector<unsigned char>(EngineTimers::kWireguardBufferSize);
    std::vector<unsigned char> encrypt =
        std::vector<unsigned char>(EngineTimers::kWireguardBufferSize);
    // Answers wrapped into packets for the device or a peer; one is built at a time.
    std::vector<unsigned char> compose;
};
