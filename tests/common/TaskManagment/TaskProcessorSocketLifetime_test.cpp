// How long a socket and its descriptors live: closing, cancelling from another thread, holding
// itself while it has requests, creation, descriptors closed on exec, and a loop that has stopped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <vector>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

// Starts a second loop only after listing the open descriptors, so the difference holds exactly
// what this loop, its timer, its sockets and the test's client add.
TEST_F(TaskProcessorSocketTest, EveryDescriptorTheLoopOpensIsClosedOnExec) {
    std::set<int> before = LoopTestSupport::OpenDescriptors();
    Processor other = StartLoop();
    Timer timer;
    Socket listener = CSocket::Create(other, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Socket datagram = CSocket::Create(other, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(datagram);
    Socket accepted;
    std::atomic<bool> done{false};
    sockaddr_union address = Loopback(0);
    OnLoop(other, [&] {
        timer = TaskProcessor::CTaskProcessor::CTimer::Create(
            1000, 1000, [] {}, other);
        ASSERT_EQ(listener->Bind(&address.sa, sizeof(address.sin)), 0);
        ASSERT_EQ(listener->Listen(4), 0);
        ASSERT_EQ(listener->SetNonBlock(), 0);
        unsigned int length = sizeof(address);
        listener->GetSockName(&address.sa, &length);
        listener->Accept([&](const CSocketEvent& event) {
            // On success event.data points to a Socket for the accepted connection; copying it
            // into accepted keeps that connection open after the callback returns.
            if (!event.isError) accepted = *static_cast<Socket*>(event.data);
            done = true;
        });
    });
    ASSERT_TRUE(timer);
    // Opened with SOCK_CLOEXEC because the test's own client is among the new descriptors the loop
    // below checks.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    ASSERT_TRUE(accepted);

    std::set<int> after = LoopTestSupport::OpenDescriptors();
    int checked = 0;
    for (int fd : after) {
        // Descriptors open before the second loop started, including the fixture loop's, are not
        // this loop's and are skipped.
        if (before.count(fd) != 0) continue;
        ++checked;
        int flags = fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " survives an exec";
    }
    // Epoll, wake-up (if any), timer, two sockets, the accepted one and the test's client.
    EXPECT_GE(checked, 6);
    // Timer and sockets are closed on the loop thread first, so the loop drops its own references
    // before the test drops its.
    OnLoop(other, [&] {
        timer->CloseTimer();
        accepted->Close();
        listener->Close();
        datagram->Close();
    });
    close(client);
    // Sockets hold their loop.
    accepted.reset();
    listener.reset();
    datagram.reset();
    // StopLoop is checked only once every socket of this loop has been released.
    EXPECT_TRUE(StopLoop(other));
}

TEST_F(TaskProcessorSocketTest, CloseDropsPendingRequestsAndASecondCloseChangesNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    SharedPtr::CWeakPtr<CSocket> weak(socket);
    // first and second start at values Close is not expected to return, so a task that never ran
    // fails both checks below.
    int first = 1;
    int second = 0;
    OnLoop(processor, [&] {
        socket->Receive(10, log.Make("pending"));
        // Closing with a read pending drops that read without running its callback; the second
        // Close finds no descriptor and returns -1.
        first = socket->Close();
        second = socket->Close();
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(socket->GetFd(), -1);
    // The late datagram would complete the dropped read if it were still armed; Settle and then an
    // empty log show that nothing ran.
    send(peer, "late", 4, MSG_NOSIGNAL);
    Settle();
    EXPECT_EQ(log.Size(), 0u);

    // A request on a closed socket fails at once and leaves nothing holding the socket.
    OnLoop(processor, [&] { socket->Receive(10, log.Make("after close")); });
    // Read right after OnLoop: a request on a closed socket fails inside the call itself, with
    // EBADF and size -1, not in a later wake-up.
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_TRUE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.error, EBADF);
    EXPECT_EQ(log.At(0).event.size, -1);
    socket.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(TaskProcessorSocketTest, CancelIOFromAnotherThreadDropsRequestsAndKeepsTheDescriptor) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    OnLoop(processor, [&] { socket->Receive(10, log.Make("cancelled")); });
    // Called from the test thread, not the loop; the queued read must be dropped without a
    // callback while the descriptor stays open, as the fcntl check confirms.
    socket->CancelIO();
    SendText(peer, "data");
    Settle();
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_NE(fcntl(socket->GetFd(), F_GETFD), -1);

    // Requests after a cancel arm the descriptor afresh.
    OnLoop(processor, [&] { socket->Receive(10, log.Make("after cancel")); });
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_EQ(log.At(0).name, "after cancel");
    EXPECT_EQ(log.At(0).bytes, "data");
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, SocketThatHadRequestsHoldsItselfUntilClosed) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    SharedPtr::CWeakPtr<CSocket> weak(socket);
    OnLoop(processor, [&] { socket->Receive(10, log.Make("pending")); });
    // Dropping the test's only reference does not free the socket, because its pending read keeps
    // it alive.
    socket.reset();
    // Still waiting for its datagram, which arrives to a live socket.
    SendText(peer, "x");
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_EQ(log.At(0).bytes, "x");
    ASSERT_FALSE(weak.expired());
    // lock() makes a temporary reference that ends with the call, so after Close nothing is left
    // to hold the socket.
    OnLoop(processor, [&] { weak.lock()->Close(); });
    EXPECT_TRUE(weak.expired());
}

TEST(TaskProcessorSocketCreateTest, CreationNeedsALoopAndADescriptor) {
    Processor none;
    // An empty processor gives Create nothing to attach to, so it returns an empty pointer.
    EXPECT_FALSE(CSocket::Create(none, AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    // An invalid descriptor here, and on the next line a protocol the kernel rejects, both make
    // Create return an empty pointer.
    EXPECT_FALSE(CSocket::Create(processor, -1));
    EXPECT_FALSE(CSocket::Create(processor, AF_INET, SOCK_DGRAM, 12345));
    Socket socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(socket->Init(AF_INET, SOCK_DGRAM, IPPROTO_UDP));  // already has one
    EXPECT_EQ(socket->Close(), 0);
    EXPECT_FALSE(socket->Init(AF_INET, SOCK_DGRAM, IPPROTO_UDP));  // closed for good
    processor->Cleanup();
}

TEST(TaskProcessorSocketStoppedLoopTest, RequestsFailAtOnceAndLeaveNothingHoldingTheSocket) {
    Processor processor = StartLoop();
    int listener = TcpListener();
    sockaddr_union target = Loopback(LocalPort(listener));
    // Cleanup runs before any socket exists, so every request below has no working loop and must
    // fail inside its own call.
    processor->Cleanup();
    const unsigned char byte = 0;
    struct Case {
        const char* name;
        uint32_t kind;
        std::function<void(CSocket&, CSocket::Callback)> issue;
    };
    const Case cases[] = {
        {"Receive", CSocketEvent::kReceive, [](CSocket& s, auto cb) { s.Receive(8, cb); }},
        {"ReceiveFrom", CSocketEvent::kReceive, [](CSocket& s, auto cb) { s.ReceiveFrom(8, cb); }},
        {"Accept", CSocketEvent::kAccept, [](CSocket& s, auto cb) { s.Accept(cb); }},
        {"Send", CSocketEvent::kSend, [&](CSocket& s, auto cb) { s.Send(&byte, 1, cb); }},
        {"SendTo", CSocketEvent::kSend,
         [&](CSocket& s, auto cb) { s.SendTo(&byte, 1, target, sizeof(target.sin), cb); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_TRUE(socket);
        SharedPtr::CWeakPtr<CSocket> weak(socket);
        std::vector<CSocketEvent> events;
        // events is checked right after issue returns, so the failure callback must have run
        // synchronously, exactly once.
        c.issue(*socket, [&](const CSocketEvent& event) { events.push_back(event); });
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].isError);
        EXPECT_EQ(events[0].size, -1);
        EXPECT_EQ(events[0].kind, c.kind);
        socket.reset();
        // An expired weak pointer shows the failed request left no reference holding the socket.
        EXPECT_TRUE(weak.expired());
    }

    // A stream connect under way returns the failure instead and calls nothing.
    Socket stream = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(stream);
    SharedPtr::CWeakPtr<CSocket> weak(stream);
    bool called = false;
    // A TCP connect reports this failure through its result code and never calls the callback.
    CProcessingResultCode result = stream->Connect(&target.sa, sizeof(target.sin),
                                                   [&](const CSocketEvent&) { called = true; });
    EXPECT_EQ(result.message, "epoll event cannot be created: epoll not exists");
    EXPECT_FALSE(called);
    stream.reset();
    EXPECT_TRUE(weak.expired());

    // listener is a plain descriptor and this test has no fixture to close it, so it is closed
    // here.
    close(listener);
    EXPECT_TRUE(StopLoop(processor));
}

}  // namespace
