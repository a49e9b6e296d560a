/*
 * Drives the loop's socket layer against real kernel sockets: each test issues requests on the
 * loop thread through OnLoop, produces traffic from peers built with plain system calls, and
 * checks the completions collected in a CEventLog. The fixture starts one loop per test and
 * records its thread in the log, so entries can tell where they ran. At teardown it closes the
 * plain descriptors the test kept, then stops the loop. Weak pointers and CloseAndRelease check
 * that nothing keeps a socket alive after Close, and Settle gives the loop one more pass so that a
 * count read afterwards includes whatever a wake-up would still add.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopTestSupport.h"
#include "TaskProcessorSocketAuto.h"

namespace {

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
    // One completion as recorded: the label given to Make or Add, a copy of the event, the
    // received bytes, and whether it ran on the loop thread.
    struct Entry {
        std::string name;
        CSocketEvent event;
        std::string bytes;  // received bytes, copied while they were valid
        // Meaningful only if loopThread was set first, as SetUp does for the fixture's log and as
        // tests do by copying it into their own logs.
        bool onLoopThread;
    };

    // The returned callback captures this, so the log must outlive every request that can still
    // complete with it; tests close their sockets before a local log goes out of scope.
    CSocket::Callback Make(std::string name) {
        return [this, name](const CSocketEvent& event) { Add(name, event); };
    }
    // Only a receive with a positive size carries bytes: a datagram "one" gives size 3 and bytes
    // "one", while an end of stream (size 0) or an error (size -1) leaves bytes empty.
    void Add(const std::string& name, const CSocketEvent& event) {
        std::string bytes;
        if (event.kind == CSocketEvent::kReceive && event.size > 0) {
            bytes.assign(static_cast<const char*>(event.data), static_cast<size_t>(event.size));
        }
        // Evaluated on the calling thread before the lock is taken, so the flag records which
        // thread ran the completion.
        bool onLoop = pthread_equal(pthread_self(), loopThread) != 0;
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({name, event, bytes, onLoop});
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries.size();
    }
    // Returns a copy, so the caller can keep the entry while the loop thread appends more; at()
    // throws on a bad index, which gtest reports as a failure.
    Entry At(size_t i) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries.at(i);
    }
    // Checks for at least n entries, so an extra completion shows up only in a later exact Size
    // check, usually after Settle; the result is whatever WaitFor returns.
    bool WaitForSize(size_t n) {
        return WaitFor([&] { return Size() >= n; });
    }

    // The thread that Add counts as the loop; SetUp fills it from inside the loop.
    pthread_t loopThread{};

private:
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

// Gives the port the kernel bound fd to, in host order; used after binding to port 0 to learn the
// chosen port. If getsockname fails, the zero-initialised address yields port 0.
uint16_t LocalPort(int fd) {
    sockaddr_union address{};
    socklen_t length = sizeof(address);
    getsockname(fd, &address.sa, &length);
    return ntohs(address.sin.sin_port);
}

// A blocking UDP socket bound to a kernel-chosen loopback port; callers learn the port with
// LocalPort and either keep it as a plain peer or hand it to Wrap.
int BoundUdp() {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    return fd;
}

// A loopback port with nothing behind it.
uint16_t ClosedPort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    uint16_t port = LocalPort(fd);
    // Closing releases the port, so until something else binds it, a TCP connect to it is refused
    // and a UDP send to it draws an ICMP error.
    close(fd);
    return port;
}

// A loopback TCP listener with a backlog of 8; a positive receiveBuffer shrinks SO_RCVBUF before
// listen, so the accepted side takes less data at once, as the large-send tests need.
int TcpListener(int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(int));
    sockaddr_union address = Loopback(0);
    bind(fd, &address.sa, sizeof(address.sin));
    listen(fd, 8);
    return fd;
}

void SendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; an ASSERT
    // inside a void helper returns only from the helper, so the caller carries on.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Each test gets its own running loop, and plainFds holds the descriptors a test opened with
// system calls and never handed to the socket layer.
class TaskProcessorSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        processor = StartLoop();
        // Runs on the loop thread itself, so pthread_self there is the thread Add compares
        // against.
        OnLoop(processor, [this] { log.loopThread = pthread_self(); });
    }
    void TearDown() override {
        // Only plain descriptors are listed, because Wrap hands its descriptors to the socket
        // layer; they are closed before the loop stops.
        for (auto& fd : plainFds) close(fd);
        EXPECT_TRUE(StopLoop(processor));
    }

    // Wraps a descriptor for the loop; the socket layer owns it from here on.
    Socket Wrap(int fd) {
        Socket wrapped = CSocket::Create(processor, fd);
        EXPECT_TRUE(wrapped);
        // Descriptors from socketpair and BoundUdp start out blocking, and a read on a blocking
        // descriptor would stall the loop.
        EXPECT_EQ(wrapped->SetNonBlock(), 0);
        return wrapped;
    }
    // Registers a plain descriptor for TearDown to close and passes it through, so
    // Keep(BoundUdp()) reads as one expression.
    int Keep(int fd) {
        plainFds.push_back(fd);
        return fd;
    }
    // Closes on the loop thread and checks that nothing keeps the socket alive afterwards.
    void CloseAndRelease(Socket& socket) {
        // The weak pointer observes without holding; after Close on the loop and the reset of the
        // caller's variable, expired() shows that neither the loop nor a pending request still
        // holds the socket.
        SharedPtr::CWeakPtr<CSocket> weak(socket);
        OnLoop(processor, [&] { socket->Close(); });
        // Empties the caller's variable, so a test must not use that socket after this call.
        socket.reset();
        EXPECT_TRUE(weak.expired());
    }
    // One more pass through the loop, so that anything a wake-up would do has been done.
    void Settle() {
        // Atomic because the loop thread writes it while WaitFor polls from the test thread.
        std::atomic<bool> ran{false};
        processor->RunAsyncTask([&] { ran = true; });
        // An ASSERT here leaves only Settle; the calling test goes on to its own checks.
        ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    }

    Processor processor;
    CEventLog log;
    std::vector<int> plainFds;
};

TEST_F(TaskProcessorSocketTest, EachReadWakeUpServesOnlyTheEarliestReceive) {
    int peer = Keep(BoundUdp());
    Socket socket = Wrap(BoundUdp());
    sockaddr_union target = Loopback(LocalPort(socket->GetFd()));
    // Both reads are queued before any data arrives, so a single datagram must complete only the
    // first; the second has to stay pending instead of being tried on an empty socket and failing
    // with EAGAIN.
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

    // The second datagram then completes the read still waiting in the queue.
    ASSERT_EQ(sendto(peer, "two", 3, 0, &target.sa, sizeof(target.sin)), 3);
    ASSERT_TRUE(log.WaitForSize(2));
    CEventLog::Entry second = log.At(1);
    EXPECT_EQ(second.name, "second");
    EXPECT_EQ(second.bytes, "two");
    EXPECT_FALSE(second.event.isError);
    EXPECT_EQ(second.event.kind, CSocketEvent::kReceive);
    EXPECT_TRUE(second.onLoopThread);
    sockaddr_union sender{};
    // The sender address is copied into a sockaddr_union, so the union's operator== compares it
    // with the peer's loopback address and port.
    memcpy(&sender, &second.event.address, sizeof(sender));
    EXPECT_TRUE(sender == Loopback(LocalPort(peer)));
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, ReadAndWriteRequestsReadyTogetherCompleteInQueueOrder) {
    struct Case {
        bool receiveFirst;
    };
    // In both orders "ping" is already waiting and the stream can take "pong", so one wake-up sees
    // both requests ready and must complete them in the order they were queued.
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
        // Eight zeroed bytes leave a terminator after the 4 received bytes, which EXPECT_STREQ
        // needs.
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
    // A UDP connect only sets the default peer, so it succeeds at once even though nothing listens
    // on that port.
    ASSERT_EQ(connect(socket->GetFd(), &closed.sa, sizeof(closed.sin)), 0);
    OnLoop(processor, [&] {
        socket->Receive(100, log.Make("first"));
        socket->Receive(100, log.Make("second"));
    });
    // Sent after both reads are queued, so the refusal arrives while both are pending and one
    // error wake-up has to serve them.
    ASSERT_EQ(send(socket->GetFd(), "x", 1, 0), 1);

    ASSERT_TRUE(log.WaitForSize(2));
    // The first read takes the pending error; the second finds nothing to read.
    EXPECT_TRUE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.error, ECONNREFUSED);
    EXPECT_EQ(log.At(0).event.size, -1);
    EXPECT_TRUE(log.At(1).event.isError);
    // Each request gets the result of its own read attempt: the first consumes the pending socket
    // error and the second meets an empty non-blocking socket.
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
        // This completion closes the socket; the second read, queued for the same wake-up, must
        // then be dropped rather than run against the closed descriptor.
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
    // After the close, the test's reference is the only one left, so freeing the socket shows the
    // dropped read held nothing.
    socket.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(TaskProcessorSocketTest, ReceiveIssuedFromACompletionIsServedByTheNextWakeUp) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    // All three datagrams are queued before the first read, and each SOCK_DGRAM read returns
    // exactly one of them, so the log must show "a", "bb" and "ccc" in order.
    for (const char* text : {"a", "bb", "ccc"}) SendText(peer, text);
    std::function<void(const CSocketEvent&)> chain = [&](const CSocketEvent& event) {
        log.Add("chain", event);
        // Size already counts the entry just added: after the first completion it is 1 and after
        // the second 2, so two more reads are issued and the third completion ends the chain.
        if (log.Size() < 3) socket->Receive(10, chain);
    };
    OnLoop(processor, [&] { socket->Receive(10, chain); });
    ASSERT_TRUE(log.WaitForSize(3));
    EXPECT_EQ(log.At(0).bytes, "a");
    EXPECT_EQ(log.At(1).bytes, "bb");
    EXPECT_EQ(log.At(2).bytes, "ccc");
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, LargeSendCompletesOnceAfterEveryByteAndKeepsStreamOrder) {
    // The listener's receive buffer, which the accepted side inherits, and the client's send
    // buffer are both asked for 4096, so 100000 bytes cannot go in a single send.
    int listener = Keep(TcpListener(4096));
    int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_union address = Loopback(LocalPort(listener));
    // The connect happens while client is still blocking and before Wrap, so it has finished
    // before the socket layer sees the descriptor.
    ASSERT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
    int server = Keep(accept(listener, nullptr, nullptr));
    Socket socket = Wrap(client);

    // Far more than both buffers hold: the kernel takes it in several steps.
    std::vector<unsigned char> big(100000);
    // i * 7 changes every byte, and adding i / 251 shifts the sequence every 251 bytes, so its
    // 256-byte cycle does not repeat exactly and a misplaced chunk shows.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const unsigned char tail[] = "tail";
    OnLoop(processor, [&] {
        // Both sends are queued together; tail must complete only after every byte of big and
        // reach the peer after them.
        socket->Send(big.data(), big.size(), log.Make("big"));
        socket->Send(tail, 4, log.Make("tail"));
    });

    std::vector<unsigned char> received;
    unsigned char chunk[3000];
    // The test thread drains the server side so the loop can keep writing; ASSERT_GT stops the
    // test if the stream ends early.
    while (received.size() < big.size() + 4) {
        ssize_t n = recv(server, chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk, chunk + n);
    }
    ASSERT_TRUE(log.WaitForSize(2));
    Settle();
    // Exactly two entries after Settle show that big completed once, not once per partial write,
    // and its size is the full 100000.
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
        // The receive is queued ahead of big, so in that wake-up its completion queues foreign
        // while big is still only partly written.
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
    // mismatch reaches big.end() only if all 200000 bytes match, so the distance equals big.size()
    // exactly when no foreign byte landed inside big.
    auto mismatch = std::mismatch(big.begin(), big.end(), received.begin());
    EXPECT_EQ(mismatch.first - big.begin(), ptrdiff_t(big.size())) << "foreign bytes in the stream";
    // foreign holds 9 bytes with its terminator but only 8 are sent, so the stream ends with
    // FOREIGN! and no zero byte.
    EXPECT_EQ(std::string(received.end() - 8, received.end()), "FOREIGN!");
    CloseAndRelease(socket);
}

// A completion that closes another socket whose event is later in the same batch, and opens a
// new one that the allocator puts at the freed socket's address: the old event must not complete
// the new socket's request (a blocking socket would hang the loop in the read).
TEST_F(TaskProcessorSocketTest, EventOfAClosedSocketNeverReachesANewSocketAtItsAddress) {
    int peer = Keep(BoundUdp());
    int sameAddress = 0;
    // Repeated because the allocator only sometimes places the replacement where the freed socket
    // was; sameAddress counts the rounds where it did.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Socket pair[2] = {Wrap(BoundUdp()), Wrap(BoundUdp())};
        const void* addresses[2] = {pair[0].get(), pair[1].get()};
        sockaddr_union targets[2] = {Loopback(LocalPort(pair[0]->GetFd())),
                                     Loopback(LocalPort(pair[1]->GetFd()))};
        Socket replacement;
        CEventLog firstLog;
        CEventLog replacementLog;
        // Index of the socket whose completion ran first, -1 until then; compare_exchange lets
        // only that first completion close and replace the other socket.
        std::atomic<int> first{-1};
        auto onDatagram = [&](int self) {
            return [&, self](const CSocketEvent& event) {
                firstLog.Add("first", event);
                int none = -1;
                // If the closed socket's event still reaches a callback, it finds first already
                // set and only logs, and the firstLog size check of 1 catches it.
                if (!first.compare_exchange_strong(none, self)) return;
                Socket& other = pair[1 - self];
                // The other socket is closed and dropped inside the completion, so its object may
                // be freed while its event still waits later in the batch.
                other->Close();
                other.reset();
                // Created right after the free so the allocator may reuse that memory; it is
                // non-blocking and bound to an unused port that nothing sends to, so any
                // completion could only come from the old event.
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
                // Each read is queued before its datagram is sent, so each socket has a pending
                // read when its event is reported.
                pair[i]->ReceiveFrom(100, onDatagram(i));
                sendto(peer, "x", 1, 0, &targets[i].sa, sizeof(targets[i].sin));
            }
        });
        ASSERT_TRUE(firstLog.WaitForSize(1));
        Settle();
        EXPECT_EQ(firstLog.Size(), 1u);
        EXPECT_EQ(replacementLog.Size(), 0u) << "the closed socket's event completed a new request";
        // addresses[1 - first] is where the closed socket lived; a match means this round really
        // sent a stale event toward reused memory.
        if (replacement.get() == addresses[1 - first]) ++sameAddress;
        // pair[1 - first] was already reset inside the callback, so only the survivor and the
        // replacement are released here.
        CloseAndRelease(pair[first]);
        CloseAndRelease(replacement);
    }
    // Without address reuse (a sanitizer build keeps freed memory back) the rounds prove less.
    RecordProperty("RoundsAtTheSameAddress", sameAddress);
}

TEST_F(TaskProcessorSocketTest, EveryDescriptorTheLoopOpensIsClosedOnExec) {
    // Taken before the second loop starts, so the fixture loop's descriptors are excluded and only
    // those this test adds are checked.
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
        // The timer's task does nothing; the timer exists only so its descriptor is among those
        // checked.
        timer = TaskProcessor::CTaskProcessor::CTimer::Create(
            1000, 1000, [] {}, other);
        ASSERT_EQ(listener->Bind(&address.sa, sizeof(address.sin)), 0);
        ASSERT_EQ(listener->Listen(4), 0);
        ASSERT_EQ(listener->SetNonBlock(), 0);
        unsigned int length = sizeof(address);
        // Writes the kernel-chosen port back into address, which the test thread reads for its
        // connect only after OnLoop has returned.
        listener->GetSockName(&address.sa, &length);
        listener->Accept([&](const CSocketEvent& event) {
            // event.data points to a Socket for the new connection; copying it keeps the
            // connection open after the callback returns.
            if (!event.isError) accepted = *static_cast<Socket*>(event.data);
            done = true;
        });
    });
    ASSERT_TRUE(timer);
    // SOCK_CLOEXEC, because the test's own client is one of the new descriptors checked below.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, &address.sa, sizeof(address.sin)), 0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    ASSERT_TRUE(accepted);

    std::set<int> after = LoopTestSupport::OpenDescriptors();
    int checked = 0;
    for (int fd : after) {
        if (before.count(fd) != 0) continue;
        ++checked;
        int flags = fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " survives an exec";
    }
    // Epoll, wake-up (if any), timer, two sockets, the accepted one and the test's client.
    EXPECT_GE(checked, 6);
    // Everything is closed on the loop thread first, so the loop drops its own references before
    // the test drops its.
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
    // StopLoop is checked only after every socket of this loop has been reset.
    EXPECT_TRUE(StopLoop(other));
}

TEST_F(TaskProcessorSocketTest, ConnectOutcomesOfStreamSocketsArriveLaterOnTheLoop) {
    int listener = Keep(TcpListener());
    struct Case {
        const char* name;
        uint16_t port;
        bool refused;
    };
    // The first port has no listener, so that connect is refused; the second reaches the listener,
    // whose backlog completes the handshake without a call to accept.
    const Case cases[] = {{"refused", ClosedPort(SOCK_STREAM), true},
                          {"accepted", LocalPort(listener), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventLog connects;
        connects.loopThread = log.loopThread;
        Socket socket = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(socket);
        // Set only after Connect returns; the callback copies it, so returnedBeforeCallback being
        // true means the completion came in a later wake-up, not inside Connect.
        std::atomic<bool> returned{false};
        bool returnedBeforeCallback = false;
        sockaddr_union target = Loopback(c.port);
        OnLoop(processor, [&] {
            CProcessingResultCode result =
                socket->Connect(&target.sa, sizeof(target.sin), [&](const CSocketEvent& event) {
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
        // A refused connect reports ECONNREFUSED with size -1; an accepted one reports no error
        // with size 0.
        EXPECT_EQ(entry.event.size, c.refused ? -1 : 0);
        CloseAndRelease(socket);
    }
}

TEST_F(TaskProcessorSocketTest, ConnectOfADatagramSocketCompletesBeforeReturning) {
    int peer = Keep(BoundUdp());
    Socket socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(socket);
    sockaddr_union target = Loopback(LocalPort(peer));
    bool calledBeforeReturn = false;
    OnLoop(processor, [&] {
        socket->Connect(&target.sa, sizeof(target.sin), log.Make("connect"));
        // A UDP connect only sets the peer, so the callback has already run inside Connect and the
        // log holds one entry when it returns.
        calledBeforeReturn = log.Size() == 1;
    });
    EXPECT_TRUE(calledBeforeReturn);
    // The entry was added inside the OnLoop task, so it can be read at once without waiting.
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_FALSE(log.At(0).event.isError);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kConnect);
    EXPECT_EQ(log.At(0).event.size, 0);
    CloseAndRelease(socket);
}

TEST_F(TaskProcessorSocketTest, AcceptedConnectionLivesOnlyAsLongAsTheCallbackKeepsIt) {
    Socket listener = CSocket::Create(processor, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(listener);
    sockaddr_union address = Loopback(0);
    uint16_t port = 0;
    // Binds to port 0 on the loop and reads the chosen port back for the test thread to connect
    // to.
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
    // An accepted connection reports a positive size; only its sign is checked.
    EXPECT_GT(accepted.size, 0);
    sockaddr_union peer{};
    memcpy(&peer, &accepted.address, sizeof(peer));
    EXPECT_TRUE(peer == Loopback(LocalPort(first)));
    char byte = 0;
    // recv returning 0 shows the server end was already closed, because the callback kept no
    // reference to the accepted socket.
    EXPECT_EQ(recv(first, &byte, 1, 0), 0);

    // Kept: the new socket works on the same loop.
    Socket kept;
    OnLoop(processor, [&] {
        listener->Accept([&](const CSocketEvent& event) {
            // Copying the Socket out of event.data keeps the connection, and the read is issued on
            // it from inside the accept completion, on the same loop.
            kept = *static_cast<Socket*>(event.data);
            kept->Receive(16, log.Make("kept"));
        });
    });
    int second = Keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(second, &target.sa, sizeof(target.sin)), 0);
    SendText(second, "hello");
    // The accept callback logs nothing itself, so entry 1 is the kept socket's receive.
    ASSERT_TRUE(log.WaitForSize(2));
    EXPECT_EQ(log.At(1).bytes, "hello");
    CloseAndRelease(kept);
    CloseAndRelease(listener);
}

TEST_F(TaskProcessorSocketTest, ReceiveAfterThePeerClosedReportsZeroBytes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket socket = Wrap(pair[0]);
    // The peer is closed before the read is queued, so the read meets end of stream and must
    // complete with size 0 and no error instead of waiting.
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
    // Each case names what a direct read would return: accept on a shut-down listener fails with
    // EINVAL, recv on an unconnected stream with ENOTCONN, and recv after the peer closed gives 0.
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
                // Shutting down after the accept is queued leaves the listener hung up with no
                // connection to accept.
                ASSERT_EQ(socket->Shutdown(SHUT_RDWR), 0);
            } else if (c.isError) {
                socket->Receive(16, reads.Make("receive"));
            }
        });
        if (c.kind == CSocketEvent::kReceive && !c.isError) {
            // A plain connect from the test thread on the non-blocking descriptor, so EINPROGRESS
            // counts as success.
            ASSERT_EQ(connect(socket->GetFd(), &server.sa, sizeof(server.sin)) == 0 ||
                          errno == EINPROGRESS,
                      true);
            int accepted = accept(listener, nullptr, nullptr);
            ASSERT_NE(accepted, -1);
            // The server end is accepted and closed at once, so the read queued afterwards meets
            // end of stream.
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

TEST_F(TaskProcessorSocketTest, CloseDropsPendingRequestsAndASecondCloseChangesNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int peer = Keep(pair[1]);
    Socket socket = Wrap(pair[0]);
    SharedPtr::CWeakPtr<CSocket> weak(socket);
    // Start at values Close is not expected to return, so a task that never ran fails both checks.
    int first = 1;
    int second = 0;
    OnLoop(processor, [&] {
        socket->Receive(10, log.Make("pending"));
        // Closing with a read pending drops it without running its callback; the second Close
        // finds no descriptor and returns -1.
        first = socket->Close();
        second = socket->Close();
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(socket->GetFd(), -1);
    // Data arrives after the close; an empty log after Settle shows the dropped read was never
    // completed.
    send(peer, "late", 4, MSG_NOSIGNAL);
    Settle();
    EXPECT_EQ(log.Size(), 0u);

    // A request on a closed socket fails at once and leaves nothing holding the socket.
    OnLoop(processor, [&] { socket->Receive(10, log.Make("after close")); });
    // Read right after OnLoop: the failure is delivered inside Receive, not in a later wake-up.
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
    // callback.
    socket->CancelIO();
    SendText(peer, "data");
    Settle();
    EXPECT_EQ(log.Size(), 0u);
    // F_GETFD succeeding shows the descriptor is still open after the cancel.
    EXPECT_NE(fcntl(socket->GetFd(), F_GETFD), -1);

    // Requests after a cancel arm the descriptor afresh.
    OnLoop(processor, [&] { socket->Receive(10, log.Make("after cancel")); });
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_EQ(log.At(0).name, "after cancel");
    // The data sent while the socket was cancelled stayed in the socket and goes to the new read.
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
    // lock() makes a temporary reference that ends with the call, so after Close nothing holds the
    // socket.
    OnLoop(processor, [&] { weak.lock()->Close(); });
    EXPECT_TRUE(weak.expired());
}

TEST_F(TaskProcessorSocketTest, SendToReportsTheDestinationAndReceiveFromTheSender) {
    int peer = Keep(BoundUdp());
    Socket socket = Wrap(BoundUdp());
    sockaddr_union destination = Loopback(LocalPort(peer));
    const unsigned char datagram[] = {1, 2, 3, 4, 5};
    OnLoop(processor, [&] {
        // The destination is given with each send on a bound, unconnected socket.
        socket->SendTo(datagram, sizeof(datagram), destination, sizeof(destination.sin),
                       log.Make("sendto"));
    });
    ASSERT_TRUE(log.WaitForSize(1));
    EXPECT_EQ(log.At(0).event.size, 5);
    EXPECT_EQ(log.At(0).event.kind, CSocketEvent::kSend);
    CSocketEvent sent = log.At(0).event;
    sockaddr_union reported{};
    memcpy(&reported, &sent.address, sizeof(reported));
    // The send completion carries the destination in event.address.
    EXPECT_TRUE(reported == destination);

    unsigned char got[8];
    sockaddr_union from{};
    socklen_t length = sizeof(from);
    ASSERT_EQ(recvfrom(peer, got, sizeof(got), 0, &from.sa, &length), 5);
    // The peer sees the wrapped socket's own bound port as the sender.
    EXPECT_TRUE(from == Loopback(LocalPort(socket->GetFd())));
    CloseAndRelease(socket);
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
    // No loop was started with StartLoop here, so the processor is cleaned up directly.
    processor->Cleanup();
}

}  // namespace

namespace {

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
        // issue ties one request kind to a socket and a callback; the Send and SendTo entries
        // capture byte and target by reference, and both outlive the loop below.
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
        c.issue(*socket, [&](const CSocketEvent& event) { events.push_back(event); });
        // events is read right after issue returns, so the failure callback must have run
        // synchronously, exactly once.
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
    CProcessingResultCode result = stream->Connect(&target.sa, sizeof(target.sin),
                                                   [&](const CSocketEvent&) { called = true; });
    // The failure comes back in the result code, and its message is compared word for word.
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
