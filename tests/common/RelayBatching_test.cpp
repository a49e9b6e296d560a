#include "RelayBatching.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/TaskManagment/LoopTestSupport.h"

namespace {

using LoopTestSupport::OnLoop;
using LoopTestSupport::StartLoop;
using LoopTestSupport::StopLoop;
using LoopTestSupport::WaitFor;
using TaskProcessor::CSocket;
using TaskProcessor::sockaddr_union;
using Socket = SharedPtr::CSharedPtr<CSocket>;

struct Report {
    std::string record;
    unsigned long size;
    int error;
    bool operator==(const Report&) const = default;
};

std::string ReadDatagram(int fd) {
    char bytes[2048];
    ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
    return n < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(bytes, size_t(n));
}

class RelayBatchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        processor = StartLoop();
        timeval limit{20, 0};  // bounds a read should a datagram never come
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    void TearDown() override {
        if (socket) OnLoop(processor, [&] { socket->Close(); });
        socket.reset();
        close(receiver);
        EXPECT_TRUE(StopLoop(processor));
    }
    // The reports as the loop made them.
    auto Recorder() {
        return [this](const std::string& record, unsigned long size, int error) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back({record, size, error});
        };
    }
    std::vector<Report> Taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    void Add(CRelayOutput<std::string>& output, const std::string& record, size_t size) {
        std::string bytes = record + ":" + std::string(size - record.size() - 1, 'x');
        sent.push_back(bytes);
        output.Add(record, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> processor;
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    Socket socket;
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::string> sent;
};

TEST_F(RelayBatchingTest, NestedBatchesHoldDatagramsUntilTheOutermostEndsThenLeaveInOrder) {
    sockaddr_union to{};
    to.sin.sin_family = AF_INET;
    to.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, &to.sa, sizeof(to.sin)), 0);
    socklen_t length = sizeof(to.sin);
    getsockname(receiver, &to.sa, &length);
    socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(socket);

    CRelayOutput<std::string> output;
    std::vector<bool> dueAtClose;
    size_t reportedAtFlush = 0;
    OnLoop(processor, [&] {
        socket->SetNonBlock();
        output.Open();
        Add(output, "peer1", 100);
        output.Open();
        Add(output, "peer2", 1400);
        dueAtClose.push_back(output.Close());
        Add(output, "peer1", 60);
        EXPECT_TRUE(output.InBatch());
        dueAtClose.push_back(output.Close());
        EXPECT_FALSE(output.InBatch());
        output.Flush(*socket, to, sizeof(to.sin), Recorder());
        reportedAtFlush = Taken().size();
        EXPECT_TRUE(output.Empty());
    });
    EXPECT_EQ(dueAtClose, (std::vector<bool>{false, true}));
    // Each datagram is reported with its own record and size before the flush returns.
    std::vector<Report> expected = {{"peer1", 100, 0}, {"peer2", 1400, 0}, {"peer1", 60, 0}};
    EXPECT_EQ(reportedAtFlush, expected.size());
    EXPECT_EQ(Taken(), expected);
    for (const std::string& bytes : sent) EXPECT_EQ(ReadDatagram(receiver), bytes);

    // Discarded datagrams leave nothing and are reported never.
    OnLoop(processor, [&] {
        Add(output, "gone", 50);
        output.Discard();
        output.Flush(*socket, to, sizeof(to.sin), Recorder());
    });
    EXPECT_EQ(Taken().size(), expected.size());
}

// Datagrams of an earlier flush that wait in the socket's queue are reported later, after the
// output has taken new ones: each report must still name its own datagram's record.
TEST_F(RelayBatchingTest, LateReportsOfAQueuedFlushNameTheirOwnRecords) {
    size_t queueLength = 10;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;
    if (queueLength > 200) GTEST_SKIP() << "local datagram queue too long to fill";
    close(receiver);
    receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{20, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::string abstract = "brenx-relay-batching-" + std::to_string(getpid());
    memcpy(name.sun_path + 1, abstract.data(), abstract.size());
    auto nameLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&name), nameLength), 0);
    sockaddr_union to{};
    memcpy(&to.storage, &name, sizeof(name));
    socket = CSocket::Create(processor, ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket);
    // Connected, so that the sender meets the receiver's full queue as a full buffer.
    ASSERT_EQ(connect(socket->GetFd(), reinterpret_cast<sockaddr*>(&name), nameLength), 0);

    CRelayOutput<std::string> output;
    std::vector<Report> expected;
    bool queued = false;
    OnLoop(processor, [&] {
        socket->SetNonBlock();
        for (size_t round = 0; round < 2; ++round) {
            for (size_t i = 0; i < queueLength + 20; ++i) {
                std::string record = "r" + std::to_string(round) + "-" + std::to_string(i);
                size_t size = 40 + i % 7;
                Add(output, record, size);
                expected.push_back({record, size, 0});
            }
            output.Flush(*socket, to, nameLength, Recorder());
            queued = queued || socket->HasQueuedSends();
        }
    });
    ASSERT_TRUE(queued) << "the receiver's queue never filled";
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(ReadDatagram(receiver), sent[i]) << i;
    ASSERT_TRUE(WaitFor([&] { return Taken().size() == expected.size(); }));
    EXPECT_EQ(Taken(), expected);
}

TEST_F(RelayBatchingTest, DrainTakesWhatWaitsWithItsSendersAsReceiveEvents) {
    sockaddr_union any{};
    any.sin.sin_family = AF_INET;
    any.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socket = CSocket::Create(processor, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(socket);
    sockaddr_union own{};
    socklen_t length = sizeof(own.sin);
    OnLoop(processor, [&] {
        socket->Bind(&any.sa, sizeof(any.sin));
        socket->GetSockName(&own.sa, &length);
    });
    ASSERT_EQ(bind(receiver, &any.sa, sizeof(any.sin)), 0);  // plays the relay
    sockaddr_union relay{};
    length = sizeof(relay.sin);
    getsockname(receiver, &relay.sa, &length);
    for (int i = 0; i < 5; ++i) {
        std::string bytes = "datagram" + std::to_string(i);
        ASSERT_EQ(sendto(receiver, bytes.data(), bytes.size(), 0, &own.sa, sizeof(own.sin)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Three slots: a drain takes three, then two, then finds none.
    CRelayDrain drain(3, 64);
    std::vector<int> counts;
    std::vector<std::string> payloads;
    OnLoop(processor, [&] {
        for (int round = 0; round < 3; ++round) {
            int count = drain.Take(*socket);
            counts.push_back(count);
            for (int i = 0; i < count; ++i) {
                TaskProcessor::CSocketEvent event = drain.Event(size_t(i));
                EXPECT_FALSE(event.isError);
                EXPECT_EQ(event.kind, TaskProcessor::CSocketEvent::kReceive);
                EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(event.address).sin_port),
                          ntohs(relay.sin.sin_port));
                payloads.emplace_back(static_cast<const char*>(event.data), size_t(event.size));
            }
        }
    });
    EXPECT_EQ(drain.Slots(), 3u);
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(payloads, (std::vector<std::string>{"datagram0", "datagram1", "datagram2",
                                                  "datagram3", "datagram4"}));
}

}  // namespace
