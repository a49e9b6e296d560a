#pragma once

// A relay that the test scripts by hand on 127.0.0.1, and the answers it writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/EngineTestTypes.h"
#include "common/ReceiveDatagram.h"
#include "common/TaskManagment/LoopTestSupport.h"

using LoopTestSupport::Loopback;

inline TaskProcessor::sockaddr_union Ipv4Address(const char* text) {
    TaskProcessor::sockaddr_union address{};
    address.sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin.sin_addr);
    return address;
}

// A UDP socket on 127.0.0.1 that plays the relay: the test reads what the engine sends and
// writes the answers.
class ScriptedRelay {
public:
    ScriptedRelay() {
        mFd = socket(AF_INET, SOCK_DGRAM, 0);
        auto address = Loopback(0);
        bind(mFd, &address.sa, sizeof(sockaddr_in));
        socklen_t length = sizeof(sockaddr_in);
        getsockname(mFd, &address.sa, &length);
        mPort = ntohs(address.sin.sin_port);
    }
    ~ScriptedRelay() { close(mFd); }
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    uint16_t Port() const { return mPort; }
    TaskProcessor::sockaddr_union Address() const { return Loopback(mPort); }

    // The next datagram, or false when none came within the wait.
    bool Receive(Bytes& datagram, sockaddr_in& from,
                 std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        return ReceiveDatagram(mFd, datagram, from, wait);
    }
    // The next datagram whose first bytes are these (others are skipped).
    bool ReceiveStartingWith(const Bytes& prefix, Bytes& datagram, sockaddr_in& from) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Receive(datagram, from, std::chrono::milliseconds(500))) continue;
            if (datagram.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), datagram.begin()))
                return true;
        }
        return false;
    }
    void Drain() {
        Bytes datagram;
        sockaddr_in from{};
        while (Receive(datagram, from, std::chrono::milliseconds(0))) {
        }
    }
    void SendTo(const Bytes& datagram, uint16_t port) {
        auto to = Loopback(port);
        sendto(mFd, datagram.data(), datagram.size(), 0, &to.sa, sizeof(sockaddr_in));
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

inline void PutBe64(Bytes& out, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[offset + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}
inline uint64_t GetBe64(const Bytes& in, size_t offset) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[offset + i];
    return value;
}

// A relay answer: magic, kind, config id, acknowledged beat, session token (29 bytes).
inline Bytes RelayAnswer(uint64_t configId, uint64_t ackedBeat, uint64_t sessionToken,
                         unsigned char kind = 1, size_t length = 29) {
    Bytes answer(length, 0);
    const unsigned char magic[] = {0x41, 0x15, 0x69, 0x9F};
    std::copy(magic, magic + 4, answer.begin());
    answer[4] = kind;
    if (length >= 29) {
        PutBe64(answer, 5, configId);
        PutBe64(answer, 13, ackedBeat);
        PutBe64(answer, 21, sessionToken);
    }
    return answer;
}
