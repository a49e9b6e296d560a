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

// Bytes that differ from their neighbours and do not repeat with a short period, so that a
// misplaced piece of a stream shows.
std::vector<unsigned char> Pattern(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

// Reads a stream until at least `size` bytes came, or it ends or fails (then fewer came).
std::vector<unsigned char> ReceiveAtLeast(int fd, size_t size) {
    std::vector<unsigned char> received;
    unsigned char chunk[3000];
    while (received.size() < size) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            ADD_FAILURE() << "the stream ended after " << received.size() << " bytes";
            break;
        }
        received.insert(received.end(), chunk, chunk + n);
    }
    return received;
}

TEST_F(TaskProcessorSocketTest, LargeSendCompletesOnceAfterEveryByteAndKeepsStreamOrder) {
    int server = -1;
    Socket socket = ConnectWithSmallSendBuffer(server);
    ASSERT_FALSE(HasFailure());

    // Far more than both buffers hold: the kernel takes it in several steps.
    std::vector<unsigned char> big = Pattern(100000);
    const unsigned char tail[] = "tail";
    OnLoop(processor, [&] {
        socket->Send(big.data(), big.size(), log.Make("big"));
        socket->Send(tail, 4, log.Make("tail"));
    });

    std::vector<unsigned char> received = ReceiveAtLeast(server, big.size() + 4);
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
    int server = -1;
    Socket socket = ConnectWithSmallSendBuffer(server);
    ASSERT_FALSE(HasFailure());
    // Readable and writable at once: the receive and the big send share one wake-up.
    SendText(server, "go");

    std::vector<unsigned char> big = Pattern(200000);
    const unsigned char foreign[] = "FOREIGN!";
    OnLoop(processor, [&] {
        socket->Receive(16, [&](const CSocketEvent& event) {
            log.Add("receive", event);
            socket->Send(foreign, 8, log.Make("foreign"));
        });
        socket->Send(big.data(), big.size(), log.Make("big"));
    });

    std::vector<unsigned char> received = ReceiveAtLeast(server, big.size() + 8);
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
