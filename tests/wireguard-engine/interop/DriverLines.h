// Lines the interop driver prints that the tests wait for or count.
#pragma once

namespace interop {

// On stdout once the device and the socket are ready.
constexpr const char* kDriverReadyLine = "driver: ready";
// On stderr for every handshake initiation the engine hands out.
constexpr const char* kInitiationSentLine = "driver: handshake initiation sent";

}  // namespace interop
