// What the queued socket's tests share: a loop of their own, a log of completions as the loop
// thread saw them, and loopback sockets made by hand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopTestSupport.h"
#include "TaskManagment/TaskProcessorSocketAuto.h"

namespace SocketTestSupport {

using LoopTestSupport::Loopback;
using LoopTestSupport::OnLoop;
using LoopTestSupport::StartLoop;
using LoopTestSupport::StopLoop;
using LoopTestSupport::WaitFor;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;
using TaskProcessor::sockaddr_union;
using Processor = SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>;
using Socket = SharedPtr::CSharedPtr<CSocket>;
using Timer = std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer>;

// Completions as the loop thread saw them, read by the test thread.
class CEventLog {
public:
    struct Entry {
        std::string name;
        CSocketEvent event;
        std::string bytes;  // received bytes, copied while they were valid
        bool onLoopThread;
    };

    CSocket::Callback Make(std::string name) {
        return [this, name](const CSocketEvent& event) { Add(name, event); };
    }
    void Add(const std::string& name, const CSocketEvent& event) {
        std::string bytes;
        if (event.kind == CSocketEvent::kReceive && event.size > 0) {
            bytes.assign(static_cast<const char*>(event.data), static_cast<size_t>(event.size));
        }
        bool onLoop = pthread_equal(pthread_self(), loopThread) != 0;
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({name, event, bytes, onLoop});
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries.size();
    }
    Entry At(size_t i) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries.at(i);
    }
    bool WaitForSize(size_t n) {
        return WaitFor([&] { return Size() >= n; });
    }

    pthread_t loopThread{};

private:
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

inline sockaddr_union LocalAddress(int fd) {
    sockaddr_union address{};
    socklen_t length = sizeof(address);
    getsockname(fd, &address.sa, &length);
    return address;
}

inline uint16_t LocalPort(int fd) { return ntohs(LocalAddress(fd).sin.sin_port); }

inline int BoundUdp() {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    return fd;
}

// A receiver that holds everything a test sends without reading in between; the forced size
// needs root (as CI runs), the plain one is the fallback. A blocking read of the test thread
// gives up should a datagram never come.
inline int HoldingUdp() {
    int fd = BoundUdp();
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

// A loopback port with nothing behind it.
inline uint16_t ClosedPort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    uint16_t port = LocalPort(fd);
    close(fd);
    return port;
}

inline int TcpListener(int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(int));
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    listen(fd, 8);
    return fd;
}

inline void SendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

class TaskProcessorSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        processor = StartLoop();
        OnLoop(processor, [this] { log.loopThread = pthread_self(); });
    }
    void TearDown() override {
        for (auto& fd : plainFds) close(fd);
        EXPECT_TRUE(StopLoop(processor));
    }

    // Wraps a descriptor for the loop; the socket layer owns it from here on.
    Socket Wrap(int fd) {
        Socket wrapped = CSocket::Create(processor, fd);
        EXPECT_TRUE(wrapped);
        EXPECT_EQ(wrapped->SetNonBlock(), 0);
        return wrapped;
    }
    int Keep(int fd) {
        plainFds.push_back(fd);
        return fd;
    }
    // A TCP stream on loopback whose client end, wrapped for the loop, has a small send buffer:
    // a large send is taken by the kernel in several steps. The server end is a plain descriptor
    // that the test reads; both close with the fixture.
    Socket ConnectWithSmallSendBuffer(int& server) {
        int listener = Keep(TcpListener(4096));
        int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int small = 4096;
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        sockaddr_union address = Loopback(LocalPort(listener));
        EXPECT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
        server = Keep(accept(listener, nullptr, nullptr));
        return Wrap(client);
    }
    // Closes on the loop thread and checks that nothing keeps the socket alive afterwards.
    void CloseAndRelease(Socket& socket) {
        SharedPtr::CWeakPtr<CSocket> weak(socket);
        OnLoop(processor, [&] { socket->Close(); });
        socket.reset();
        EXPECT_TRUE(weak.expired());
    }
    // One more pass through the loop, so that anything a wake-up would do has been done.
    void Settle() {
        std::atomic<bool> ran{false};
        processor->RunAsyncTask([&] { ran = true; });
        ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    }

    Processor processor;
    CEventLog log;
    std::vector<int> plainFds;
};

}  // namespace SocketTestSupport
