// One engine tunnel between a TUN device and a UDP peer, for interop tests against a reference
// WireGuard peer. Runs inside a test's namespace until SIGTERM or SIGINT.
//
//   wg_interop_driver --tun NAME --address CIDR [--address6 CIDR] [--mtu N] --listen PORT --peer
//   IPv4:PORT
//                     --private-key-file PATH --peer-public-key BASE64 [--keepalive SECONDS]
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DriverLines.h"
#include "DriverOptions.h"
#include "PacketPump.h"
#include "TunDevice.h"
#include "brenx_wg.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void PrintEngineLine(const char* line) { std::fputs(line, stderr); }

int OpenUdpSocket(uint16_t port, std::string* error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        *error = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "driver: %s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    interop::DriverOptions options;
    std::string error;
    if (!interop::ParseDriverOptions({argv + 1, argv + argc}, &options, &error)) return Fail(error);

    brenx_wg_set_log_hook(PrintEngineLine);
    brenx_wg_tunnel* tunnel =
        brenx_wg_tunnel_new(options.privateKey.c_str(), options.peerPublicKey.c_str(), nullptr,
                            options.keepaliveSeconds, 0);
    if (!tunnel) return Fail("the engine refused the keys");

    int tun = interop::OpenTunDevice(options.tunName, options.tunAddress, options.tunAddress6,
                                     options.mtu, &error);
    int udp = tun < 0 ? -1 : OpenUdpSocket(options.listenPort, &error);
    if (tun < 0 || udp < 0) {
        if (tun >= 0) close(tun);
        brenx_wg_tunnel_free(tunnel);
        return Fail(error);
    }

    InstallStopHandlers();
    std::printf("%s\n", interop::kDriverReadyLine);
    std::fflush(stdout);

    interop::PacketPump pump(tunnel, {tun, udp, options.peer, options.routes});
    int code = pump.Run(g_stop);
    pump.PrintSummary();

    close(udp);
    close(tun);
    brenx_wg_tunnel_free(tunnel);
    brenx_wg_set_log_hook(nullptr);
    return code;
}
