/*
 * Tests sockaddr_union's equality. Two addresses are equal only when both are AF_INET or both are
 * AF_INET6 with the same port and address bytes. sin_zero padding, the IPv6 scope id and the flow
 * info are ignored. Any other family is never equal, not even to itself. V4, V6 and Unix build the
 * inputs, and each case is compared in both orders.
 */
#include "TaskManagment/SockaddrUnion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/un.h>

#include <string>

namespace {

using TaskProcessor::sockaddr_union;

sockaddr_union V4(const char* text, uint16_t port) {
    sockaddr_union address{};
    address.sin.sin_family = AF_INET;
    address.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin.sin_addr);
    return address;
}

sockaddr_union V6(const char* text, uint16_t port, uint32_t scope = 0, uint32_t flow = 0) {
    sockaddr_union address{};
    address.sin6.sin6_family = AF_INET6;
    address.sin6.sin6_port = htons(port);
    address.sin6.sin6_scope_id = scope;
    address.sin6.sin6_flowinfo = flow;
    inet_pton(AF_INET6, text, &address.sin6.sin6_addr);
    return address;
}

sockaddr_union Unix(const char* path) {
    sockaddr_union address{};
    // The AF_UNIX form is written over the union's storage member.
    auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
    un->sun_family = AF_UNIX;
    // Copying at most size minus one bytes into a zero-filled union leaves the path
    // NUL-terminated.
    strncpy(un->sun_path, path, sizeof(un->sun_path) - 1);
    return address;
}

struct EqualityCase {
    std::string name;
    sockaddr_union a;
    sockaddr_union b;
    bool equal;
};

TEST(SockaddrUnionTest, EqualityComparesFamilyPortAndAddressOnly) {
    sockaddr_union v4WithJunk = V4("10.1.2.3", 53);
    // Filling the padding with 0xAB bytes shows that only the port and address are compared.
    memset(v4WithJunk.sin.sin_zero, 0xAB, sizeof(v4WithJunk.sin.sin_zero));
    // An IPv4-mapped IPv6 form of the same address still compares unequal, because the families
    // differ.
    sockaddr_union mapped = V6("::ffff:10.1.2.3", 53);
    const EqualityCase cases[] = {
        {"same IPv4", V4("10.1.2.3", 53), V4("10.1.2.3", 53), true},
        {"IPv4 padding ignored", v4WithJunk, V4("10.1.2.3", 53), true},
        {"IPv4 other port", V4("10.1.2.3", 53), V4("10.1.2.3", 54), false},
        {"IPv4 other address", V4("10.1.2.3", 53), V4("10.1.2.4", 53), false},
        {"same IPv6", V6("fd0d::1", 443), V6("fd0d::1", 443), true},
        {"IPv6 scope id ignored", V6("fe80::1", 443, 2), V6("fe80::1", 443, 3), true},
        {"IPv6 flow ignored", V6("fe80::1", 443, 0, 7), V6("fe80::1", 443, 0, 9), true},
        {"IPv6 other port", V6("fd0d::1", 443), V6("fd0d::1", 444), false},
        {"IPv6 other last byte", V6("fd0d::1", 443), V6("fd0d::2", 443), false},
        {"IPv6 other first byte", V6("fd0d::1", 443), V6("fc0d::1", 443), false},
        {"families differ", V4("10.1.2.3", 53), mapped, false},
        {"AF_UNIX never equal", Unix("/tmp/x"), Unix("/tmp/x"), false},
        {"AF_UNSPEC never equal", sockaddr_union{}, sockaddr_union{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // The reversed check makes sure the comparison gives the same answer whichever side each
        // address is on.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
    }
}

TEST(SockaddrUnionTest, AnAddressOfAnotherFamilyIsNotEqualToItself) {
    sockaddr_union address = Unix("/tmp/y");
    // Equality is not reflexive here, so an AF_UNIX address never matches any address, itself
    // included, in a search by ==.
    EXPECT_FALSE(address == address);
}

}  // namespace
