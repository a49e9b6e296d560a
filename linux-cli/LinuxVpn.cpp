#include "LinuxVpn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "CLogTransfer.h"
#include "Netlink.h"

namespace {

constexpr const char* kTunControl = "/dev/net/tun";
// The per-device switch of the kernel's IPv6; its folder is named after the device.
constexpr const char* kIpv6ConfFolder = "/proc/sys/net/ipv6/conf/";
constexpr int kLogTag = 0;
// Without a wake-up descriptor, how often an idle reader looks at the quit flag.
constexpr int kIdlePollMs = 100;
// Room for a batch of ReadBatch: a few largest packets, or many of a usual MTU.
constexpr unsigned long kBatchArena = 4 * 65536;

// Packets of a batch start on 16-byte boundaries, as a single read's buffer would.
unsigned long AlignedLength(unsigned long length) { return (length + 15) & ~15UL; }

// The requests as the kernel reads them; each part is 4-byte aligned, so the structs have no
// padding and their sizes are the message lengths.
struct SAddressRequest {
    nlmsghdr header;
    ifaddrmsg message;
    rtattr localHeader;
    uint32_t local;
    rtattr addressHeader;
    uint32_t address;
};
static_assert(sizeof(SAddressRequest) == 40);

struct SLinkRequest {
    nlmsghdr header;
    ifinfomsg message;
};
static_assert(sizeof(SLinkRequest) == 32);

// A route request leaves room for attributes behind its two fixed headers.
constexpr int kRouteRequestBound = 4124;
struct SRouteRequest {
    nlmsghdr header;
    rtmsg message;
    char attributes[kRouteRequestBound - sizeof(nlmsghdr) - sizeof(rtmsg)];
};
static_assert(sizeof(SRouteRequest) == kRouteRequestBound);

constexpr uint16_t kCreateFlags = NLM_F_REQUEST | NLM_F_EXCL | NLM_F_CREATE;

template <typename... Parts>
void Log(const std::shared_ptr<CLogTransfer>& log, int level, const Parts&... parts) {
    if (!log) return;
    CLogEvent line(*log, level, kLogTag);
    (line << ... << parts);
}

CVpnWrapper::SResult Failure(const char* text, int error) {
    return {text + std::to_string(error), 0, 1};
}

SRouteRequest EmptyRouteRequest(uint16_t flags, unsigned char scope, uint8_t prefixLength) {
    SRouteRequest request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = flags;
    request.message.rtm_family = AF_INET;
    request.message.rtm_dst_len = prefixLength;
    request.message.rtm_table = RT_TABLE_MAIN;
    request.message.rtm_protocol = RTPROT_BOOT;
    request.message.rtm_scope = scope;
    request.message.rtm_type = RTN_UNICAST;
    return request;
}

// The kernel refuses a destination with bits set after its prefix; the route meant is the
// subnet's own network.
uint32_t NetworkOf(in_addr address, uint8_t prefixLength) {
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return address.s_addr;
    return address.s_addr & htonl(~uint32_t{0} << (32 - prefixLength));
}

}  // namespace

CLinuxVpn::CLinuxVpn(std::shared_ptr<CLogTransfer> log)
    : mLog(std::move(log)), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CLinuxVpn::~CLinuxVpn() {
    Cleanup();
    if (mWakeFd >= 0) close(mWakeFd);
}

CVpnWrapper::SResult CLinuxVpn::Start(bool noRoutes, in_addr net, in_addr mask,
                                      unsigned char prefixLength, in_addr ownAddress,
                                      TaskProcessor::sockaddr_union relayAddress,
                                      const std::list<CSubnetTools::SSubnet<in_addr>>& routes,
                                      const std::list<CSubnetTools::SSubnet<in6_addr>>& routes6,
                                      std::shared_ptr<CLogTransfer>) {
    if (Init(noRoutes, net, mask, prefixLength, ownAddress, relayAddress, routes, routes6)) {
        return {};
    }
    return {"VPN cannot be initialized", 0, 1};
}

bool CLinuxVpn::TunConnect() {
    const int fd = open(kTunControl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log(mLog, CLogEvent::kError, "VPN interface cannot be open ", errno);
        return false;
    }
    ifreq request;
    memset(&request, 0, sizeof(request));
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        const int error = errno;
        close(fd);
        Log(mLog, CLogEvent::kError, "ioctl fail ", error);
        return false;
    }
    mName.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ - 1));
    Log(mLog, CLogEvent::kNormal, "VPN interface opened ", mName);
    mIndex = if_nametoindex(mName.c_str());
    mFd = fd;
    return true;
}

bool CLinuxVpn::Init(bool noRoutes, in_addr, in_addr, unsigned char prefixLength,
                     in_addr ownAddress, TaskProcessor::sockaddr_union,
                     const std::list<CSubnetTools::SSubnet<in_addr>>& routes,
                     const std::list<CSubnetTools::SSubnet<in6_addr>>&) {
    // A retry replaces whatever an earlier start left open rather than leaking an interface.
    Cleanup();
    if (!TunConnect()) return false;
    NLTest::rtnl_handle handle;
    if (NLTest::rtnl_open_byproto(&handle, 0, NETLINK_ROUTE) < 0) {
        Cleanup();
        return false;
    }
    const bool configured = Configure(handle.fd, prefixLength, ownAddress);
    if (configured && !noRoutes) AddRoutes(&handle, routes);
    NLTest::rtnl_close(&handle);
    if (!configured) {
        // The half-made interface would only hold a stale name; the engine retries with a new one.
        Cleanup();
        return false;
    }
    Log(mLog, CLogEvent::kNormal, "VPN interface initialized");
    return true;
}

bool CLinuxVpn::Configure(int netlinkFd, unsigned char prefixLength, in_addr ownAddress) {
    DisableIpv6();
    if (SetAddrIpv4(netlinkFd, ownAddress.s_addr, prefixLength) < 0) return false;
    if (!TunUp(netlinkFd)) return false;
    return InterfaceInPlace(ownAddress);
}

// The network carries IPv4 only, but a device that comes up with IPv6 on gets a link-local
// address from the kernel, which then sends its router solicitations and listener reports into
// the tunnel. Switched off before the link goes up, the device has no IPv6 address and the kernel
// sends nothing of it. The folder is the kernel's own name for the device, which never holds a
// "/"; the checks keep a surprise from writing anywhere else. A kernel without IPv6 has no such
// switch and nothing to switch off.
void CLinuxVpn::DisableIpv6() {
    if (mName.empty() || mName == "." || mName == ".." || mName.find('/') != std::string::npos) {
        Log(mLog, CLogEvent::kError, "VPN interface name refused for its IPv6 setting ", mName);
        return;
    }
    const std::string path = kIpv6ConfFolder + mName + "/disable_ipv6";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            Log(mLog, CLogEvent::kError, "VPN interface IPv6 not disabled ", errno);
        return;
    }
    if (write(fd, "1", 1) != 1)
        Log(mLog, CLogEvent::kError, "VPN interface IPv6 not disabled ", errno);
    close(fd);
}

// The address and link requests get no acknowledgement, so a refusal would go unnoticed and every
// route through a down interface would then be refused too. rtnetlink applies a request within
// the send that carries it, so by now the kernel's own view tells whether both took effect.
bool CLinuxVpn::InterfaceInPlace(in_addr ownAddress) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) {
        Log(mLog, CLogEvent::kError, "VPN interface state cannot be read ", errno);
        return false;
    }
    bool inPlace = false;
    for (const ifaddrs* entry = list; entry != nullptr && !inPlace; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        inPlace = mName == entry->ifa_name && address->sin_addr.s_addr == ownAddress.s_addr &&
                  (entry->ifa_flags & IFF_UP) != 0;
    }
    freeifaddrs(list);
    if (!inPlace) Log(mLog, CLogEvent::kError, "VPN interface address or link state refused");
    return inPlace;
}

// One acknowledged request per subnet, in list order. A route the kernel refuses (one that exists
// already, for instance) is skipped: the others still carry their traffic.
void CLinuxVpn::AddRoutes(NLTest::rtnl_handle* handle,
                          const std::list<CSubnetTools::SSubnet<in_addr>>& routes) {
    const unsigned int index = if_nametoindex(mName.c_str());
    for (const CSubnetTools::SSubnet<in_addr>& route : routes) {
        SRouteRequest request = EmptyRouteRequest(kCreateFlags, RT_SCOPE_LINK, route.prefixLength);
        const uint32_t destination = NetworkOf(route.address, route.prefixLength);
        RtattrAdd(&request.header, kRouteRequestBound, RTA_DST, &destination, sizeof(destination));
        if (!mName.empty()) {
            RtattrAdd(&request.header, kRouteRequestBound, RTA_OIF, &index, sizeof(index));
        }
        NLTest::rtnl_talk(handle, &request.header, nullptr);
    }
}

int CLinuxVpn::SetAddrIpv4(int netlinkFd, unsigned int address, unsigned char prefixLength) {
    SAddressRequest request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_NEWADDR;
    request.header.nlmsg_flags = kCreateFlags;
    request.message.ifa_family = AF_INET;
    request.message.ifa_prefixlen = prefixLength;
    request.message.ifa_index = if_nametoindex(mName.c_str());
    request.localHeader = {RTA_LENGTH(sizeof(uint32_t)), IFA_LOCAL};
    request.local = address;
    request.addressHeader = {RTA_LENGTH(sizeof(uint32_t)), IFA_ADDRESS};
    request.address = address;
    if (send(netlinkFd, &request, sizeof(request), 0) < 0) {
        Log(mLog, CLogEvent::kError, "Netlink send failed ", errno);
        return -1;
    }
    return 0;
}

bool CLinuxVpn::TunUp(int netlinkFd) {
    SLinkRequest request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_NEWLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.message.ifi_family = AF_UNSPEC;
    request.message.ifi_index = static_cast<int>(if_nametoindex(mName.c_str()));
    request.message.ifi_flags = IFF_UP;
    request.message.ifi_change = IFF_UP;
    if (send(netlinkFd, &request, sizeof(request), 0) < 0) {
        Log(mLog, CLogEvent::kError, "Netlink(TunUp) send error ", errno);
        return false;
    }
    return true;
}

int CLinuxVpn::NetlinkConnect() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        Log(mLog, CLogEvent::kError, "Netlink cannot be opened ", errno);
        return -1;
    }
    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        const int error = errno;
        close(fd);
        Log(mLog, CLogEvent::kError, "Netlink bind error ", error);
        return -1;
    }
    return fd;
}

bool CLinuxVpn::AddRouteIpv4(int netlinkFd) {
    SRouteRequest request =
        EmptyRouteRequest(NLM_F_REQUEST | NLM_F_CREATE, RT_SCOPE_UNIVERSE, /*prefixLength=*/1);
    const in_addr destination{htonl(0x05000000)};
    const unsigned int index = if_nametoindex(mName.c_str());
    RtattrAdd(&request.header, kRouteRequestBound, RTA_DST, &destination, sizeof(destination));
    RtattrAdd(&request.header, kRouteRequestBound, RTA_OIF, &index, sizeof(index));
    if (send(netlinkFd, &request, request.header.nlmsg_len, 0) < 0) {
        Log(mLog, CLogEvent::kError, "Netlink send failed ", errno);
        return false;
    }
    return true;
}

int CLinuxVpn::RtattrAdd(nlmsghdr* message, int bound, int type, const void* data, int length) {
    const long newLength = length < 0 ? bound + 1L
                                      : static_cast<long>(NLMSG_ALIGN(message->nlmsg_len)) +
                                            static_cast<long>(RTA_ALIGN(RTA_LENGTH(length)));
    if (newLength > bound) {
        Log(mLog, CLogEvent::kError, "rtattr_add error: message exceeded bound of ", bound);
        return -1;
    }
    return NLTest::addattr_l(message, bound, type, data, length);
}

CVpnWrapper::SResult CLinuxVpn::Write(const unsigned char* packet, unsigned long length) {
    const ssize_t written = write(mFd, packet, length);
    if (written >= 0 && static_cast<unsigned long>(written) == length) return {};
    return Failure("Cannot write data to VPN : ", errno);
}

bool CLinuxVpn::WaitForPacket(int fd) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    const nfds_t count = mWakeFd >= 0 ? 2 : 1;
    if (poll(waits, count, mWakeFd >= 0 ? -1 : kIdlePollMs) >= 0 || errno == EINTR) return true;
    return false;
}

CVpnWrapper::SResult CLinuxVpn::Read(
    const std::function<void(unsigned char*, unsigned long)>&& callback) {
    return ReadBatch([&callback](SPacket* packets, unsigned long count) {
        for (unsigned long i = 0; i < count; ++i) callback(packets[i].data, packets[i].length);
    });
}

CVpnWrapper::SResult CLinuxVpn::ReadBatch(const BatchCallback&& callback) {
    const int fd = mFd;
    if (fd < 0) return Failure("Cannot read data from VPN : ", EBADF);
    // Packets lie one behind the other; a read is only made while a whole packet still fits.
    // Pages the kernel never writes into are never touched, so an idle reader stays small.
    const auto arena = std::make_unique_for_overwrite<unsigned char[]>(kBatchArena);
    SPacket packets[kMaxBatch];
    while (!mHaveQuit) {
        if (!WaitForPacket(fd)) return Failure("Cannot read data from VPN : ", errno);
        unsigned long count = 0, used = 0;
        int error = 0;
        while (count < kMaxBatch && kBatchArena - used >= kMaxPacket) {
            const ssize_t length = read(fd, arena.get() + used, kMaxPacket);
            if (length < 0) {
                error = errno;
                break;
            }
            packets[count++] = {arena.get() + used, static_cast<unsigned long>(length)};
            used += AlignedLength(static_cast<unsigned long>(length));
        }
        if (mHaveQuit) break;
        if (count > 0) callback(packets, count);
        // An error behind packets already read comes back at the next read.
        if (count == 0 && error != EAGAIN && error != EINTR) {
            return Failure("Cannot read data from VPN : ", error);
        }
    }
    return {};
}

CVpnWrapper::SResult CLinuxVpn::ExcludeSocket(int) { return {}; }

void CLinuxVpn::SetHaveQuit() {
    mHaveQuit = true;
    if (mWakeFd >= 0) {
        // The counter is never read back, so the descriptor stays readable for good.
        const uint64_t one = 1;
        const ssize_t written = write(mWakeFd, &one, sizeof(one));
        (void)written;
    }
}

void CLinuxVpn::Cleanup() {
    mIndex = 0;
    const int fd = mFd.exchange(-1);
    if (fd >= 0) close(fd);
}
