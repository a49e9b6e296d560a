#include "TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixtures/netns/Command.h"

namespace interop {
namespace {

constexpr const char* kTunControl = "/dev/net/tun";

bool RunIp(const std::vector<std::string>& argv, std::string* error) {
    brenx_test::CommandResult result = brenx_test::RunCommand(argv);
    if (result.Succeeded()) return true;
    *error = argv[1] + " " + argv[2] + ": " + result.Describe();
    return false;
}

}  // namespace

int OpenTunDevice(const std::string& name, const std::string& cidr, const std::string& cidr6,
                  int mtu, std::string* error) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        *error = "bad TUN name " + name;
        return -1;
    }
    int fd = open(kTunControl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string(kTunControl) + ": " + std::strerror(errno);
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        *error = std::string("TUNSETIFF: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    // No duplicate address detection: the address is usable at once, and the only other holder
    // of the prefix is the peer at the tunnel's far end.
    if (!RunIp({"ip", "addr", "add", cidr, "dev", name}, error) ||
        (!cidr6.empty() &&
         !RunIp({"ip", "-6", "addr", "add", cidr6, "dev", name, "nodad"}, error)) ||
        !RunIp({"ip", "link", "set", name, "mtu", std::to_string(mtu), "up"}, error)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace interop
