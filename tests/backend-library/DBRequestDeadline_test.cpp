// The deadline of a backend connection, through the client's own entry with a short deadline,
// against the test backend stalling in each way a backend can: the request fails with the
// time-out text soon after the deadline, and the connection's threads and socket are gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/WorkerThreads.h"
#include "fixtures/backend/TestBackend.h"
#include "fixtures/netns/NetNs.h"
#include "http_client/DBRequest.h"

namespace {

using namespace std::chrono_literals;
using http_client::DBRequest;

constexpr std::chrono::milliseconds kDeadline = 1500ms;
constexpr char kTimedOut[] = "Timed out after 1500 ms in the ";
// Far above the deadline and far below the time any stall takes to finish by itself: a request
// still waiting then has no deadline.
constexpr auto kHangBound = 45s;

size_t OpenDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// One request on a thread of its own, so that a request that never ends fails the test instead
// of hanging it; the backend's end at the close of the test then lets it go.
class Attempt {
public:
    static std::shared_ptr<Attempt> Start(http_client::RequestArguments args) {
        auto attempt = std::make_shared<Attempt>();
        std::thread([attempt, args = std::move(args)]() mutable {
            auto result = http_client::db_request(std::move(args));
            std::lock_guard lock(attempt->mMutex);
            attempt->mResult = std::move(result);
            attempt->mDone = true;
            attempt->mFinished.notify_all();
        }).detach();
        return attempt;
    }

    // The result, or null when the request was still waiting after the bound.
    std::unique_ptr<DBRequest> Wait() {
        std::unique_lock lock(mMutex);
        mFinished.wait_for(lock, kHangBound, [this] { return mDone; });
        return std::move(mResult);
    }

private:
    std::mutex mMutex;
    std::condition_variable mFinished;
    bool mDone = false;
    std::unique_ptr<DBRequest> mResult;
};

class BackendDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
        std::string error;
        ASSERT_TRUE(mBackend.Start({}, error)) << error;
        setenv("SSL_CERT_FILE", mBackend.CaFile().c_str(), 1);
        mThreadsBefore = test_threads::Count();
        mDescriptorsBefore = OpenDescriptors();
    }

    void TearDown() override {
        mBackend.Stop();
        test_threads::WaitUntilAtMost(mThreadsBefore);
    }

    http_client::RequestArguments Request(std::unique_ptr<DBRequest> previous = nullptr) {
        http_client::RequestArguments args;
        args.previous = std::move(previous);
        args.url = "https://" + mBackend.Host() + "/peer/1/auth/net/peer";
        args.body = "{}";
        args.bodyLimit = 52428800;
        args.credential = brenx_test::TestBackend::kCredential;
        args.deadline = kDeadline;
        return args;
    }

    void Stall(const std::string& mode) {
        ASSERT_NE(mBackend.Control(R"({"op":"stall","mode":")" + mode + R"("})")
                      .find(R"("ok":true)"),
                  std::string::npos);
    }

    // Whatever the connection had is let go: its worker threads end and its socket is closed.
    void ExpectConnectionFreed() {
        EXPECT_TRUE(WaitUntil([&] { return test_threads::Count() <= mThreadsBefore; }))
            << test_threads::Count() << " threads, " << mThreadsBefore << " before";
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= mDescriptorsBefore; }))
            << OpenDescriptors() << " descriptors, " << mDescriptorsBefore << " before";
    }

    static bool WaitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
        return condition();
    }

    brenx_test::TestBackend mBackend;
    size_t mThreadsBefore = 0;
    size_t mDescriptorsBefore = 0;
};

struct StallCase {
    const char* mode;
    const char* step;  // where the time-out text says the connection stood
};

const StallCase kStalls[] = {
    {"tcp", "TLS handshake"},      // connection taken, TLS never started
    {"tls", "TLS handshake"},      // handshake answered a byte a second
    {"silent", "response head"},   // request taken, never answered
    {"head", "response head"},     // head a byte a second
    {"body", "response body"},     // body a byte a second
    {"chunked", "response body"},  // chunks that never end
};

TEST_F(BackendDeadline, EveryStallEndsAtTheDeadlineAndFreesTheConnection) {
    for (const StallCase& stall : kStalls) {
        SCOPED_TRACE(stall.mode);
        Stall(stall.mode);
        auto begun = std::chrono::steady_clock::now();
        std::unique_ptr<DBRequest> result = Attempt::Start(Request())->Wait();
        if (!result) {
            ADD_FAILURE() << "still waiting after the bound";
            continue;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - begun, kDeadline);
        EXPECT_EQ(result->success, 0);
        EXPECT_EQ(result->error, kTimedOut + std::string(stall.step));
        EXPECT_EQ(result->runtime, nullptr);
        EXPECT_EQ(result->sender, nullptr);
        result.reset();
        ExpectConnectionFreed();
    }
}

// The deadline covers both requests of an exchange: a connection that has answered once does not
// start a new one for the next request.
TEST_F(BackendDeadline, ReusedConnectionKeepsTheDeadlineItWasOpenedWith) {
    std::unique_ptr<DBRequest> first = Attempt::Start(Request())->Wait();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->success, 1) << first->error;
    // The connection was opened before its first answer came, so its deadline has passed then.
    auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() > answered + kDeadline; }));
    std::unique_ptr<DBRequest> second = Attempt::Start(Request(std::move(first)))->Wait();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->success, 0);
    EXPECT_EQ(second->error, kTimedOut + std::string("pause between requests"));
    second.reset();
    ExpectConnectionFreed();
}

// A connect that the peer never answers: a listening socket whose queue is full takes no more
// connections and leaves further attempts unanswered.
TEST_F(BackendDeadline, ConnectThatIsNeverAnsweredEndsAtTheDeadline) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sockaddr_in);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), length);
        fillers.push_back(filler);
    }
    auto args = Request();
    args.remote = address;
    std::unique_ptr<DBRequest> result = Attempt::Start(std::move(args))->Wait();
    ASSERT_NE(result, nullptr) << "still waiting after the bound";
    EXPECT_EQ(result->success, 0);
    EXPECT_EQ(result->error, kTimedOut + std::string("TCP connect"));
    result.reset();
    for (int filler : fillers) close(filler);
    close(listener);
    ExpectConnectionFreed();
}

// A name lookup that no name server answers. The system resolver cannot be told a deadline, so
// the test runs itself again in namespaces of its own, where the name server is a socket that
// takes the queries and never answers, and the resolver waits far longer than the deadline.
TEST_F(BackendDeadline, NameLookupThatIsNeverAnsweredEndsAtTheDeadline) {
    if (std::getenv("BRENX_TEST_STALLED_RESOLVER") != nullptr) {
        auto args = Request();
        args.url = "https://backend.test/peer/1/auth/net/peer";
        std::unique_ptr<DBRequest> result = Attempt::Start(std::move(args))->Wait();
        ASSERT_NE(result, nullptr) << "still waiting after the bound";
        EXPECT_EQ(result->success, 0);
        EXPECT_EQ(result->error, kTimedOut + std::string("name lookup"));
        // The lookup itself goes on, on a thread of its own, until the resolver gives up; the
        // end of the namespace's first process ends it.
        mThreadsBefore = test_threads::Count();
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const std::string resolvConf = mBackend.Dir() + "/resolv.conf";
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n";
    const std::string ready = mBackend.Dir() + "/dns-ready";
    const std::string silentServer = mBackend.Dir() + "/silent_dns.py";
    std::ofstream(silentServer) << "import socket, time\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.bind(('127.0.0.1', 53))\n"
                                   "open('" << ready << "', 'w').close()\n"
                                   "time.sleep(120)\n";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The silent name server ends with the pid namespace's first process, the test run inside;
    // the network namespace, with its loopback up, is the fixture's, removed even on failure.
    const std::string inside =
        "mount --bind " + resolvConf + " /etc/resolv.conf && "
        "{ /usr/bin/python3 " + silentServer + " & } && "
        "while [ ! -e " + ready + " ]; do sleep 0.05; done && "
        "BRENX_TEST_STALLED_RESOLVER=1 exec " + self +
        " --gtest_filter=BackendDeadline.NameLookupThatIsNeverAnsweredEndsAtTheDeadline";
    std::string error;
    const std::unique_ptr<brenx_test::NetNs> ns = brenx_test::NetNs::Create("dbdns", &error);
    ASSERT_TRUE(ns) << error;
    const brenx_test::CommandResult run =
        ns->Run({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "sh", "-c", inside},
                std::chrono::minutes(3));
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
}

}  // namespace
