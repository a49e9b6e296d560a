/*
 * Tests the socket's batch calls: sending many datagrams in one call, receiving many at once,
 * sending immediately without queuing, and setting buffer sizes. Each test builds distinct
 * payloads with Payload and wraps them with View. It makes the calls on the loop through OnLoop,
 * then reads the results on the test thread. CReports gathers the per-datagram reports that batch
 * sends give to their callback, in the order the loop made them. The fixture records every socket
 * it wraps so that TearDown can close them on the loop. ConnectLocal builds a sender whose writes
 * stall once a receiver that never reads is full.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "SocketTestSupport.h"

namespace {

using namespace SocketTestSupport;

// Distinct bytes per datagram: the index first, so that order and content show together.
std::string Payload(const std::string& label, size_t index, size_t size) {
    // The prefix comes first and lowercase letters fill up to size; for example, Payload("d", 3,
    // 8) gives "d3:" followed by 'a'+(3+3)%26 = 'g' and so on, which makes "d3:ghijk".
    std::string bytes = label + std::to_string(index) + ":";
    while (bytes.size() < size)
        bytes.push_back(static_cast<char>('a' + (index + bytes.size()) % 26));
    // This also cuts the prefix when size is shorter than it, so a size of 0 gives an empty
    // datagram.
    bytes.resize(size);
    return bytes;
}

// Each datagram points into the bytes of its string, so payloads must stay alive and unchanged for
// as long as the datagrams are used.
std::vector<CSocket::CDatagram> View(const std::vector<std::string>& payloads) {
    std::vector<CSocket::CDatagram> datagrams;
    for (const std::string& bytes : payloads) {
        datagrams.push_back({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    }
    return datagrams;
}

// A datagram longer than 2048 bytes is cut to fit; the payloads these tests read are at most 319
// bytes.
std::string ReadDatagram(int fd, int flags = 0) {
    char bytes[2048];
    ssize_t n = recv(fd, bytes, sizeof(bytes), flags);
    // A failure comes back as its error text in angle brackets, so tests check "nothing waiting"
    // by comparing against the EAGAIN text.
    if (n < 0) return "<" + std::string(strerror(errno)) + ">";
    return std::string(bytes, static_cast<size_t>(n));
}

// Reports of batch sends as the loop thread made them, read by the test thread.
class CReports {
public:
    // One report per datagram: the label of the batch, the datagram's index within that batch, and
    // the completion event.
    struct Report {
        std::string label;
        size_t index;
        CSocketEvent event;
    };
    // The callback captures this, so the CReports must outlive every report the loop can still
    // make.
    CSocket::BatchCallback Make(std::string label) {
        return [this, label](size_t index, const CSocketEvent& event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({label, index, event});
        };
    }
    // Returns a copy taken under the lock, so the test thread never reads the vector while the
    // loop appends to it.
    std::vector<Report> Taken() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    size_t Size() { return Taken().size(); }

private:
    std::mutex mMutex;
    std::vector<Report> mReports;
};

// The batch tests also close every socket they wrapped on the loop before it stops.
class TaskProcessorSocketBatchTest : public TaskProcessorSocketTest {
protected:
    // Each wrapped socket is closed on the loop thread, and this happens before the base TearDown
    // stops the loop.
    void TearDown() override {
        for (Socket& socket : sockets) {
            OnLoop(processor, [&] { socket->Close(); });
        }
        sockets.clear();
        TaskProcessorSocketTest::TearDown();
    }
    // This hides the base Wrap rather than overriding it, so only calls made through this class,
    // ConnectLocal's included, add the socket to the list.
    Socket Wrap(int fd) {
        Socket wrapped = TaskProcessorSocketTest::Wrap(fd);
        sockets.push_back(wrapped);
        return wrapped;
    }

    // A local datagram socket wrapped for the loop, connected to a receiver that does not read:
    // its writability follows the receiver's queue, so a batch can fill it (an unconnected local
    // sender is always writable, and a queued single send would meet EAGAIN, a failure).
    struct LocalLink {
        // The LocalLink fields are the plain receiving descriptor (closed with the fixture), the
        // wrapped sender, the receiver's name as an address union, and that name's exact length.
        int receiver = -1;
        Socket socket;
        sockaddr_union to{};
        socklen_t nameLength = 0;
    };
    // If the file cannot be opened, the default of 10 stays.
    static size_t LocalQueueLength() {
        size_t queueLength = 10;
        std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;
        return queueLength;
    }
    // Any ASSERT failure here only returns from this function, so callers must check
    // HasFatalFailure afterwards.
    void ConnectLocal(const std::string& tag, LocalLink& link) {
        link.receiver = Keep(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        // The name goes into the abstract namespace: sun_path starts with the zero byte left by
        // name{}, and the text follows it. Adding the process id keeps the names of concurrent
        // test runs apart.
        std::string abstract = tag + std::to_string(getpid());
        memcpy(name.sun_path + 1, abstract.data(), abstract.size());
        // Abstract names are measured by length, not ended by a zero. For example, a 12-character
        // tag plus a 4-digit pid gives 16 bytes, and with a 2-byte family field the length is 2 +
        // 1 + 16 = 19.
        link.nameLength =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        ASSERT_EQ(bind(link.receiver, reinterpret_cast<sockaddr*>(&name), link.nameLength), 0);
        // The name is also copied into the union so that the send calls can take it as their
        // destination.
        memcpy(&link.to.storage, &name, sizeof(name));
        link.socket = Wrap(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(
            connect(link.socket->GetFd(), reinterpret_cast<sockaddr*>(&name), link.nameLength), 0);
    }

    CReports reports;
    std::vector<Socket> sockets;
};

TEST_F(TaskProcessorSocketBatchTest, BatchLeavesInOrderAndIsReportedBeforeTheCallReturns) {
    int receiver = Keep(HoldingUdp());
    Socket socket = Wrap(HoldingUdp());
    sockaddr_union to = LocalAddress(receiver);
    // More datagrams than one system call takes, one of them empty.
    const size_t count = 2 * CSocket::kMessagesPerCall + 7;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < count; ++i)
        payloads.push_back(Payload("d", i, i == 5 ? 0 : 20 + i % 300));
    std::vector<CSocket::CDatagram> datagrams = View(payloads);

    size_t reportedAtOnce = 0;
    bool queuedAfter = true;
    // The receiver's large buffer takes everything, so every report should arrive during
    // SendManyTo itself and nothing should remain queued.
    OnLoop(processor, [&] {
        socket->SendManyTo(datagrams.data(), count, to, sizeof(to.sin), reports.Make("d"));
        reportedAtOnce = reports.Size();
        queuedAfter = socket->HasQueuedSends();
    });
    EXPECT_EQ(reportedAtOnce, count);
    EXPECT_FALSE(queuedAfter);

    std::vector<CReports::Report> taken = reports.Taken();
    ASSERT_EQ(taken.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(taken[i].index, i);
        EXPECT_FALSE(taken[i].event.isError) << i;
        EXPECT_EQ(taken[i].event.kind, CSocketEvent::kSend);
        EXPECT_EQ(taken[i].event.size, int64_t(payloads[i].size())) << i;
        // Each report carries the destination it was sent to.
        EXPECT_TRUE(TaskProcessor::FromStorage(taken[i].event.address) == to) << i;
    }
    // The empty datagram is read as an empty string, so it is checked in its place like the
    // others.
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(ReadDatagram(receiver), payloads[i]) << i;
    EXPECT_EQ(ReadDatagram(receiver, MSG_DONTWAIT), "<" + std::string(strerror(EAGAIN)) + ">");
}

TEST_F(TaskProcessorSocketBatchTest, EachDatagramsOwnFailureIsReportedAndTheRestGoOn) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        bool withAddress;
        bool closedFirst;
        std::vector<int> errors;  // per datagram, 0 for sent
    };
    // 70000 bytes is more than a UDP datagram over IPv4 can carry. A length of 0 with no
    // connection gives no destination. The last case uses a socket closed beforehand.
    const std::vector<Case> cases = {
        {"too long in the middle", {30, 70000, 40}, true, false, {0, EMSGSIZE, 0}},
        {"too long first and last", {70000, 10, 70000}, true, false, {EMSGSIZE, 0, EMSGSIZE}},
        {"no address on an unconnected socket",
         {10, 20},
         false,
         false,
         {EDESTADDRREQ, EDESTADDRREQ}},
        {"closed socket", {10}, true, true, {EBADF}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int receiver = Keep(HoldingUdp());
        Socket socket = Wrap(HoldingUdp());
        sockaddr_union to = LocalAddress(receiver);
        std::vector<std::string> payloads;
        for (size_t i = 0; i < test.sizes.size(); ++i) {
            payloads.push_back(Payload(test.name, i, test.sizes[i]));
        }
        std::vector<CSocket::CDatagram> datagrams = View(payloads);
        // A fresh CReports for each case keeps one case's reports out of the next case.
        CReports caseReports;
        OnLoop(processor, [&] {
            if (test.closedFirst) socket->Close();
            socket->SendManyTo(datagrams.data(), datagrams.size(), to,
                               test.withAddress ? sizeof(to.sin) : 0, caseReports.Make("x"));
        });
        std::vector<CReports::Report> taken = caseReports.Taken();
        ASSERT_EQ(taken.size(), test.errors.size());
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].index, i);
            EXPECT_EQ(taken[i].event.isError, test.errors[i] != 0) << i;
            EXPECT_EQ(taken[i].event.error, test.errors[i]) << i;
            // A failed datagram reports a size of -1 and its errno. The others report their own
            // length.
            EXPECT_EQ(taken[i].event.size, test.errors[i] != 0 ? -1 : int64_t(payloads[i].size()));
        }
        // Only the datagrams that succeeded arrive, in their original order, with the failed ones
        // left out.
        for (size_t i = 0; i < payloads.size(); ++i) {
            if (test.errors[i] == 0) {
                EXPECT_EQ(ReadDatagram(receiver), payloads[i]) << i;
            }
        }
        EXPECT_EQ(ReadDatagram(receiver, MSG_DONTWAIT), "<" + std::string(strerror(EAGAIN)) + ">");
    }
}

// A full socket buffer on loopback UDP is not reliable to make (the device hands the bytes on
// at once and a full receiver drops them), while a local datagram socket's receiver that does
// not read stops its senders with EAGAIN after a fixed number of datagrams.
TEST_F(TaskProcessorSocketBatchTest, FullBufferQueuesTheRestAndEveryLaterSendStaysBehindIt) {
    // A's length depends on the queue limit, and a very long limit would make the test huge, so it
    // is skipped in that case.
    const size_t queueLength = LocalQueueLength();
    if (queueLength > 200) GTEST_SKIP() << "local datagram queue too long to fill";
    LocalLink link;
    ConnectLocal("brenx-batch-", link);
    ASSERT_FALSE(HasFatalFailure());
    // Copies the link's members into locals, so the socket is shared with the link rather than
    // moved out of it.
    auto [receiver, socket, to, nameLength] = link;

    auto make = [](const std::string& label, size_t count) {
        std::vector<std::string> payloads;
        for (size_t i = 0; i < count; ++i) payloads.push_back(Payload(label, i, 64));
        return payloads;
    };
    // A: more than the receiver holds; D: sent by A's first report, while A is under way;
    // C: a single queued send; B: a batch after it.
    std::vector<std::string> a = make("A", queueLength + 30), d = make("D", 2), b = make("B", 3);
    std::vector<std::string> c = make("C", 1);
    std::vector<CSocket::CDatagram> aView = View(a), dView = View(d), bView = View(b);
    size_t reportedAtOnce = 0;
    bool queued = false;
    std::atomic<bool> cSent{false};
    OnLoop(processor, [&] {
        CSocket::BatchCallback recordA = reports.Make("A");
        socket->SendManyTo(aView.data(), aView.size(), to, nameLength,
                           [&, recordA](size_t index, const CSocketEvent& event) {
                               recordA(index, event);
                               // Index 0 is reported during the outer SendManyTo, so this call is
                               // made while A is still partly queued.
                               if (index == 0)
                                   socket->SendManyTo(dView.data(), dView.size(), to, nameLength,
                                                      reports.Make("D"));
                           });
        // Reports made before SendManyTo returns are the datagrams that went out at once. Being
        // more than 0 and fewer than all of A shows that the receiver's queue filled partway
        // through.
        reportedAtOnce = reports.Size();
        queued = socket->HasQueuedSends();
        socket->SendTo(reinterpret_cast<const unsigned char*>(c[0].data()), c[0].size(), to,
                       nameLength, [&](const CSocketEvent& event) {
                           reports.Make("C")(0, event);
                           cSent = true;
                       });
        socket->SendManyTo(bView.data(), bView.size(), to, nameLength, reports.Make("B"));
    });
    EXPECT_GT(reportedAtOnce, 0u);
    EXPECT_LT(reportedAtOnce, a.size()) << "the receiver's queue never filled";
    EXPECT_TRUE(queued);

    std::vector<std::pair<std::string, std::vector<std::string>*>> expected = {
        {"A", &a}, {"D", &d}, {"C", &c}, {"B", &b}};
    // Each read frees room in the receiver's queue, which lets the loop send more of what is
    // queued. The receiver has no read timeout, so a datagram that never comes blocks this read.
    for (auto& [label, payloads] : expected) {
        for (size_t i = 0; i < payloads->size(); ++i) {
            ASSERT_EQ(ReadDatagram(receiver), (*payloads)[i]) << label << i;
        }
    }
    const size_t total = a.size() + d.size() + c.size() + b.size();
    // A report can come a little after its datagram has been read, so the test waits for the full
    // count.
    ASSERT_TRUE(WaitFor([&] { return reports.Size() >= total; }));
    std::vector<CReports::Report> taken = reports.Taken();
    ASSERT_EQ(taken.size(), total);
    size_t at = 0;
    // All reports form one sequence in the same A, D, C, B order as the bytes on the wire.
    for (auto& [label, payloads] : expected) {
        for (size_t i = 0; i < payloads->size(); ++i, ++at) {
            EXPECT_EQ(taken[at].label, label) << at;
            EXPECT_EQ(taken[at].index, i) << at;
            EXPECT_FALSE(taken[at].event.isError) << at << " error " << taken[at].event.error;
            EXPECT_EQ(taken[at].event.size, 64) << at;
        }
    }
    bool queuedAtEnd = true;
    OnLoop(processor, [&] { queuedAtEnd = socket->HasQueuedSends(); });
    EXPECT_FALSE(queuedAtEnd);
    EXPECT_EQ(ReadDatagram(receiver, MSG_DONTWAIT), "<" + std::string(strerror(EAGAIN)) + ">");
}

TEST_F(TaskProcessorSocketBatchTest, ReceiveManyTakesWhatWaitsOnceAndAtMostOneCallsWorth) {
    int sender = Keep(HoldingUdp());
    Socket socket = Wrap(HoldingUdp());
    // The sender sends to the wrapped socket's own address, and every datagram is waiting before
    // the first drain.
    sockaddr_union to = LocalAddress(socket->GetFd());
    const size_t count = CSocket::kMessagesPerCall + 6;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < count; ++i) payloads.push_back(Payload("r", i, 10 + i));
    for (const std::string& bytes : payloads) {
        ASSERT_EQ(sendto(sender, bytes.data(), bytes.size(), 0, &to.sa, sizeof(to.sin)),
                  ssize_t(bytes.size()));
    }

    // 100 slots are more than one call takes, and kUntouched marks each slot's size so the test
    // can see which slots a call left alone.
    const size_t slotCount = 100;
    const unsigned long kUntouched = 999999;
    std::vector<std::vector<unsigned char>> buffers(slotCount, std::vector<unsigned char>(256));
    std::vector<std::string> received;
    std::vector<int> results;
    bool allFromSender = true;
    // Each drain runs on the loop and appends the count it got plus the bytes and checks of each
    // slot it filled.
    auto drain = [&] {
        std::vector<CSocket::CReceiveSlot> slots(slotCount);
        for (size_t i = 0; i < slotCount; ++i) {
            slots[i] = {buffers[i].data(), buffers[i].size()};
            slots[i].size = kUntouched;
        }
        int taken = socket->ReceiveMany(slots.data(), slots.size());
        results.push_back(taken);
        for (int i = 0; i < taken; ++i) {
            received.emplace_back(reinterpret_cast<char*>(slots[i].buffer), slots[i].size);
            // Every datagram came from the sender's port, and none was cut, since the 256-byte
            // buffers exceed the largest payload of 10 + count - 1 bytes.
            allFromSender &= TaskProcessor::FromStorage(slots[i].from) == LocalAddress(sender);
            allFromSender &= !slots[i].truncated;
        }
        // Slots past what one call takes are left alone.
        EXPECT_EQ(slots[CSocket::kMessagesPerCall].size, kUntouched);
    };
    // Draining repeats until every datagram has arrived, because one call takes at most its
    // per-call count and loopback delivery can lag.
    ASSERT_TRUE(WaitFor([&] {
        OnLoop(processor, drain);
        return received.size() >= count;
    }));
    EXPECT_EQ(received, payloads);
    EXPECT_TRUE(allFromSender);
    for (int taken : results) {
        EXPECT_GE(taken, 0);
        EXPECT_LE(taken, int(CSocket::kMessagesPerCall));
    }
    // Taken is taken: a later drain finds nothing, and a queued receive gets only what comes next.
    results.clear();
    OnLoop(processor, drain);
    // With nothing waiting, ReceiveMany returns 0, not -1.
    EXPECT_EQ(results, std::vector<int>{0});
    std::atomic<bool> done{false};
    std::string next;
    OnLoop(processor, [&] {
        // This receive is queued before "late" is sent, so getting exactly "late" shows that
        // nothing taken earlier was delivered again.
        socket->ReceiveFrom(256, [&](const CSocketEvent& event) {
            next.assign(static_cast<const char*>(event.data), static_cast<size_t>(event.size));
            done = true;
        });
    });
    ASSERT_EQ(sendto(sender, "late", 4, 0, &to.sa, sizeof(to.sin)), 4);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_EQ(next, "late");
}

TEST_F(TaskProcessorSocketBatchTest, ReceiveManyReportsTruncationAndTheSocketsErrorOnce) {
    // Truncation: the slot gets what fits and says the rest is gone.
    int sender = Keep(HoldingUdp());
    Socket socket = Wrap(HoldingUdp());
    sockaddr_union to = LocalAddress(socket->GetFd());
    ASSERT_EQ(sendto(sender, "0123456789", 10, 0, &to.sa, sizeof(to.sin)), 10);
    unsigned char small[4];
    CSocket::CReceiveSlot slot{small, sizeof(small)};
    int taken = 0;
    // A result of 0 means the datagram has not arrived yet, so the receive is tried again until it
    // has.
    ASSERT_TRUE(WaitFor([&] {
        OnLoop(processor, [&] { taken = socket->ReceiveMany(&slot, 1); });
        return taken != 0;
    }));
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(slot.size, 4u);
    EXPECT_TRUE(slot.truncated);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "0123");

    // A refused datagram of a connected socket: the error comes once, then nothing waits.
    sockaddr_union closed = Loopback(ClosedPort(SOCK_DGRAM));
    Socket connected = Wrap(HoldingUdp());
    ASSERT_EQ(connect(connected->GetFd(), &closed.sa, sizeof(closed.sin)), 0);
    ASSERT_EQ(send(connected->GetFd(), "x", 1, 0), 1);
    pollfd waiting{connected->GetFd(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1);
    ASSERT_TRUE(waiting.revents & POLLERR);
    int first = 0, firstError = 0, second = -2;
    OnLoop(processor, [&] {
        first = connected->ReceiveMany(&slot, 1);
        // errno is read on the loop thread right after the call, before anything else can change
        // it.
        firstError = errno;
        second = connected->ReceiveMany(&slot, 1);
    });
    EXPECT_EQ(first, -1);
    EXPECT_EQ(firstError, ECONNREFUSED);
    // After the error has been reported once it is cleared, and the second call finds nothing
    // waiting and returns 0.
    EXPECT_EQ(second, 0);
}

// A busy datagram socket wants roomy kernel buffers. The kernel reports twice the size it was
// given (its bookkeeping overhead, socket(7)); the forced size needs CAP_NET_ADMIN, as CI has.
TEST_F(TaskProcessorSocketBatchTest, BufferSizesAreSetForBothDirections) {
    if (geteuid() != 0) GTEST_SKIP() << "forced buffer sizes need root";
    Socket socket = Wrap(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    // 3 << 20 is 3145728 bytes, so each direction should report 6291456.
    const int size = 3 << 20;
    int result = -1, receive = 0, send = 0;
    OnLoop(processor, [&] {
        result = socket->SetBufferSizes(size);
        unsigned int length = sizeof(int);
        socket->GetSockOpt(SOL_SOCKET, SO_RCVBUF, &receive, &length);
        length = sizeof(int);
        socket->GetSockOpt(SOL_SOCKET, SO_SNDBUF, &send, &length);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(receive, 2 * size);
    EXPECT_EQ(send, 2 * size);
}

// A datagram sent at once goes out at once; while earlier sends wait in the socket's queue it is
// refused with EAGAIN instead of overtaking them, and goes out again once the queue is empty.
TEST_F(TaskProcessorSocketBatchTest, SendNowNeverOvertakesQueuedSends) {
    const size_t queueLength = LocalQueueLength();
    if (queueLength > 200) GTEST_SKIP() << "local datagram queue too long to fill";
    LocalLink link;
    ConnectLocal("brenx-now-", link);
    ASSERT_FALSE(HasFatalFailure());
    auto [receiver, socket, to, nameLength] = link;

    // first goes out while nothing is queued, and late is tried while the batch is still partly
    // queued.
    const std::string first = Payload("N", 0, 64), late = Payload("L", 0, 64);
    std::vector<std::string> batch;
    // The batch is 10 longer than the receiver's queue, and first already takes one place in it,
    // so part of the batch is left queued.
    for (size_t i = 0; i < queueLength + 10; ++i) batch.push_back(Payload("Q", i, 64));
    std::vector<CSocket::CDatagram> view = View(batch);
    long sentFirst = 0, sentLate = 0;
    int lateError = 0;
    OnLoop(processor, [&] {
        sentFirst = socket->SendToNow(reinterpret_cast<const unsigned char*>(first.data()),
                                      first.size(), to, nameLength);
        socket->SendManyTo(view.data(), view.size(), to, nameLength, reports.Make("Q"));
        sentLate = socket->SendToNow(reinterpret_cast<const unsigned char*>(late.data()),
                                     late.size(), to, nameLength);
        // errno is read on the loop thread right after the refused call.
        lateError = errno;
    });
    EXPECT_EQ(sentFirst, 64);
    EXPECT_EQ(sentLate, -1);
    EXPECT_EQ(lateError, EAGAIN);

    // first was sent before the batch, so it is read before the batch.
    EXPECT_EQ(ReadDatagram(receiver), first);
    for (size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(ReadDatagram(receiver), batch[i]) << i;
    // Once every batch datagram has been reported, the queue is empty, and the same SendToNow
    // should now go out at once.
    ASSERT_TRUE(WaitFor([&] { return reports.Size() == batch.size(); }));
    OnLoop(processor, [&] {
        sentLate = socket->SendToNow(reinterpret_cast<const unsigned char*>(late.data()),
                                     late.size(), to, nameLength);
    });
    EXPECT_EQ(sentLate, 64);
    EXPECT_EQ(ReadDatagram(receiver), late);
}

}  // namespace
