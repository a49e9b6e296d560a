// How one wake-up of the loop serves a socket's queued requests: which complete, in what order,
// and what a completion that closes or reuses a socket leaves to the rest of the walk.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

TEST_F(TaskProcessorSocketTest, EachReadWakeUpServesOnlyTheEarliestReceive) {
    int peer = Keep(BoundUdp());
    Socket socket = Wrap(BoundUdp());
    sockaddr_union target = Loopback(LocalPort(socket->GetFd()));
    OnLoop(processor, [&] {
        socket->ReceiveFrom(100, log.Make("first"));
        socket->ReceiveFrom(100, log.Make("second"));
    });

    ASSERT_EQ(sendto(peer, "one", 3, 0, &target.sa, sizeof(target.sin)), 3);
    ASSERT_TRUE(log.WaitForSize(1));
    Settle();
    ASSERT_EQ(log.Size(), 1u);  // the second did not meet an empty socket
    EXPECT_EQ(log.At(0).name, "first");
    EXPECT_EQ(log.At(0).bytes, "one");

    ASSERT_EQ(sendto(peer, "two", 3, 0, &target.sa, sizeof(target.sin)), 3);
    ASSERT_TRUE(log.WaitForSize(2));
    CEventLog::Entry second = log.At(1);
    EXPECT_EQ(second.name, "second");
    EXPECT_EQ(second.bytes, "two");
    EXPECT_FALSE(second.event.isError);
    EXPECT_EQ(second.event.kind, CSocketEvent::kReceive);
    EXPECT_TRUE(second.onLoopThread);
    sockaddr_union sender{};
    memcpy(&sender, &second.event.address, sizeof(sender));
    EXPECT_TRUE(sender == Loopback(LocalPort(peer)));
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, ReadAndWriteRequestsReadyTogetherCompleteInQueueOrder) {
    struct Case {
        bool receiveFirst;
    };
    for (Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.receiveFirst ? "receive first" : "send first");
        CEventLog order;
        order.loopThread = log.loopThread;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        int peer = Keep(pair[1]);
        Socket socket = Wrap(pair[0]);
        SendText(peer, "ping");
        const unsigned char pong[] = {'p', 'o', 'n', 'g'};
        OnLoop(processor, [&] {
            if (c.receiveFirst) socket->Receive(16, order.Make("receive"));
            socket->Send(pong, sizeof(pong), order.Make("send"));
            if (!c.receiveFirst) socket->Receive(16, order.Make("receive"));
        });
        ASSERT_TRUE(order.WaitForSize(2));
        EXPECT_EQ(order.At(0).name, c.receiveFirst ? "receive" : "send");
        CEventLog::Entry received = order.At(c.receiveFirst ? 0 : 1);
        CEventLog::Entry sent = order.At(c.receiveFirst ? 1 : 0);
        EXPECT_EQ(received.bytes, "ping");
        EXPECT_EQ(sent.event.size, 4);
        EXPECT_EQ(sent.event.kind, CSocketEvent::kSend);
        char buffer[8] = {};
        EXPECT_EQ(recv(peer, buffer, sizeof(buffer), 0), 4);
        EXPECT_STREQ(buffer, "pong");
        CloseAndRelease(socket);
    }
}

TEST_F(TaskProcessorSocketTest, ErrorWakeUpCompletesEveryQueuedRequestWithItsOwnError) {
    // A connected UDP socket whose peer port is closed: the ICMP answer leaves a pending
    // ECONNREFUSED, reported as EPOLLERR.
    Socket socket = Wrap(BoundUdp());
    sockaddr_union closed = Loopback(ClosedPort(SOCK_DGRAM));
    ASSERT_EQ(connect(socket->GetFd(), &closed.sa, sizeof(closed.sin)), 0);
    OnLoop(processor, [&] {
        socket->Receive(100, log.Make("first"));
        socket->Receive(100, log.Make("second"));
    });
    ASSERT_EQ(send(socket->GetFd(), "x", 1, 0), 1);

    ASSERT_TRUE(log.WaitForSize(2));
    // The first read takes the pending error; the second finds nothing to read.
    EXPECT_TRUE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.error, ECONNREFUSED);
    EXPECT_EQ(log.At(0).event.size, -1);
    EXPECT_TRUE(log.At(1).event.isError);
    EXPECT_EQ(log.At(1).event.error, EAGAIN);
    EXPECT_EQ(log.At(1).event.kind, CSocketEvent::kReceive);
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, CallbackThatClosesTheSocketDropsTheRestOfTheWalk) {
    Socket socket = Wrap(BoundUdp());
    sockaddr_union closed = Loopback(ClosedPort(SOCK_DGRAM));
    ASSERT_EQ(connect(socket->GetFd(), &closed.sa, sizeof(closed.sin)), 0);
    SharedPtr::CWeakPtr<CSocket> weak(socket);
    OnLoop(processor, [&] {
        socket->Receive(100, [&](const CSocketEvent& event) {
            log.Add("first", event);
            weak.lock()->Close();
        });
        socket->Receive(100, log.Make("second"));
    });
    ASSERT_EQ(send(socket->GetFd(), "x", 1, 0), 1);
    ASSERT_TRUE(log.WaitForSize(1));
    Settle();
    EXPECT_EQ(log.Size(), 1u);
    socket.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(TaskProcessorSocketTest, ReceiveIssuedFromACompletionIsServedByTheNextWakeUp) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    for (const char* text : {"a", "bb", "ccc"}) SendText(peer, text);
    std::function<void(const CSocketEvent&)> chain = [&](const CSocketEvent& event) {
        log.Add("chain", event);
        if (log.Size() < 3) socket->Receive(10, chain);
    };
    OnLoop(processor, [&] { socket->Receive(10, chain); });
    ASSERT_TRUE(log.WaitForSize(3));
    EXPECT_EQ(log.At(0).bytes, "a");
    EXPECT_EQ(log.At(1).bytes, "bb");
    EXPECT_EQ(log.At(2).bytes, "ccc");
    CloseAndRelease(socket);
}

// A completion that closes another socket whose event is later in the same batch, and opens a
// new one that the allocator puts at the freed socket's address: the old event must not complete
// the new socket's request (a blocking socket would hang the loop in the read).
TEST_F(TaskProcessorSocketTest, EventOfAClosedSocketNeverReachesANewSocketAtItsAddress) {
    int peer = Keep(BoundUdp());
    int sameAddress = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Socket pair[2] = {Wrap(BoundUdp()), Wrap(BoundUdp())};
        const void* addresses[2] = {pair[0].get(), pair[1].get()};
        sockaddr_union targets[2] = {Loopback(LocalPort(pair[0]->GetFd())),
                                     Loopback(LocalPort(pair[1]->GetFd()))};
        Socket replacement;
        CEventLog firstLog;
        CEventLog replacementLog;
        std::atomic<int> first{-1};
        auto onDatagram = [&](int self) {
            return [&, self](const CSocketEvent& event) {
                firstLog.Add("first", event);
                int none = -1;
                if (!first.compare_exchange_strong(none, self)) return;
                Socket& other = pair[1 - self];
                other->Close();
                other.reset();
                replacement = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
                ASSERT_TRUE(replacement);
                ASSERT_EQ(replacement->SetNonBlock(), 0);
                sockaddr_union any = Loopback(0);
                ASSERT_EQ(replacement->Bind(&any.sa, sizeof(any.sin)), 0);
                replacement->ReceiveFrom(100, replacementLog.Make("replacement"));
            };
        };
        // Both datagrams arrive while the loop is busy, so both events share the next batch.
        OnLoop(processor, [&] {
            for (int i = 0; i < 2; ++i) {
                pair[i]->ReceiveFrom(100, onDatagram(i));
                sendto(peer, "x", 1, 0, &targets[i].sa, sizeof(targets[i].sin));
            }
        });
        ASSERT_TRUE(firstLog.WaitForSize(1));
        Settle();
        EXPECT_EQ(firstLog.Size(), 1u);
        EXPECT_EQ(replacementLog.Size(), 0u) << "the closed socket's event completed a new request";
        if (replacement.get() == addresses[1 - first]) ++sameAddress;
        CloseAndRelease(pair[first]);
        CloseAndRelease(replacement);
    }
    // Without address reuse (a sanitizer build keeps freed memory back) the rounds prove less.
    RecordProperty("RoundsAtTheSameAddress", sameAddress);
}

}  // namespace
