#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "TaskManagment/SockaddrUnion.h"

class CLogTransfer;

namespace CSubnetTools {

// A subnet: address in network byte order and prefix length in bits. The bits after the prefix
// are not cleared.
template <typename Address>
struct SSubnet {
    Address address;
    uint8_t prefixLength;
};

}  // namespace CSubnetTools

// The VPN device as the engine sees it (the engine names it CTrafficProcessor::CVpnWrapper). Kept
// in its own header so that a device implementation does not pull in the whole engine. A device
// is always owned through a std::shared_ptr made for its concrete class, which destroys it
// correctly, so there is no virtual destructor.
class CVpnWrapper {
public:
    // Everything empty or zero on success; failed is 1 with a message on failure. Callers test
    // only whether failed equals 1, which Failed() says.
    struct SResult {
        std::string message;
        int code = 0;
        int failed = 0;

        bool Failed() const { return failed == 1; }
    };

    // Brings the device up with the own address and, unless isServer, the IPv4 routes.
    virtual SResult Start(bool isServer, in_addr net, in_addr mask, unsigned char prefixLength,
                          in_addr ownAddress, TaskProcessor::sockaddr_union relayAddress,
                          const std::list<CSubnetTools::SSubnet<in_addr>>& routes,
                          const std::list<CSubnetTools::SSubnet<in6_addr>>& routes6,
                          std::shared_ptr<CLogTransfer> log) = 0;
    // Writes one whole IP packet to the host.
    virtual SResult Write(const unsigned char* packet, unsigned long length) = 0;
    // Runs on the VPN reader thread: calls the callback for every IP packet the host sends into
    // the device and returns only when the device is told to quit.
    virtual SResult Read(const std::function<void(unsigned char*, unsigned long)>&& callback) = 0;
    // Keeps the socket's traffic out of the device; success when nothing is to be done.
    virtual SResult ExcludeSocket(int socket) = 0;

    // One packet of a batch; its bytes stay valid until the batch's callback returns.
    struct SPacket {
        unsigned char* data;
        unsigned long length;
    };
    using BatchCallback = std::function<void(SPacket* packets, unsigned long count)>;
    // As Read, but hands over, in the order read, the packets the device has ready in one call,
    // so that the reader thread hands work to the loop once per batch rather than once per
    // packet. A device that cannot do better hands over batches of one.
    virtual SResult ReadBatch(const BatchCallback&& callback) {
        return Read([&callback](unsigned char* data, unsigned long length) {
            SPacket packet{data, length};
            callback(&packet, 1);
        });
    }

    // The host's index of the device's interface, for telling routes that lead back into it;
    // 0 for a device that is no interface of the host, or before it is opened.
    virtual unsigned InterfaceIndex() const { return 0; }

protected:
    CVpnWrapper() = default;
    ~CVpnWrapper() = default;
};
