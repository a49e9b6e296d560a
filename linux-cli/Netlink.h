// A small rtnetlink toolkit: open a NETLINK_ROUTE socket, exchange one request with the kernel,
// append attributes, and a few conversions. Messages go to standard error, not to the log
// pipeline: the toolkit knows nothing of the engine.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>

namespace NLTest {

// Receive buffer size asked for every opened socket.
inline constexpr int rcvbuf = 1048576;

inline constexpr int kSendBufferSize = 32768;
// Smallest buffer a datagram is received into.
inline constexpr int kMinReceiveBuffer = 32768;

// One open rtnetlink socket. Used by one thread at a time.
struct rtnl_handle {
    int fd = -1;
    // Our own address as the kernel reports it after binding: replies carry its port id.
    sockaddr_nl local{};
    sockaddr_nl peer{};
    // Sequence number of the last request sent; starts at the opening time in seconds.
    uint32_t seq = 0;
    uint32_t dump = 0;
    int proto = 0;
    // Room for a caller's own context beside the handle; no operation here reads them, and
    // opening zeroes them with the rest.
    void* context = nullptr;
    int contextFlags = 0;
};

// 0, or -1 with handle->fd -1. subscriptions: multicast group mask.
int rtnl_open_byproto(rtnl_handle* handle, unsigned int subscriptions, int protocol);
int NetLinkOpen(rtnl_handle* handle, unsigned int subscriptions);
void rtnl_close(rtnl_handle* handle);

// Sends request (its sequence number is set here, and NLM_F_ACK added when no answer is wanted)
// and waits for the kernel's reply to it. 0 on success; a negative value on failure, with errno
// set when the kernel refused the request. With answer, a reply other than an acknowledgement is
// handed back in a malloc'ed buffer that the caller frees.
int rtnl_talk(rtnl_handle* handle, nlmsghdr* request, nlmsghdr** answer);

// Appends an attribute at the aligned end of message; 0, or -1 with message unchanged when the
// new length would exceed bound.
int addattr_l(nlmsghdr* message, int bound, int type, const void* data, int length);
int addattr32(nlmsghdr* message, int bound, int type, unsigned int value);

// Parses the whole text as an unsigned number below 2^32; 0, or -1 with *out unchanged.
int get_unsigned(unsigned int* out, const char* text, int base);
// Prefix length of a netmask in network byte order; -1 when its ones are not contiguous.
int mask2bits(unsigned int netmask);
// Address length in bits of the family; 0 for one without addresses here.
int af_bit_len(int family);

}  // namespace NLTest
