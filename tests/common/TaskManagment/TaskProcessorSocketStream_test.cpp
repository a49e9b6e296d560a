// Stream sockets sending and receiving: large and partial sends keep the stream's order, and a
// peer that closes or hangs up completes the pending read.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

TEST_F(TaskProcessorSocketTest, LargeSendCompletesOnceAfterEveryByteAndKeepsStreamOrder) {
    int listener = Keep(TcpListener(4096));
    int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_union address = Loopback(LocalPort(listener));
    ASSERT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
    int server = Keep(accept(listener, nullptr, nullptr));
    Socket socket = Wrap(client);

    // Far more than both buffers hold: the kernel takes it in several steps.
    std::vector<unsigned char> big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const unsigned char tail[] = "tail";
    OnLoop(processor, [&] {
        socket->Send(big.data(), big.size(), log.Make("big"));
        socket->Send(tail, 4, log.Make("tail"));
    });

    std::vector<unsigned char> received;
    unsigned char chunk[3000];
    while (received.size() < big.size() + 4) {
        ssize_t n = recv(server, chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk, chunk + n);
    }
    ASSERT_TRUE(log.WaitForSize(2));
    Settle();
    ASSERT_EQ(log.Size(), 2u);
    EXPECT_EQ(log.At(0).name, "big");
    EXPECT_FALSE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.size, 100000);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kSend);
    EXPECT_EQ(log.At(1).name, "tail");
    EXPECT_EQ(log.At(1).event.size, 4);
    ASSERT_EQ(received.size(), big.size() + 4);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin()));
    EXPECT_EQ(std::string(received.end() - 4, received.end()), "tail");
    CloseAndRelease(socket);
}

// A relay copies one stream into another with Send: a send queued by the receive completion that
// runs in the same wake-up must not land inside the rest of a send the kernel took only in part.
TEST_F(TaskProcessorSocketTest, SendQueuedDuringAPartialSendFollowsItsRemainder) {
    int listener = Keep(TcpListener(4096));
    int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_union address = Loopback(LocalPort(listener));
    ASSERT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
    int server = Keep(accept(listener, nullptr, nullptr));
    Socket socket = Wrap(client);
    // Readable and writable at once: the receive and the big send share one wake-up.
    SendText(server, "go");

    std::vector<unsigned char> big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const unsigned char foreign[] = "FOREIGN!";
    OnLoop(processor, [&] {
        socket->Receive(16, [&](const CSocketEvent& event) {
            log.Add("receive", event);
            socket->Send(foreign, 8, log.Make("foreign"));
        });
        socket->Send(big.data(), big.size(), log.Make("big"));
    });

    std::vector<unsigned char> received;
    unsigned char chunk[3000];
    while (received.size() < big.size() + 8) {
        ssize_t n = recv(server, chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk, chunk + n);
    }
    ASSERT_TRUE(log.WaitForSize(3));
    EXPECT_EQ(log.At(0).bytes, "go");
    ASSERT_EQ(received.size(), big.size() + 8);
    auto mismatch = std::mismatch(big.begin(), big.end(), received.begin());
    EXPECT_EQ(mismatch.first - big.begin(), ptrdiff_t(big.size())) << "foreign bytes in the stream";
    EXPECT_EQ(std::string(received.end() - 8, received.end()), "FOREIGN!");
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, ReceiveAfterThePeerClosedReportsZeroBytes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket socket = Wrap(pair[0]);
    close(pair[1]);
    OnLoop(processor, [&] { socket->Receive(32, log.Make("eof")); });
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_FALSE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.size, 0);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kReceive);
    CloseAndRelease(socket);
}

// A hang-up that leaves nothing to read (a listener that was shut down, a stream that was never
// connected) would never report EPOLLIN: the pending read has to meet the hang-up instead of
// re-arming, which wakes the loop again at once, for good.
TEST_F(TaskProcessorSocketTest, HangUpCompletesAPendingReadWithWhatTheReadMeets) {
    struct Case {
        const char* name;
        uint32_t kind;
        bool isError;
        int error;
        int64_t size;
    };
    const Case cases[] = {
        {"listener shut down", CSocketEvent::kAccept, true, EINVAL, -1},
        {"stream never connected", CSocketEvent::kReceive, true, ENOTCONN, -1},
        {"connection closed by its peer", CSocketEvent::kReceive, false, 0, 0},
    };
    int listener = Keep(TcpListener());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventLog reads;
        Socket socket = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(socket);
        ASSERT_EQ(socket->SetNonBlock(), 0);
        sockaddr_union any = Loopback(0);
        sockaddr_union server = Loopback(LocalPort(listener));
        OnLoop(processor, [&] {
            if (c.kind == CSocketEvent::kAccept) {
                ASSERT_EQ(socket->Bind(&any.sa, sizeof(any.sin)), 0);
                ASSERT_EQ(socket->Listen(4), 0);
                socket->Accept(reads.Make("accept"));
                ASSERT_EQ(socket->Shutdown(SHUT_RDWR), 0);
            } else if (c.isError) {
                socket->Receive(16, reads.Make("receive"));
            }
        });
        if (c.kind == CSocketEvent::kReceive && !c.isError) {
            ASSERT_EQ(connect(socket->GetFd(), &server.sa, sizeof(server.sin)) == 0 ||
                          errno == EINPROGRESS,
                      true);
            int accepted = accept(listener, nullptr, nullptr);
            ASSERT_NE(accepted, -1);
            close(accepted);
            OnLoop(processor, [&] { socket->Receive(16, reads.Make("receive")); });
        }
        ASSERT_TRUE(reads.WaitForSize(1));
        EXPECT_EQ(reads.At(0).event.kind, c.kind);
        EXPECT_EQ(reads.At(0).event.isError, c.isError);
        EXPECT_EQ(reads.At(0).event.error, c.error);
        EXPECT_EQ(reads.At(0).event.size, c.size);
        CloseAndRelease(socket);
    }
}

}  // namespace
