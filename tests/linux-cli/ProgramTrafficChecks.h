// What the program tests send through a running network and how they check it: services in the
// destination namespace, and transfers whose every byte Python's own hashlib checks on both ends.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

#include "fixtures/netns/NetNs.h"

namespace brenx_test {

inline constexpr const char* kUpPort = "5001";     // reads to the end, answers digest, size, sender
inline constexpr const char* kDownPort = "5002";   // sends n bytes made from a seed
inline constexpr const char* kEchoPort = "5003";   // echoes one message
inline constexpr const char* kStallPort = "5004";  // as 5001 after not reading for a while

// A client of the echo service at ARGV1:ARGV2 that proves the exit still carries a new flow.
inline constexpr const char* kEchoClient = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(b'still here')
print('echo ' + s.recv(100).decode())
)";

// The destination's services; prints "listening" once they all are.
inline constexpr const char* kDestination = R"(
import hashlib, random, socketserver, threading, time
class Up(socketserver.BaseRequestHandler):
    def handle(self):
        h, n = hashlib.sha256(), 0
        while True:
            b = self.request.recv(65536)
            if not b: break
            h.update(b); n += len(b)
        self.request.sendall(f"{h.hexdigest()} {n} {self.client_address[0]}\n".encode())
class Stall(Up):
    def handle(self):
        time.sleep(5)
        super().handle()
class Down(socketserver.BaseRequestHandler):
    def handle(self):
        line = b''
        while not line.endswith(b'\n'):
            b = self.request.recv(1)
            if not b: return
            line += b
        n, seed = map(int, line.split())
        self.request.sendall(random.Random(seed).randbytes(n))
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(self.request.recv(100))
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 512
for port, handler in ((5001, Up), (5002, Down), (5003, Echo), (5004, Stall)):
    threading.Thread(target=Server(('0.0.0.0', port), handler).serve_forever, daemon=True).start()
print('listening', flush=True)
threading.Event().wait()
)";

// HOST PORT N SEED: sends N seeded bytes; prints "match from SENDER" when the far end counted
// and hashed exactly them (SENDER: the address it saw), "mismatch ..." otherwise.
inline constexpr const char* kUpload = R"(
import hashlib, random, socket, sys
host, port, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = random.Random(seed).randbytes(n)
s = socket.create_connection((host, port), timeout=120)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
reply = b''
while True:
    b = s.recv(4096)
    if not b: break
    reply += b
digest, count, sender = reply.decode().split()
same = digest == hashlib.sha256(data).hexdigest() and int(count) == n
print('match' if same else 'mismatch', 'from', sender)
)";

// HOST PORT N SEED: asks for N seeded bytes; prints "match" when exactly they came.
inline constexpr const char* kDownload = R"(
import hashlib, random, socket, sys
host, port, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection((host, port), timeout=120)
s.sendall(f"{n} {seed}\n".encode())
h, got = hashlib.sha256(), 0
while True:
    b = s.recv(65536)
    if not b: break
    h.update(b); got += len(b)
expected = hashlib.sha256(random.Random(seed).randbytes(n)).hexdigest()
print('match' if h.hexdigest() == expected and got == n else 'mismatch')
)";

// The node's address on its VPN device, as the kernel shows it; empty while it has none.
inline std::string VpnAddress(const NetNs& ns) {
    auto shown = ns.Run({"ip", "-4", "-o", "addr", "show"});
    size_t at = shown.output.find("inet 172.30.");
    if (at == std::string::npos) return "";
    size_t start = at + 5;
    return shown.output.substr(start, shown.output.find('/', start) - start);
}

// Descriptors a process holds, counted in /proc: a node that loops or leaks shows here.
inline size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dir && readdir(dir)) ++count;
    if (dir) closedir(dir);
    return count;
}

}  // namespace brenx_test
