// The driver's TUN device: raw IP packets in and out, no packet-information header.
#pragma once

#include <string>

namespace interop {

// Opens (creating) the TUN device name, non-blocking, then gives it its addresses (cidr6 may be
// empty) and MTU and brings it up. Returns the descriptor, or -1 with the reason in error. The
// device disappears when the descriptor is closed.
int OpenTunDevice(const std::string& name, const std::string& cidr, const std::string& cidr6,
                  int mtu, std::string* error);

}  // namespace interop
