// One rtnetlink route lookup per question: an RTM_GETROUTE request with the destination as
// RTA_DST (and, for a flow of a known protocol, that protocol as RTA_IP_PROTO and the
// destination's port as RTA_DPORT), answered by the kernel with the route it would use
// (RTM_NEWROUTE, whose type says local, broadcast, unicast...) and the interface it leaves
// through, or with an error when it has none. A kernel older than 4.17 does not know the two
// attributes and skips them, as it skips every attribute type beyond its own.

#include "RouteLookup.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The answer is one route message with a few attributes; a page holds it with room to spare.
constexpr size_t kAnswerBuffer = 8192;
// The kernel answers at once; a socket that stays silent this long is broken, not slow.
constexpr long kAnswerTimeoutUs = 500'000;
// Answers to earlier requests that timed out may still be queued: read past a few of them.
constexpr int kMaxStaleAnswers = 16;

CRouteLookup::EVerdict VerdictOfType(unsigned char type) {
    switch (type) {
        case RTN_UNICAST:
            return CRouteLookup::EVerdict::Remote;
        case RTN_LOCAL:
        case RTN_ANYCAST:
            return CRouteLookup::EVerdict::Local;
        case RTN_BROADCAST:
        case RTN_MULTICAST:
            return CRouteLookup::EVerdict::Broadcast;
        default:
            return CRouteLookup::EVerdict::Unroutable;
    }
}

// The request: header, route message and its attributes, the largest set of them included.
struct SRequest {
    nlmsghdr header;
    rtmsg route;
    unsigned char attributes[RTA_SPACE(sizeof(in6_addr)) + RTA_SPACE(sizeof(uint8_t)) +
                             RTA_SPACE(sizeof(uint16_t))];
};

// Appends one attribute behind those the request holds.
void AddAttribute(SRequest& request, unsigned short type, const void* data, size_t length) {
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&request) +
                                                  NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    memcpy(RTA_DATA(attribute), data, length);
    request.header.nlmsg_len =
        static_cast<uint32_t>(NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(length));
}

// The request for a route to an AF_INET or AF_INET6 destination, of `protocol` to its port
// unless that is kAnyProtocol.
void FillRequest(SRequest& request, const sockaddr_storage& destination, unsigned char protocol) {
    const void* address;
    size_t addressLength;
    uint16_t port;  // network order
    if (destination.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(destination);
        address = &v4.sin_addr;
        addressLength = sizeof(in_addr);
        port = v4.sin_port;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(destination);
        address = &v6.sin6_addr;
        addressLength = sizeof(in6_addr);
        port = v6.sin6_port;
    }
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = static_cast<unsigned char>(destination.ss_family);
    request.route.rtm_dst_len = static_cast<unsigned char>(addressLength * 8);
    AddAttribute(request, RTA_DST, address, addressLength);
    if (protocol == CRouteLookup::kAnyProtocol) return;
    AddAttribute(request, RTA_IP_PROTO, &protocol, sizeof(protocol));
    AddAttribute(request, RTA_DPORT, &port, sizeof(port));
}

// How the kernel refuses a lookup for a destination it would not send to: no route
// (ENETUNREACH), an unreachable route (EHOSTUNREACH), a prohibit route (EACCES), a blackhole
// route (EINVAL).
bool IsRouteRefusal(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL;
}

// The output interface of a route message (RTA_OIF); 0 when it names none.
unsigned OutputInterface(const nlmsghdr* message) {
    const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    int remaining = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
            uint32_t index;
            memcpy(&index, RTA_DATA(attribute), sizeof(index));
            return index;
        }
    }
    return 0;
}

}  // namespace

CRouteLookup::~CRouteLookup() {
    if (mFd >= 0) close(mFd);
}

int CRouteLookup::Open() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t length = sizeof(local);
    timeval timeout{0, kAnswerTimeoutUs};
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    mFd = fd;
    mPortId = local.nl_pid;
    return 0;
}

CRouteLookup::SAnswer CRouteLookup::Lookup(const sockaddr_storage& destination,
                                           unsigned char protocol) {
    SAnswer answer;
    if (destination.ss_family != AF_INET && destination.ss_family != AF_INET6) {
        answer.error = EAFNOSUPPORT;
        return answer;
    }
    if (mFd < 0 && (answer.error = Open()) != 0) return answer;
    SRequest request{};
    FillRequest(request, destination, protocol);
    request.header.nlmsg_seq = ++mSequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(mFd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
        answer.error = errno;
        return answer;
    }
    return Receive();
}

CRouteLookup::SAnswer CRouteLookup::Receive() {
    SAnswer answer;
    alignas(nlmsghdr) unsigned char buffer[kAnswerBuffer];
    for (int datagrams = 0; datagrams <= kMaxStaleAnswers; ++datagrams) {
        ssize_t got = recv(mFd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            answer.error = errno == EAGAIN ? ETIMEDOUT : errno;
            return answer;
        }
        size_t remaining = static_cast<size_t>(got);
        for (nlmsghdr* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != mSequence || message->nlmsg_pid != mPortId) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    answer.error = EBADMSG;
                    return answer;
                }
                int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                if (error == 0) continue;  // an acknowledgement, not the answer
                answer.verdict = IsRouteRefusal(error) ? EVerdict::Unroutable : EVerdict::Failed;
                answer.error = error;
                return answer;
            }
            if (message->nlmsg_type == RTM_NEWROUTE &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                answer.verdict =
                    VerdictOfType(static_cast<const rtmsg*>(NLMSG_DATA(message))->rtm_type);
                answer.interfaceIndex = OutputInterface(message);
                return answer;
            }
        }
    }
    answer.error = EBADMSG;
    return answer;
}
