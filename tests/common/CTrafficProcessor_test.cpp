// The engine object: its state after construction, VPN addressing, settings, status copies, the
// text helpers and the debug build's check that loop-only entry points run on the loop.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"

namespace {

// inet_ntop writes into the local buffer and returns a pointer to it, so the text is copied into
// the returned std::string before the buffer goes out of scope; INET_ADDRSTRLEN fits the longest
// dotted form.
std::string Text4(in_addr a) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof(text));
}
std::string Text6(in6_addr a) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, text, sizeof(text));
}

// A peer id of all ones, 0xFFFFFFFF, is what a fresh engine reports before any id has been given
// to it.
TEST(CTrafficProcessor, FreshEngineReportsStoppedWithUnknownPeerId) {
    EngineHarness engine;
    auto status = (*engine).getStatusInfoCopy();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connectionStatus, CTrafficProcessor::StatusInfo::Stopped);
    EXPECT_EQ(status->statusText, "");
    EXPECT_EQ(status->peerId, 0xFFFFFFFFu);
    EXPECT_FALSE(status->isServer);
    EXPECT_FALSE(status->useExitServer);
}

TEST(CTrafficProcessor, DefaultAddressingDerivesInternalAndDnsAddresses) {
    CTrafficProcessor::CIntegrationOptions options;
    EXPECT_EQ(Text4(options.internalAddress), "172.30.255.253");
    EXPECT_EQ(Text4(options.dnsAddress), "172.30.255.254");
    EXPECT_EQ(Text4(options.vpnMask), "255.255.0.0");
}

TEST(CTrafficProcessor, AddressesFollowThePeerIdUnmasked) {
    struct Case {
        unsigned id;
        const char* v4;
        const char* v6;
    } cases[] = {{5, "172.30.0.5", "fd0d:86fa:c3bc::5"},
                 {0x10005, "172.31.0.5", "fd0d:86fa:c3bc::1:5"},
                 {258, "172.30.1.2", "fd0d:86fa:c3bc::102"}};
    for (const Case& c : cases) {
        CTrafficProcessor::CIntegrationOptions options;
        options.UpdateAddrassesUsingId(c.id);
        EXPECT_EQ(Text4(options.ownAddress), c.v4) << c.id;
        EXPECT_EQ(Text6(options.ownAddress6), c.v6) << c.id;
    }
}

TEST(CTrafficProcessor, StatusCopyWithoutLoopIsEmptyAndInlineOnTheLoop) {
    EngineHarness engine;
    std::shared_ptr<CTrafficProcessor::StatusInfo> copy;
    // OnLoop runs the lambda on the engine's loop thread, so getStatusInfoCopy answers inline
    // there. The check after it relies on the lambda having already filled copy.
    Access::OnLoop(*engine, [&] { copy = (*engine).getStatusInfoCopy(); });
    EXPECT_TRUE(copy);
    ASSERT_TRUE(engine.Stop());

    // An engine whose loop is gone answers at once with no status.
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> none;
    auto log = std::make_shared<CLogTransfer>();
    auto orphan =
        SharedPtr::make_shared<CTrafficProcessor>(CTrafficProcessor::this_is_private{}, log, none,
                                                  CRelayConnector::CAuthData{}, std::string());
    EXPECT_FALSE(orphan->getStatusInfoCopy());
}

TEST(CTrafficProcessor, SettingsMapOutOfRangeLevelsToErrorsOnly) {
    EngineHarness engine;
    auto log = engine.Log().Transfer();
    // A screen level of 9 is out of range and becomes 1, meaning errors only, while the file level
    // 0 is kept as given. The second call shows that in-range levels 4 and 3 pass through
    // unchanged.
    EXPECT_TRUE((*engine).setSettings(false, false, 9, 0));
    EXPECT_EQ(log->GetScreenLevel(), 1);
    EXPECT_EQ(log->GetFileLevel(), 0);
    (*engine).setSettings(false, false, 4, 3);
    EXPECT_EQ(log->GetScreenLevel(), 4);
    EXPECT_EQ(log->GetFileLevel(), 3);
}

TEST(CTrafficProcessor, StatisticsBeforeStartAreOffAndShort) {
    EngineHarness engine;
    // Before the engine starts, the short report marks the working time as OFF and leaves out the
    // request and socket lines.
    std::string text = (*engine).getStat(false);
    EXPECT_NE(text.find("\nWorking time: OFF\n"), std::string::npos);
    EXPECT_EQ(text.find("Request number: "), std::string::npos);
    EXPECT_EQ(text.find("Sockets created"), std::string::npos);
    std::string full = (*engine).getStat(true);
    // rfind with start position 0 checks only the beginning, so this asserts that the full report
    // starts with the request number line.
    EXPECT_EQ(full.rfind("Request number: 2", 0), 0u);
    EXPECT_NE(full.find("Sockets created"), std::string::npos);
}

TEST(CTrafficProcessor, DurationsAsText) {
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {{0, "<1 sec"},         {59, "00:59"},      {65, "01:05"},
                 {3600, "01:00:00"},    {7200, "02:00:00"}, {86400, "01.00:00:00"},
                 {93784, "01.02:03:04"}};
    // The time format grows with the value: mm:ss under an hour, hh:mm:ss under a day, and
    // dd.hh:mm:ss after that. For example, 93784 = 86400 + 7200 + 180 + 4, which gives
    // 01.02:03:04.
    for (const Case& c : cases) EXPECT_EQ(CTrafficProcessor::TimeStringFormater(c.seconds), c.text);
}

TEST(CTrafficProcessor, ByteCountsAsText) {
    struct Case {
        unsigned long bytes;
        const char* text;
    } cases[] = {{150, "150 B"},         {1023, "1023 B"},     {1024, "1.00 KB"},
                 {1536, "1.50 KB"},      {10239, "9.99 KB"},   {10240, "10.0 KB"},
                 {102400, "100 KB"},     {1048575, "1023 KB"}, {2000000, "1.90 MB"},
                 {150UL << 30, "150 GB"}};
    // Counts below 1024 stay in bytes; larger ones show three significant digits, cut off rather
    // than rounded. For example, 10239/1024 = 9.999 shows as 9.99 KB and 1048575/1024 = 1023.999
    // shows as 1023 KB, while 2000000/1048576 = 1.907 shows as 1.90 MB.
    for (const Case& c : cases) EXPECT_EQ(GetTrafficFormattedString(c.bytes), c.text) << c.bytes;
}

TEST(CTrafficProcessor, ProxySettingsKeepCanonicalAddressesAndNames) {
    EngineHarness engine;
    struct Case {
        const char* type;
        const char* host;
        int expectedType;
        size_t alternative;  // 0 text, 1 IPv4, 2 IPv6
    } cases[] = {{"HTTPS", "  10.0.0.1 ", 2, 1},
                 {"SOCKS", "2001:db8::1", 1, 2},
                 {"FTP", "proxy.example", 0, 0},
                 {"HTTPS", "010.0.0.1", 2, 0}};
    // The surrounding spaces are trimmed before parsing, so the first host is stored as an IPv4
    // address. The port is stored in network byte order, the known type names map to 2 and 1, and
    // an unknown type maps to 0.
    for (const Case& c : cases) {
        (*engine).setProxyParam(c.type, c.host, 8080, "user", "secret");
        auto proxy = Access::Proxy(*engine);
        EXPECT_EQ(proxy.type, c.expectedType) << c.host;
        EXPECT_EQ(proxy.port, htons(8080)) << c.host;
        EXPECT_EQ(proxy.host.index(), c.alternative) << c.host;
    }
    // A host written with a leading zero is not parsed as an address; it is kept verbatim as text,
    // so it cannot be read as some other address.
    auto proxy = Access::Proxy(*engine);
    EXPECT_EQ(std::get<std::string>(proxy.host), "010.0.0.1");
}

}  // namespace

namespace {

TEST(CTrafficProcessor, RuleIsKeptOnlyWhenTargetsAndPortsBothLoad) {
    EngineHarness engine;
    // checkRule returns an empty string when both the target list and the port list load, and
    // setRule keeps a rule only under that same condition.
    EXPECT_EQ((*engine).checkRule(false, "a.com\n10.0.0.1", "80,443"), "");
    EXPECT_TRUE((*engine).setRule(false, "a.com\n10.0.0.1", "80,443"));
    EXPECT_EQ(Access::RulePorts(*engine), "80,443");
    // A refused text names what was wrong and leaves the rule as it was.
    EXPECT_NE((*engine).checkRule(false, "a.com", "443;90-80"), "");
    EXPECT_NE((*engine).checkRule(false, "b.com;%x%", "80"), "");
    EXPECT_FALSE((*engine).setRule(false, "a.com", "443;90-80"));
    EXPECT_FALSE((*engine).setRule(false, "b.com;%x%", "80"));
    EXPECT_EQ(Access::RulePorts(*engine), "80,443");
}

// The raw sum offered to callers, with known answers: RFC 1071's example (section 3), the
// header of a well-known IPv4 example whose checksum field reads b861 (the complement of 479e),
// and sums by hand (Python) with an initial value, carries and an odd last byte. Initial value
// and result as the bytes they are in memory, so the cases hold on any byte order.
struct SChecksumCase {
    const char* name;
    // The initial value is given as its bytes in memory, like the result, so the same expected
    // bytes hold on either byte order.
    unsigned char initial[2];
    std::vector<unsigned char> data;
    unsigned char sum[2];
};

// checkSumm returns the folded one's-complement sum without inverting it. In the carry case,
// 0x8000 + 0xffff = 0x17fff folds to 0x8000, adding 0xffff again gives 0x8000, and adding 0x0001
// gives 0x8001. In the odd case, 0x1234 + 0x0102 + 0x0300 (the last byte padded with zero) =
// 0x1636.
TEST(CTrafficProcessor, CheckSummFoldsInitialValueAndDataWithoutComplement) {
    const SChecksumCase cases[] = {
        {"RFC 1071 example",
         {0x00, 0x00},
         {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7},
         {0xdd, 0xf2}},
        {"IPv4 header, checksum field zero",
         {0x00, 0x00},
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
         {0x47, 0x9e}},
        {"carries folded twice", {0x80, 0x00}, {0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, {0x80, 0x01}},
        {"odd length padded", {0x12, 0x34}, {0x01, 0x02, 0x03}, {0x16, 0x36}},
        {"empty data keeps the initial value", {0xab, 0xcd}, {}, {0xab, 0xcd}},
    };
    for (const SChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned short initial;
        memcpy(&initial, c.initial, 2);
        const unsigned short sum =
            CTrafficProcessor::checkSumm(initial, c.data.data(), c.data.size());
        unsigned char bytes[2];
        memcpy(bytes, &sum, 2);
        EXPECT_EQ(bytes[0], c.sum[0]);
        EXPECT_EQ(bytes[1], c.sum[1]);
    }
    // 37 bytes 01..25 after an initial value abcd (by hand: 1625).
    std::vector<unsigned char> counting(37);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i + 1);
    const unsigned char initialBytes[2] = {0xab, 0xcd};
    unsigned short initial;
    memcpy(&initial, initialBytes, 2);
    const unsigned short sum =
        CTrafficProcessor::checkSumm(initial, counting.data(), counting.size());
    unsigned char bytes[2];
    memcpy(bytes, &sum, 2);
    EXPECT_EQ(bytes[0], 0x16);
    EXPECT_EQ(bytes[1], 0x25);
}

// A loop-only entry point called on another thread than the loop's would race the loop over
// tables that have no lock: a debug build stops there at once, naming it.
TEST(CTrafficProcessorDeathTest, LoopOnlyEntryPointsStopADebugBuildOffTheLoop) {
#ifdef NDEBUG
    // A release build compiles the thread check out, so there is nothing to observe.
    GTEST_SKIP() << "a release build does not look";
#else
    // The threadsafe style re-executes the test binary for each death check, so the child starts
    // without the parent's running engine threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Access = CTrafficProcessorTestAccess;
    struct Case {
        const char* name;
        void (*call)(CTrafficProcessor&);
    };
    const Case cases[] = {{"cleanupSessions", Access::SweepOnThisThread},
                          {"closeAllTrafficSessions", Access::CloseAllOnThisThread},
                          {"processDevicePackets", Access::DevicePacketsOnThisThread},
                          {"ProcessConfigTimerEvent", Access::ConfigTimerOnThisThread}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each harness built inside the check is destroyed in the child, and the expected message
        // is matched against the child's standard error.
        EXPECT_DEATH(
            {
                EngineHarness engine;
                c.call(*engine);
            },
            std::string(c.name) + " ran outside the engine's event loop thread");
        // On the loop the same call passes.
        EngineHarness engine;
        // The same call on the loop thread must not abort, which shows the check depends only on
        // the calling thread and not on the call itself.
        Access::OnLoop(*engine, [&] { c.call(*engine); });
    }
#endif
}

}  // namespace
