#include "Netlink.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace NLTest {
namespace {

constexpr socklen_t kAddressLength = sizeof(sockaddr_nl);
constexpr int kHeaderLength = sizeof(nlmsghdr);
constexpr int kErrorRecordLength = sizeof(nlmsgerr);

static_assert(kAddressLength == 12 && kHeaderLength == 16 && kErrorRecordLength == 20);

// Receives one datagram. Interrupted and empty non-blocking receives are simply tried again.
// The byte count, or a negative error number.
int __rtnl_recvmsg(int fd, msghdr* message, int flags) {
    for (;;) {
        const ssize_t received = recvmsg(fd, message, flags);
        if (received > 0) return static_cast<int>(received);
        if (received == 0) {
            fprintf(stderr, "EOF on netlink\n");
            return -ENODATA;
        }
        const int error = errno;
        if (error == EINTR || error == EAGAIN) continue;
        fprintf(stderr, "netlink receive error %s (%d)\n", strerror(error), error);
        return -error;
    }
}

// One received datagram in a malloc'ed buffer.
struct Datagram {
    char* data = nullptr;
    int size = 0;
    bool truncated = false;
    sockaddr_nl from{};
};

// 0 with the next datagram in out, or the negative result the exchange ends with. The datagram's
// size is peeked first, so a reply of any size is read whole.
int ReceiveDatagram(int fd, Datagram* out) {
    iovec vector{nullptr, 0};
    msghdr message{};
    message.msg_name = &out->from;
    message.msg_namelen = kAddressLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const int size = __rtnl_recvmsg(fd, &message, MSG_PEEK | MSG_TRUNC);
    if (size < 0) return size;

    const size_t capacity = static_cast<size_t>(std::max(size, kMinReceiveBuffer));
    out->data = static_cast<char*>(malloc(capacity));
    if (out->data == nullptr) {
        fprintf(stderr, "malloc error: not enough buffer\n");
        return -ENOMEM;
    }
    vector = {out->data, capacity};
    message.msg_namelen = kAddressLength;
    const int received = __rtnl_recvmsg(fd, &message, 0);
    if (received < 0) {
        free(out->data);
        out->data = nullptr;
        return received;
    }
    // A sender address of another size means the socket is not what we opened: give up on this
    // exchange rather than on the whole process.
    if (message.msg_namelen != kAddressLength) {
        fprintf(stderr, "sender address length == %d\n", static_cast<int>(message.msg_namelen));
        free(out->data);
        out->data = nullptr;
        return -1;
    }
    out->size = received;
    out->truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return 0;
}

// A reply to our request: from the kernel, to our port, carrying the request's number (or the one
// before it).
bool IsOurReply(const rtnl_handle& handle, const Datagram& datagram, const nlmsghdr& header,
                uint32_t seq) {
    return datagram.from.nl_pid == 0 && header.nlmsg_pid == handle.local.nl_pid &&
           header.nlmsg_seq >= seq - 1 && header.nlmsg_seq <= seq;
}

// Walks the messages of one datagram. True when the exchange ends, with its result in *result;
// false when it waits for the next datagram. The datagram's buffer is freed unless handed over.
bool WalkDatagram(const rtnl_handle& handle, uint32_t seq, Datagram& datagram, nlmsghdr** answer,
                  int rounds, int* result) {
    int remaining = datagram.size;
    char* at = datagram.data;
    while (remaining >= kHeaderLength) {
        nlmsghdr* header = reinterpret_cast<nlmsghdr*>(at);
        const int length = static_cast<int>(header->nlmsg_len);
        if (length < kHeaderLength || length > remaining) {
            if (datagram.truncated) {
                fprintf(stderr, "Truncated message\n");
            } else {
                fprintf(stderr, "!!!malformed message: len=%d\n", length);
            }
            free(datagram.data);
            *result = -1;
            return true;
        }
        if (IsOurReply(handle, datagram, *header, seq)) {
            const bool isError = header->nlmsg_type == NLMSG_ERROR;
            int error = 0;
            if (isError) {
                if (length - kHeaderLength < kErrorRecordLength) {
                    fprintf(stderr, "ERROR truncated\n");
                    free(datagram.data);
                    *result = -1;
                    return true;
                }
                error = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            }
            if (error != 0) {
                free(datagram.data);
                errno = -error;
                *result = -(rounds + 1);
                return true;
            }
            if (answer != nullptr) {
                // The caller reads its reply at the start of the buffer it frees.
                if (at != datagram.data) memmove(datagram.data, at, static_cast<size_t>(length));
                *answer = reinterpret_cast<nlmsghdr*>(datagram.data);
                *result = 0;
                return true;
            }
            if (isError) {
                free(datagram.data);
                *result = 0;
                return true;
            }
            fprintf(stderr, "Unexpected reply!!!\n");
        }
        const int step = std::min(static_cast<int>(NLMSG_ALIGN(length)), remaining);
        remaining -= step;
        at += step;
    }
    free(datagram.data);
    if (datagram.truncated) {
        fprintf(stderr, "Message truncated\n");
    } else if (remaining != 0) {
        fprintf(stderr, "!!!Remnant of size %d\n", remaining);
        *result = -1;
        return true;
    }
    return false;
}

int FailOpen(rtnl_handle* handle) {
    close(handle->fd);
    handle->fd = -1;
    return -1;
}

}  // namespace

int rtnl_open_byproto(rtnl_handle* handle, unsigned int subscriptions, int protocol) {
    *handle = rtnl_handle{};
    handle->proto = protocol;
    handle->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (handle->fd < 0) {
        perror("Cannot open netlink socket");
        handle->fd = -1;
        return -1;
    }
    const int sendBuffer = kSendBufferSize;
    if (setsockopt(handle->fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) < 0) {
        perror("SO_SNDBUF");
        return FailOpen(handle);
    }
    if (setsockopt(handle->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0) {
        perror("SO_RCVBUF");
        return FailOpen(handle);
    }
    // Extended acknowledgements only add detail to refusals; kernels without them still work.
    const int on = 1;
    setsockopt(handle->fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on));

    handle->local.nl_family = AF_NETLINK;
    handle->local.nl_groups = subscriptions;
    if (bind(handle->fd, reinterpret_cast<sockaddr*>(&handle->local), kAddressLength) < 0) {
        perror("Cannot bind netlink socket");
        return FailOpen(handle);
    }
    socklen_t length = kAddressLength;
    if (getsockname(handle->fd, reinterpret_cast<sockaddr*>(&handle->local), &length) < 0) {
        perror("Cannot getsockname");
        return FailOpen(handle);
    }
    if (length != kAddressLength) {
        fprintf(stderr, "Wrong address length %d\n", static_cast<int>(length));
        return FailOpen(handle);
    }
    if (handle->local.nl_family != AF_NETLINK) {
        fprintf(stderr, "Wrong address family %d\n", handle->local.nl_family);
        return FailOpen(handle);
    }
    handle->seq = static_cast<uint32_t>(time(nullptr));
    return 0;
}

int NetLinkOpen(rtnl_handle* handle, unsigned int subscriptions) {
    return rtnl_open_byproto(handle, subscriptions, NETLINK_ROUTE);
}

void rtnl_close(rtnl_handle* handle) {
    if (handle->fd >= 0) {
        close(handle->fd);
        handle->fd = -1;
    }
}

int rtnl_talk(rtnl_handle* handle, nlmsghdr* request, nlmsghdr** answer) {
    const uint32_t seq = ++handle->seq;
    request->nlmsg_seq = seq;
    if (answer == nullptr) request->nlmsg_flags |= NLM_F_ACK;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec vector{request, request->nlmsg_len};
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = kAddressLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (sendmsg(handle->fd, &message, 0) < 0) {
        perror("Cannot talk to rtnetlink");
        return -1;
    }

    for (int rounds = 0;; ++rounds) {
        Datagram datagram;
        const int received = ReceiveDatagram(handle->fd, &datagram);
        if (received < 0) return received;
        int result = 0;
        if (WalkDatagram(*handle, seq, datagram, answer, rounds, &result)) return result;
    }
}

int addattr_l(nlmsghdr* message, int bound, int type, const void* data, int length) {
    const long newLength = length < 0 ? LONG_MAX
                                      : static_cast<long>(NLMSG_ALIGN(message->nlmsg_len)) +
                                            static_cast<long>(RTA_ALIGN(RTA_LENGTH(length)));
    if (newLength > bound) {
        fprintf(stderr, "addattr_l ERROR: message exceeded bound of %d\n", bound);
        return -1;
    }
    rtattr* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) +
                                                  NLMSG_ALIGN(message->nlmsg_len));
    attribute->rta_type = static_cast<unsigned short>(type);
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    if (length > 0) memcpy(RTA_DATA(attribute), data, static_cast<size_t>(length));
    message->nlmsg_len = static_cast<uint32_t>(newLength);
    return 0;
}

int addattr32(nlmsghdr* message, int bound, int type, unsigned int value) {
    return addattr_l(message, bound, type, &value, sizeof(value));
}

int get_unsigned(unsigned int* out, const char* text, int base) {
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, base);
    if (end == text || *end != '\0' || errno == ERANGE || value > UINT_MAX) return -1;
    *out = static_cast<unsigned int>(value);
    return 0;
}

int mask2bits(unsigned int netmask) {
    const uint32_t mask = ntohl(netmask);
    const uint32_t hostBits = ~mask;
    if ((hostBits & (hostBits + 1)) != 0) return -1;
    return std::countl_one(mask);
}

int af_bit_len(int family) {
    switch (family) {
        case AF_INET6:
            return 128;
        case AF_MPLS:
            return 20;
        case AF_INET:
            return 32;
        default:
            return 0;
    }
}

}  // namespace NLTest
