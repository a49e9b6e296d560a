// The Linux VPN device: a TUN interface carrying raw IP packets between the host and the engine,
// with its address, link state and routes set over rtnetlink.
#pragma once

#include <linux/netlink.h>
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "VpnWrapper.h"

class CLogTransfer;
namespace NLTest {
struct rtnl_handle;
}

// Owned through a std::shared_ptr made for this class (the base has no virtual destructor).
class CLinuxVpn final : public CVpnWrapper {
public:
    // Largest packet the interface carries.
    static constexpr unsigned long kMaxPacket = 65535;
    // Most packets one batch of ReadBatch holds; a batch also ends when the interface is empty.
    static constexpr unsigned long kMaxBatch = 64;

    explicit CLinuxVpn(std::shared_ptr<CLogTransfer> log);
    ~CLinuxVpn();
    CLinuxVpn(const CLinuxVpn&) = delete;
    CLinuxVpn& operator=(const CLinuxVpn&) = delete;

    // Opens a new interface with the own address and prefix, brings it up and, unless noRoutes
    // (a server), routes every subnet of routes through it. net, mask, the relay address, the
    // IPv6 routes and log are not needed here.
    SResult Start(bool noRoutes, in_addr net, in_addr mask, unsigned char prefixLength,
                  in_addr ownAddress, TaskProcessor::sockaddr_union relayAddress,
                  const std::list<CSubnetTools::SSubnet<in_addr>>& routes,
                  const std::list<CSubnetTools::SSubnet<in6_addr>>& routes6,
                  std::shared_ptr<CLogTransfer> log) override;
    SResult Write(const unsigned char* packet, unsigned long length) override;
    // Hands every packet to callback (the buffer is valid only during the call) until told to
    // quit; then success. A packet read after the quit is dropped.
    SResult Read(const std::function<void(unsigned char*, unsigned long)>&& callback) override;
    // Each wake-up reads what the interface holds, up to kMaxBatch packets, and hands them over
    // in one call; a batch read after the quit is dropped.
    SResult ReadBatch(const BatchCallback&& callback) override;
    // Nothing to do: the engine's own sockets are kept out of the interface by the routes.
    SResult ExcludeSocket(int socket) override;

    // Tells Read to return; for good.
    void SetHaveQuit();
    // Closes the interface (the kernel removes it with its address and routes).
    void Cleanup();

    // The interface name the kernel chose; empty before the first open.
    const std::string& Name() const { return mName; }
    // Read on the engine's loop thread while the device runs.
    unsigned InterfaceIndex() const override { return mIndex; }

    // The steps of Start, offered for a caller that manages the rtnetlink socket itself.
    bool TunConnect();
    bool Init(bool noRoutes, in_addr net, in_addr mask, unsigned char prefixLength,
              in_addr ownAddress, TaskProcessor::sockaddr_union relayAddress,
              const std::list<CSubnetTools::SSubnet<in_addr>>& routes,
              const std::list<CSubnetTools::SSubnet<in6_addr>>& routes6);
    // address in network byte order. Sent without waiting for the kernel: 0, or -1 when the send
    // failed.
    int SetAddrIpv4(int netlinkFd, unsigned int address, unsigned char prefixLength);
    // Sent without waiting for the kernel; false when the send failed.
    bool TunUp(int netlinkFd);
    // A bound NETLINK_ROUTE socket, or -1.
    int NetlinkConnect();
    // Sends one fixed route request (5.0.0.0/1 through the interface) without waiting.
    bool AddRouteIpv4(int netlinkFd);
    // Appends an attribute at the aligned end of message; 0, or -1 when it does not fit in bound.
    int RtattrAdd(nlmsghdr* message, int bound, int type, const void* data, int length);

private:
    bool Configure(int netlinkFd, unsigned char prefixLength, in_addr ownAddress);
    void DisableIpv6();
    bool InterfaceInPlace(in_addr ownAddress);
    void AddRoutes(NLTest::rtnl_handle* handle,
                   const std::list<CSubnetTools::SSubnet<in_addr>>& routes);
    // Waits until the interface or the quit signal is readable; false with errno on failure.
    bool WaitForPacket(int fd);

    // Written by Start and Cleanup while no reader runs; atomic so that a misuse stays defined.
    std::atomic<int> mFd{-1};
    std::string mName;
    // The interface's index while it is open, else 0.
    std::atomic<unsigned> mIndex{0};
    std::atomic<bool> mHaveQuit{false};
    std::shared_ptr<CLogTransfer> mLog;
    // Becomes readable at SetHaveQuit, so an idle Read wakes at once instead of polling; -1 when
    // it could not be made (Read then looks at the quit flag every kIdlePollMs).
    int mWakeFd = -1;
};
