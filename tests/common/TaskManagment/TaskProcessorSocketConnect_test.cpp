// Connecting stream sockets and accepting connections on the loop.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

TEST_F(TaskProcessorSocketTest, ConnectOutcomesOfStreamSocketsArriveLaterOnTheLoop) {
    int listener = Keep(TcpListener());
    struct Case {
        const char* name;
        uint16_t port;
        bool refused;
    };
    // The closed port gives a refusal; the listener's port is accepted into its backlog without
    // anyone calling accept.
    const Case cases[] = {{"refused", ClosedPort(SOCK_STREAM), true},
                          {"accepted", LocalPort(listener), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own log, but it takes the fixture's loop thread so that onLoopThread
        // can still be judged.
        CEventLog connects;
        connects.loopThread = log.loopThread;
        Socket socket = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(socket);
        std::atomic<bool> returned{false};
        bool returnedBeforeCallback = false;
        sockaddr_union target = Loopback(c.port);
        OnLoop(processor, [&] {
            CProcessingResultCode result =
                socket->Connect(&target.sa, sizeof(target.sin), [&](const CSocketEvent& event) {
                    // Connect's call and its callback both run on the loop thread, so true here
                    // means the callback ran in a later pass after Connect had returned.
                    returnedBeforeCallback = returned;
                    connects.Add("connect", event);
                });
            EXPECT_FALSE(result.Failed());
            returned = true;
        });
        ASSERT_TRUE(connects.WaitForSize(1));
        CEventLog::Entry entry = connects.At(0);
        EXPECT_TRUE(returnedBeforeCallback);
        EXPECT_TRUE(entry.onLoopThread);
        EXPECT_EQ(entry.event.kind, CSocketEvent::kConnect);
        EXPECT_EQ(entry.event.isError, c.refused);
        EXPECT_EQ(entry.event.error, c.refused ? ECONNREFUSED : 0);
        // A refusal reports ECONNREFUSED and a size of -1; a completed connect reports no error
        // and a size of 0.
        EXPECT_EQ(entry.event.size, c.refused ? -1 : 0);
        CloseAndRelease(socket);
    }
}

TEST_F(TaskProcessorSocketTest, AcceptedConnectionLivesOnlyAsLongAsTheCallbackKeepsIt) {
    Socket listener = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(listener);
    sockaddr_union address = Loopback(0);
    uint16_t port = 0;
    // Binding to port 0 lets the kernel pick a port, which is then read back on the loop.
    OnLoop(processor, [&] {
        ASSERT_EQ(listener->Bind(&address.sa, sizeof(address.sin)), 0);
        ASSERT_EQ(listener->Listen(8), 0);
        ASSERT_EQ(listener->SetNonBlock(), 0);
        sockaddr_union bound{};
        unsigned int length = sizeof(bound);
        listener->GetSockName(&bound.sa, &length);
        port = ntohs(bound.sin.sin_port);
    });
    sockaddr_union target = Loopback(port);

    // Ignored: the connection is closed right after the callback.
    OnLoop(processor, [&] { listener->Accept(log.Make("ignored")); });
    int first = Keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(first, &target.sa, sizeof(target.sin)), 0);
    ASSERT_TRUE(log.WaitForSize(1));
    CSocketEvent accepted = log.At(0).event;
    EXPECT_FALSE(accepted.isError);
    EXPECT_EQ(accepted.kind, CSocketEvent::kAccept);
    EXPECT_GT(accepted.size, 0);
    sockaddr_union peer{};
    memcpy(&peer, &accepted.address, sizeof(peer));
    // The reported address is the connecting client's own loopback address and port.
    EXPECT_TRUE(peer == Loopback(LocalPort(first)));
    char byte = 0;
    // The client reads end-of-stream because the callback did not keep the accepted socket.
    EXPECT_EQ(recv(first, &byte, 1, 0), 0);

    // Kept: the new socket works on the same loop.
    Socket kept;
    OnLoop(processor, [&] {
        listener->Accept([&](const CSocketEvent& event) {
            // The event's data points at the new Socket. Copying it is what keeps the connection
            // alive past the callback.
            kept = *static_cast<Socket*>(event.data);
            kept->Receive(16, log.Make("kept"));
        });
    });
    int second = Keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(second, &target.sa, sizeof(target.sin)), 0);
    SendText(second, "hello");
    ASSERT_TRUE(log.WaitForSize(2));
    EXPECT_EQ(log.At(1).bytes, "hello");
    CloseAndRelease(kept);
    CloseAndRelease(listener);
}

}  // namespace
