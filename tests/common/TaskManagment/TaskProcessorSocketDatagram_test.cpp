// Datagram sockets: connecting them, and the addresses that sends and receives report.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

// Unlike a stream socket, a datagram socket's Connect callback has already run by the time Connect
// returns.
TEST_F(TaskProcessorSocketTest, ConnectOfADatagramSocketCompletesBeforeReturning) {
    int peer = Keep(BoundUdp());
    Socket socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(socket);
    sockaddr_union target = Loopback(LocalPort(peer));
    bool calledBeforeReturn = false;
    OnLoop(processor, [&] {
        socket->Connect(&target.sa, sizeof(target.sin), log.Make("connect"));
        calledBeforeReturn = log.Size() == 1;
    });
    EXPECT_TRUE(calledBeforeReturn);
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_FALSE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kConnect);
    // A successful connect reports no error and a size of 0.
    EXPECT_EQ(log.At(0).event.size, 0);
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, SendToReportsTheDestinationAndReceiveFromTheSender) {
    int peer = Keep(BoundUdp());
    Socket socket = Wrap(BoundUdp());
    sockaddr_union destination = Loopback(LocalPort(peer));
    const unsigned char datagram[] = {1, 2, 3, 4, 5};
    OnLoop(processor, [&] {
        socket->SendTo(datagram, sizeof(datagram), destination, sizeof(destination.sin),
                       log.Make("sendto"));
    });
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_EQ(log.At(0).event.size, 5);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kSend);
    CSocketEvent sent = log.At(0).event;
    sockaddr_union reported{};
    memcpy(&reported, &sent.address, sizeof(reported));
    // The send's completion carries the destination address it was sent to.
    EXPECT_TRUE(reported == destination);

    unsigned char got[8];
    sockaddr_union from{};
    socklen_t length = sizeof(from);
    ASSERT_EQ(recvfrom(peer, got, sizeof(got), 0, &from.sa, &length), 5);
    // The peer sees the wrapped socket's own bound port as the sender.
    EXPECT_TRUE(from == Loopback(LocalPort(socket->GetFd())));
    CloseAndRelease(socket);
}

}  // namespace
