// The relay link against a scripted relay on 127.0.0.1: beats, relay answers with their session
// token and acknowledgements, re-open, recovery, foreign senders and the stop notices.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineNode.h"
#include "common/EngineTestTypes.h"
#include "common/ScriptedRelay.h"
#include "fixtures/backend/TestBackend.h"
#include "fixtures/relay/TestRelay.h"

namespace {

constexpr uint64_t kToken = 0x1f2e3d4c5b6a7980;
constexpr uint32_t kPeerId = 7;
const Bytes kBeatHead = {0x41, 0x15, 0x69, 0x9F, 0x03};
const Bytes kStopHead = {0x41, 0x15, 0x69, 0x9F, 0x02};
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Socket descriptors the process holds open.
size_t OpenSockets() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)).starts_with("socket:"))
            ++count;
    }
    closedir(dir);
    return count;
}

// An engine whose relay link is open on the scripted relay, with its first beat read.
class RelayLink : public ::testing::Test {
protected:
    void SetUp() override { Open(false); }

    void Open(bool isServer) {
        Access::SetRelayLink(*mEngine, mRelay.Address(), kToken, kPeerId, isServer);
        ASSERT_TRUE(Access::ReInit(*mEngine));
        ASSERT_TRUE(NextBeat(mBeat));
        mNodePort = ntohs(mFrom.sin_port);
    }
    bool NextBeat(Bytes& beat) { return mRelay.ReceiveStartingWith(kBeatHead, beat, mFrom); }
    void Answer(const Bytes& answer) { mRelay.SendTo(answer, mNodePort); }
    // Waits until the engine has read as many datagrams from the relay in all.
    bool ReadsReach(uint64_t count) {
        return LoopTestSupport::WaitFor(
            [&] { return Access::Relay(*mEngine).relayReadsBefore >= count; });
    }

    EngineHarness mEngine;
    ScriptedRelay mRelay;
    Bytes mBeat;
    sockaddr_in mFrom{};
    uint16_t mNodePort = 0;
};

TEST_F(RelayLink, BeatsCarryTokenPeerIdAndNumberFromOnePerSocket) {
    ASSERT_EQ(mBeat.size(), 100u);
    EXPECT_EQ(GetBe64(mBeat, 5), kToken);
    EXPECT_EQ(Bytes(mBeat.begin() + 13, mBeat.begin() + 17), (Bytes{0, 0, 0, 7}));
    EXPECT_EQ(GetBe64(mBeat, 17), 1u);
    EXPECT_EQ(Bytes(mBeat.begin() + 25, mBeat.end()), Bytes(75, 0));

    Access::SendBeat(*mEngine);
    ASSERT_TRUE(NextBeat(mBeat));
    EXPECT_EQ(GetBe64(mBeat, 17), 2u);

    // A new socket numbers its beats from one again.
    ASSERT_TRUE(Access::ReInit(*mEngine));
    ASSERT_TRUE(NextBeat(mBeat));
    EXPECT_EQ(GetBe64(mBeat, 17), 1u);
    EXPECT_NE(ntohs(mFrom.sin_port), mNodePort);
}

TEST_F(RelayLink, FirstNonZeroSessionTokenIsAdoptedAndAnotherRebuilds) {
    Answer(RelayAnswer(0, 1, 0));
    ASSERT_TRUE(ReadsReach(1));
    EXPECT_EQ(Access::Relay(*mEngine).sessionToken, 0u);

    Answer(RelayAnswer(0, 1, 0x55));
    ASSERT_TRUE(ReadsReach(2));
    EXPECT_EQ(Access::Relay(*mEngine).sessionToken, 0x55u);

    std::string keyBefore = Access::PublicKey(*mEngine);
    Answer(RelayAnswer(0, 1, 0x66));
    ASSERT_TRUE(mEngine.Log().WaitFor("The tunnel will be rebuilt after being inactive"));
    auto state = Access::Relay(*mEngine);
    EXPECT_TRUE(state.rebuilding);
    EXPECT_EQ(state.sessionToken, 0u);
    EXPECT_FALSE(state.hasSocket);
    EXPECT_NE(Access::PublicKey(*mEngine), keyBefore);
}

TEST_F(RelayLink, ControlPacketOfAnotherKindRebuildsOnlyWithAToken) {
    Answer(RelayAnswer(0, 1, 0, /*kind*/ 5, 12));
    ASSERT_TRUE(ReadsReach(1));
    EXPECT_FALSE(Access::Relay(*mEngine).rebuilding);

    Answer(RelayAnswer(0, 1, 0x55));
    Answer(RelayAnswer(0, 1, 0, /*kind*/ 5, 12));
    ASSERT_TRUE(mEngine.Log().WaitFor("The tunnel will be rebuilt after being inactive"));
}

TEST_F(RelayLink, ShortAnswersAreRefused) {
    Answer(RelayAnswer(0, 1, 0x55, 1, 28));
    ASSERT_TRUE(mEngine.Log().WaitFor("Too short packet from relay: T=1 L=28"));
    EXPECT_EQ(Access::Relay(*mEngine).sessionToken, 0u);
    Bytes four = {0x41, 0x15, 0x69, 0x9F};
    four.resize(12, 0);
    Answer(RelayAnswer(0, 1, 0x55, 1, 29));
    ASSERT_TRUE(ReadsReach(2));
    EXPECT_EQ(Access::Relay(*mEngine).sessionToken, 0x55u);
}

TEST_F(RelayLink, ReopensWhenAcknowledgementsFallTooFarBehind) {
    struct Case {
        uint64_t sent, acked;
        bool reopens;
    } cases[] = {// A relay's number near the top of the range must not wrap the threshold.
                 {14, kAllOnes, false},
                 {14, kAllOnes - 3, false},
                 {14, 4, false},
                 {15, 5, false},
                 {16, 5, true}};
    uint64_t reads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        uint16_t portBefore = Access::Relay(*mEngine).localPort;
        Access::SetBeatsSent(*mEngine, c.sent);
        Answer(RelayAnswer(0, c.acked, 0));
        ASSERT_TRUE(ReadsReach(++reads));
        auto state = Access::Relay(*mEngine);
        EXPECT_EQ(state.localPort != portBefore, c.reopens);
        EXPECT_EQ(mEngine.Log().Count("No accnowleged from relay: restarting"), c.reopens ? 1u : 0u)
            << mEngine.Log().All();
        if (c.reopens) {
            // The new socket's first beat; an answer still naming the old socket's high number
            // does not re-open it again.
            EXPECT_EQ(state.beatsSent, 1u);
            ASSERT_TRUE(NextBeat(mBeat));
            mNodePort = ntohs(mFrom.sin_port);
            Answer(RelayAnswer(0, 15, 0));
            ASSERT_TRUE(LoopTestSupport::WaitFor(
                [&] { return Access::Relay(*mEngine).lastAckedBeat == 15; }));
            EXPECT_EQ(Access::Relay(*mEngine).localPort, state.localPort);
        }
    }
}

TEST_F(RelayLink, AllOnesAcknowledgementsNeverReopen) {
    uint16_t port = Access::Relay(*mEngine).localPort;
    for (uint64_t reads = 1; reads <= 30; ++reads) {
        Access::SendBeat(*mEngine);
        ASSERT_TRUE(NextBeat(mBeat));
        Answer(RelayAnswer(0, kAllOnes, 0));
        ASSERT_TRUE(ReadsReach(reads));
    }
    EXPECT_EQ(Access::Relay(*mEngine).localPort, port);
    EXPECT_EQ(mEngine.Log().Count("No accnowleged from relay"), 0u);
}

// Re-opens asked for from several threads at once, as the start, the re-init thread and the
// backend threads may: every replaced socket is shut down and closed, none keeps a receive
// pending, and the link ends with one socket.
TEST_F(RelayLink, ConcurrentReopensLeaveNoReplacedSocketOpen) {
    size_t before = OpenSockets();
    // After each re-open the relay is taken to have answered: a dozen beats without an answer
    // would start the recovery, which closes the link, and the answers of a real relay cannot
    // keep up with sockets replaced this fast.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (!Access::ReInit(*mEngine)) ++failed;
                Access::RelayAnswered(*mEngine);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(LoopTestSupport::WaitFor([&] { return OpenSockets() <= before; }))
        << OpenSockets() - before << " sockets more than before";
    ASSERT_TRUE(Access::Relay(*mEngine).hasSocket) << mEngine.Log().All();
    // The one left is the link's, and it still reads.
    mRelay.Drain();
    Access::SendBeat(*mEngine);
    ASSERT_TRUE(NextBeat(mBeat));
    mNodePort = ntohs(mFrom.sin_port);
    Answer(RelayAnswer(0, 1, 0x55));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        return Access::Relay(*mEngine).sessionToken == 0x55;
    })) << mNodePort
        << " " << Access::Relay(*mEngine).localPort << "\n"
        << mEngine.Log().All();
}

TEST_F(RelayLink, TwelfthUnansweredBeatStartsRecovery) {
    // The socket's first beat was the first unanswered one.
    for (int beat = 2; beat <= 11; ++beat) {
        Access::SendBeat(*mEngine);
        ASSERT_TRUE(NextBeat(mBeat));
    }
    ASSERT_TRUE(
        LoopTestSupport::WaitFor([&] { return Access::Relay(*mEngine).unackedBeats == 11; }));
    EXPECT_TRUE(Access::Relay(*mEngine).hasSocket);
    Access::SendBeat(*mEngine);
    ASSERT_TRUE(mEngine.Log().WaitFor("Too many unacknowledged beats: restarting"));
    EXPECT_FALSE(Access::Relay(*mEngine).hasSocket);
    EXPECT_EQ(Access::Relay(*mEngine).unackedBeats, 0u);
}

TEST_F(RelayLink, AnyDatagramFromTheRelayResetsTheUnansweredCount) {
    Access::SendBeat(*mEngine);
    ASSERT_TRUE(NextBeat(mBeat));
    ASSERT_TRUE(
        LoopTestSupport::WaitFor([&] { return Access::Relay(*mEngine).unackedBeats == 2; }));
    Answer(Bytes{});
    ASSERT_TRUE(ReadsReach(1));
    EXPECT_EQ(Access::Relay(*mEngine).unackedBeats, 0u);
}

TEST_F(RelayLink, DatagramsFromAnotherAddressOrPortAreDropped) {
    ScriptedRelay impostor;
    impostor.SendTo(RelayAnswer(0, 1, 0x77), mNodePort);
    ASSERT_TRUE(
        mEngine.Log().WaitFor("Data over relay socket from incorrect addrerss - 127.0.0.1 " +
                              std::to_string(impostor.Port())));
    auto state = Access::Relay(*mEngine);
    EXPECT_EQ(state.relayReadsBefore, 0u);
    EXPECT_EQ(state.sessionToken, 0u);
}

// A flood from outside prints a line now and then, and the next printed one counts the rest.
TEST_F(RelayLink, ForeignDatagramFloodPrintsAFewLinesThatCountTheRest) {
    constexpr uint64_t kFlood = 2000;
    ScriptedRelay impostor;
    const std::string text = "Data over relay socket from incorrect addrerss - 127.0.0.1 " +
                             std::to_string(impostor.Port());
    uint64_t reads = 0;
    auto flood = [&](uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) impostor.SendTo(RelayAnswer(0, 1, 0x77), mNodePort);
        // The relay's own answer queues behind them: once it is read, so are they.
        Answer(RelayAnswer(0, 1, 0));
        return ReadsReach(++reads);
    };
    const BurstTimer timer;
    ASSERT_TRUE(flood(kFlood));
    LimitedLines burst = CountLimited(mEngine.Log(), text);
    EXPECT_GE(burst.printed, 1u);
    EXPECT_LE(burst.printed, timer.MostLimitedLines()) << mEngine.Log().All().substr(0, 2000);
    // Once the period has passed, the next line tells how many were left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(flood(1));
    LimitedLines all = CountLimited(mEngine.Log(), text);
    EXPECT_EQ(all.printed, burst.printed + 1);
    EXPECT_EQ(all.printed + all.heldBack, kFlood + 1);
    EXPECT_EQ(Access::Relay(*mEngine).sessionToken, 0u);
}

TEST_F(RelayLink, ServerBecomesReadyOnRelayControlPacketsClientDoesNot) {
    Answer(RelayAnswer(0, 1, 0));
    ASSERT_TRUE(ReadsReach(1));
    EXPECT_EQ((*mEngine).getStatusInfoCopy()->connectionStatus,
              CTrafficProcessor::StatusInfo::Stopped);

    Access::SetRelayLink(*mEngine, mRelay.Address(), kToken, kPeerId, true);
    Answer(RelayAnswer(0, 1, 0));
    ASSERT_TRUE(ReadsReach(2));
    auto status = (*mEngine).getStatusInfoCopy();
    EXPECT_EQ(status->connectionStatus, CTrafficProcessor::StatusInfo::Ready);
    EXPECT_EQ(status->subState, 2);
    EXPECT_TRUE(status->firstRunLogged);
}

TEST_F(RelayLink, SilenceIsReportedOncePerTimeout) {
    struct Case {
        int relaySilence, exitSilence;
        const char* text;
    } cases[] = {{11, 1, "No data from relay during 10 seconds"},
                 {1, 11, "No data from server during 10 seconds"},
                 {9, 9, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "quiet");
        Access::AgeRelayData(*mEngine, std::chrono::seconds(c.relaySilence),
                             std::chrono::seconds(c.exitSilence));
        Access::ConfigTick(*mEngine);
        Access::ConfigTick(*mEngine);  // the report moved its mark on by the timeout
        auto status = (*mEngine).getStatusInfoCopy();
        if (c.text) {
            EXPECT_EQ(mEngine.Log().Count(c.text), 1u);
            EXPECT_EQ(status->connectionStatus, CTrafficProcessor::StatusInfo::Initializing);
            EXPECT_EQ(status->statusText, c.text);
        } else {
            EXPECT_EQ(mEngine.Log().Count("No data from"), 2u);
        }
        EXPECT_TRUE(Access::Relay(*mEngine).hasSocket);
    }
}

TEST_F(RelayLink, StopSendsTenStopNoticesAndNoMoreBeats) {
    mRelay.Drain();
    (*mEngine).stopVPN(0, "");
    std::vector<Bytes> notices;
    Bytes datagram;
    while (notices.size() < 10 && mRelay.ReceiveStartingWith(kStopHead, datagram, mFrom)) {
        notices.push_back(datagram);
    }
    ASSERT_EQ(notices.size(), 10u);
    Bytes expected = kStopHead;
    for (int i = 0; i < 8; ++i)
        expected.push_back(static_cast<unsigned char>(kToken >> (56 - 8 * i)));
    Bytes id = {0, 0, 0, 7};
    expected.insert(expected.end(), id.begin(), id.end());
    expected.resize(100, 0);
    for (const Bytes& notice : notices) EXPECT_EQ(notice, expected);
    EXPECT_TRUE(mEngine.Stop()) << mEngine.Log().All();
    EXPECT_TRUE(mEngine.Log().WaitFor("Stop VPN: relay notified"));
    EXPECT_TRUE(mEngine.Log().WaitFor("Stop VPN: cleanup complete"));
}

// A server node on the test relay and the test backend, for the reactions that end in a
// backend exchange.
class RelayLinkWithBackend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(mRelay.Start({}, error)) << error;
        setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
        brenx_test::TestBackend::Options options;
        options.relay = mRelay.Address();
        ASSERT_TRUE(mBackend.Start(options, error)) << error;
        setenv("SSL_CERT_FILE", mBackend.CaFile().c_str(), 1);
        ASSERT_TRUE(mServer.Start(mBackend.Host(), kNetwork, true));
        ASSERT_TRUE(mServer.WaitForStatus(Status::Ready)) << mServer.Log().All();
        mBackend.Control(R"({"op":"requests"})");  // forget the start's requests
    }
    // Data requests ("get/" or "set/") the backend has seen since the last call, with those seen
    // before.
    size_t DataRequests(const std::string& verb) {
        mSeen += mBackend.Control(R"({"op":"requests"})");
        size_t count = 0;
        for (size_t at = mSeen.find("/peer/1/" + verb); at != std::string::npos;
             at = mSeen.find("/peer/1/" + verb, at + 1))
            ++count;
        return count;
    }

    brenx_test::TestRelay mRelay;
    brenx_test::TestBackend mBackend;
    Node mServer{Login(true)};
    std::string mSeen;
};

TEST_F(RelayLinkWithBackend, NewRelaySessionRebuildsWithNewKeysUntilASetSucceeds) {
    std::string keyBefore = mServer.StatusCopy()->publicKey;
    // The rebuild's first exchange fails: it is repeated until one succeeds.
    mBackend.Control(
        R"({"op":"canned","answer":{"request":"data","status":500,"body":"{\"err\":\"busy\"}"}})");
    mRelay.Control(R"({"op":"restart","session_token":4242})");
    ASSERT_TRUE(mServer.Log().WaitFor("The tunnel will be rebuilt after being inactive"));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return DataRequests("set/") >= 2; }));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        return Access::Relay(mServer.Engine()).sessionToken == 4242;
    })) << mServer.Log().All();
    EXPECT_NE(mServer.StatusCopy()->publicKey, keyBefore);
    EXPECT_FALSE(Access::Relay(mServer.Engine()).rebuilding);
    EXPECT_TRUE(mServer.WaitForStatus(Status::Ready));
    EXPECT_EQ(mServer.Log().Count("The tunnel will be rebuilt after being inactive"), 1u);
}

TEST_F(RelayLinkWithBackend, SilentRelayLeadsToRecoveryThroughTheBackend) {
    uint16_t portBefore = Access::Relay(mServer.Engine()).localPort;
    mRelay.Control(R"({"op":"silence","on":true})");
    ASSERT_TRUE(mServer.Log().WaitFor("Too many unacknowledged beats: restarting"));
    mRelay.Control(R"({"op":"silence","on":false})");
    // The recovery's exchange is a get, after which the link is opened anew and beats again.
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return DataRequests("get/") >= 1; }));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        auto state = Access::Relay(mServer.Engine());
        return state.hasSocket && state.localPort != portBefore;
    }));
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        return Access::Relay(mServer.Engine()).relayReadsBefore > 0 &&
               Access::Relay(mServer.Engine()).unackedBeats == 0;
    }));
}

// A suite of its own, run after the others: once a config rise has been taken, the process's
// first second of config checks is over for every later engine too.
class RelayConfigRefresh : public RelayLink {};

// Config refreshes run one at a time: rises that come while one runs wait for the first answer
// after it, so a relay whose id rises faster than the backend answers piles up no exchanges.
TEST_F(RelayConfigRefresh, RisesWhileARefreshRunsStartNoMoreRefreshes) {
    // A backend that takes connections and never answers holds a refresh for as long as needed.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Access::SetBackendHost(*mEngine, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);

    // The first rise is taken once the process's first second of config checks has passed.
    const std::string changed = "Relay config ID changed";
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        Answer(RelayAnswer(1, 1, 0));
        return mEngine.Log().Count(changed) >= 1;
    })) << mEngine.Log().All();
    uint64_t readsBefore = Access::Relay(*mEngine).relayReadsBefore;
    for (uint64_t id = 2; id <= 11; ++id) Answer(RelayAnswer(id, 1, 0));
    ASSERT_TRUE(ReadsReach(readsBefore + 10));
    EXPECT_EQ(mEngine.Log().Count(changed), 1u) << mEngine.Log().All();
    EXPECT_EQ(Access::Relay(*mEngine).configId, 1u);

    // The silent backend goes: the refresh fails, and the next rise is taken.
    close(silent);
    ASSERT_TRUE(mEngine.Log().WaitFor("Could not connect to backend")) << mEngine.Log().All();
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        Answer(RelayAnswer(12, 1, 0));
        return mEngine.Log().Count(changed) >= 2;
    })) << mEngine.Log().All();
    EXPECT_EQ(mEngine.Log().Lines(changed).back(), "Relay config ID changed 0 -> 12");
}

}  // namespace
