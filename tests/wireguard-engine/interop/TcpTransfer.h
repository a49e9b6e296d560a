// A TCP stream across the tunnel between two namespaces, with both ends' byte counts and SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "fixtures/netns/NetNs.h"

namespace interop {

struct TcpTransferResult {
    bool completed = false;  // both ends finished; otherwise error says where it stopped
    std::string error;
    std::string sent;      // "bytes=N sha256=HEX" of the sender
    std::string received;  // the same line of the receiver
};

// Sends bytes seeded pseudo-random bytes from sender to receiverAddress:port on receiver's side.
TcpTransferResult TransferTcp(const brenx_test::NetNs& sender, const brenx_test::NetNs& receiver,
                              const std::string& receiverAddress, uint16_t port, uint64_t bytes);

}  // namespace interop
