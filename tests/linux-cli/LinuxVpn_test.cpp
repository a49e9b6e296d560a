// The TUN device's start: interface, address, link state and routes as the namespace's kernel
// reports them, and what a start leaves open.
#include "LinuxVpn.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "KernelView.h"
#include "Netlink.h"
#include "TunTest.h"
#include "fixtures/netns/Command.h"

namespace tun_test {
namespace {

// 0.0.0.0/0 less a backend and a relay address, computed by Python's ipaddress module.
constexpr const char* kClientRoutesScript = R"(
import ipaddress
nets = [ipaddress.ip_network('0.0.0.0/0')]
for excluded in ('1.2.3.4/32', '5.6.7.8/32'):
    excluded = ipaddress.ip_network(excluded)
    nets = [piece for net in nets
            for piece in (net.address_exclude(excluded) if excluded.subnet_of(net) else [net])]
print('\n'.join(str(net) for net in nets))
)";

struct ServerLikeCase {
    const char* name;
    bool noRoutes;
    std::vector<std::string> routes;
};

TEST_F(TunTest, DeviceComesUpWithItsAddressAndNoRouteButItsPrefix) {
    const ServerLikeCase cases[] = {
        {"server, whose route list is ignored", true, {"10.70.0.0/16"}},
        {"client with an empty route list", false, {}},
    };
    for (const ServerLikeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        InNamespace([&] {
            CLinuxVpn vpn(log_);
            ASSERT_FALSE(StartDevice(vpn, c.noRoutes, RoutesOf(c.routes)).Failed());
            name = vpn.Name();
            ASSERT_FALSE(name.empty());

            const DeviceView view = ViewDevice(*ns_, name);
            EXPECT_TRUE(view.exists);
            EXPECT_TRUE(view.up);
            EXPECT_EQ(view.addresses, std::vector<std::string>{"172.30.0.7/16"});
            EXPECT_EQ(MainTable(*ns_), ExpectedTable(name, {}));
            EXPECT_FALSE(OwnNamespaceHasInterface(name));
        });
        // The kernel removes the interface with its last descriptor.
        EXPECT_FALSE(ViewDevice(*ns_, name).exists);
    }
}

TEST_F(TunTest, ClientRoutesEverythingButBackendAndRelay) {
    brenx_test::CommandResult computed =
        brenx_test::RunCommand({"python3", "-c", kClientRoutesScript});
    ASSERT_TRUE(computed.Succeeded()) << computed.Describe();
    const std::vector<std::string> expected = Lines(computed.output);
    ASSERT_EQ(expected.size(), 57u);

    InNamespace([&] {
        CLinuxVpn vpn(log_);
        ASSERT_FALSE(StartDevice(vpn, false, RoutesOf(expected)).Failed());
        EXPECT_EQ(MainTable(*ns_), ExpectedTable(vpn.Name(), expected));
    });
}

struct RouteListCase {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> installed;
    // A route of the loopback that exists before the device starts.
    const char* loopbackRoute;
};

// A route the kernel refuses is skipped and the rest of the list still goes in; a subnet written
// with host bits becomes the network route it stands for.
TEST_F(TunTest, RouteListInstallsWhatTheKernelAccepts) {
    const RouteListCase cases[] = {
        {"duplicate in the list",
         {"10.61.0.0/16", "10.61.0.0/16", "10.62.0.0/16"},
         {"10.61.0.0/16", "10.62.0.0/16"},
         nullptr},
        {"prefix longer than an address",
         {"10.63.0.0/16", "10.64.0.0/33", "10.65.0.0/16"},
         {"10.63.0.0/16", "10.65.0.0/16"},
         nullptr},
        {"route that exists already elsewhere",
         {"10.66.0.0/16", "10.67.0.0/16"},
         {"10.67.0.0/16"},
         "10.66.0.0/16"},
        {"host bits after the prefix",
         {"10.68.1.2/16", "10.69.128.1/17", "10.70.0.9/32"},
         {"10.68.0.0/16", "10.69.128.0/17", "10.70.0.9/32"},
         nullptr},
    };
    for (const RouteListCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loopbackRoute) {
            brenx_test::CommandResult added =
                ns_->Run({"ip", "route", "add", c.loopbackRoute, "dev", "lo"});
            ASSERT_TRUE(added.Succeeded()) << added.Describe();
        }
        InNamespace([&] {
            CLinuxVpn vpn(log_);
            ASSERT_FALSE(StartDevice(vpn, false, RoutesOf(c.given)).Failed());
            std::multiset<std::string> expected = ExpectedTable(vpn.Name(), c.installed);
            if (c.loopbackRoute) expected.insert(RouteLine(c.loopbackRoute, "lo", "boot"));
            EXPECT_EQ(MainTable(*ns_), expected);
        });
        if (c.loopbackRoute) ns_->Run({"ip", "route", "del", c.loopbackRoute, "dev", "lo"});
    }
}

// An address the kernel refuses fails the start instead of leaving a device whose every route is
// refused; the failed attempt leaves no interface behind, and the engine's retry gets a new one.
TEST_F(TunTest, RefusedAddressFailsStartWithoutLeavingAnInterface) {
    InNamespace([&] {
        CLinuxVpn vpn(log_);
        const CVpnWrapper::SResult refused = StartDevice(vpn, false, {}, /*prefixLength=*/33);
        EXPECT_TRUE(refused.Failed());
        EXPECT_EQ(refused.message, "VPN cannot be initialized");
        EXPECT_EQ(Interfaces(*ns_), std::vector<std::string>{"lo"});

        ASSERT_FALSE(StartDevice(vpn, false, RoutesOf({"10.71.0.0/16"})).Failed());
        EXPECT_EQ(Interfaces(*ns_), (std::vector<std::string>{"lo", vpn.Name()}));
        EXPECT_EQ(MainTable(*ns_), ExpectedTable(vpn.Name(), {"10.71.0.0/16"}));
    });
}

// The single steps, driven by a caller that manages its own netlink socket.
TEST_F(TunTest, CallerManagedSocketConfiguresTheInterface) {
    InNamespace([&] {
        CLinuxVpn vpn(log_);
        ASSERT_TRUE(vpn.TunConnect());
        const int netlink = vpn.NetlinkConnect();
        ASSERT_GE(netlink, 0);
        EXPECT_EQ(vpn.SetAddrIpv4(netlink, Ipv4("172.30.0.9").s_addr, 24), 0);
        EXPECT_TRUE(vpn.TunUp(netlink));
        close(netlink);

        const DeviceView view = ViewDevice(*ns_, vpn.Name());
        EXPECT_TRUE(view.up);
        EXPECT_EQ(view.addresses, std::vector<std::string>{"172.30.0.9/24"});
    });
}

// Descriptor number -> what it refers to ("/dev/net/tun", "socket:[123]", ...).
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> open;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return open;
    const int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0) open[fd] = target;
    }
    closedir(directory);
    return open;
}

// No descriptor of the device or its netlink sockets reaches a program the node starts.
TEST_F(TunTest, EveryDescriptorIsCloseOnExec) {
    InNamespace([&] {
        const std::map<int, std::string> before = OpenDescriptors();
        CLinuxVpn vpn(log_);
        ASSERT_FALSE(StartDevice(vpn, false, RoutesOf({"10.72.0.0/16"})).Failed());
        const int netlink = vpn.NetlinkConnect();
        ASSERT_GE(netlink, 0);
        NLTest::rtnl_handle handle;
        ASSERT_EQ(NLTest::NetLinkOpen(&handle, 0), 0);

        std::map<int, std::string> made;
        for (const auto& [fd, target] : OpenDescriptors()) {
            if (!before.count(fd)) made[fd] = target;
        }
        std::set<std::string> kinds;
        for (const auto& [fd, target] : made) kinds.insert(target.substr(0, target.find('[')));
        // The device, its wake-up descriptor and the two netlink sockets.
        EXPECT_EQ(made.size(), 4u);
        EXPECT_EQ(kinds, (std::set<std::string>{"/dev/net/tun", "anon_inode:", "socket:"}));

        for (const auto& [fd, target] : made) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << target;
        }
        brenx_test::CommandResult child = brenx_test::RunCommand({"ls", "-l", "/proc/self/fd/"});
        ASSERT_TRUE(child.Succeeded()) << child.Describe();
        for (const auto& [fd, target] : made) {
            EXPECT_EQ(child.output.find(target), std::string::npos) << target << " inherited";
        }
        NLTest::rtnl_close(&handle);
        close(netlink);
    });
}

}  // namespace
}  // namespace tun_test
