#include "CLogTransfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Record = CLogEvent::LogEventStorage;

// The records one event leaves in a fresh transfer with the given levels.
std::deque<Record> Emit(int screenLevel, int fileLevel,
                        const std::function<void(CLogTransfer&)>& body) {
    CLogTransfer transfer;
    transfer.SetScreenLevel(screenLevel);
    transfer.SetFileLevel(fileLevel);
    body(transfer);
    return transfer.GetLogMessages(false);
}

TaskProcessor::sockaddr_union Union4(const char* ip, uint16_t port) {
    TaskProcessor::sockaddr_union addr{};
    addr.sin.sin_family = AF_INET;
    addr.sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin.sin_addr);
    return addr;
}

TaskProcessor::sockaddr_union Union6(const char* ip, uint16_t port) {
    TaskProcessor::sockaddr_union addr{};
    addr.sin6.sin6_family = AF_INET6;
    addr.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &addr.sin6.sin6_addr);
    return addr;
}

TaskProcessor::sockaddr_union UnionOfFamily(int family) {
    TaskProcessor::sockaddr_union addr{};
    addr.sa.sa_family = static_cast<sa_family_t>(family);
    return addr;
}

void AddNumbered(CLogTransfer& transfer, int count, int tagBase = 0) {
    for (int i = 0; i < count; ++i) CLogEvent(transfer, 2, tagBase + i) << "line";
}

// A scratch folder removed with the test, named after the process to stay apart from parallel
// runs.
class ScratchDir {
public:
    ScratchDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("brenx-logtransfer-" + std::to_string(getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(LogLevel, FromIntMapsOutOfRangeToErrors) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 4},
                                         {5, 1}, {9, 1}, {-3, 1}, {-1, 1}, {INT32_MIN, 1}};
    for (auto [in, out] : cases) EXPECT_EQ(CLogEvent::LogLevelFromInt(in), out) << in;
}

TEST(LogLevel, TransferLevelsStayWithinOffToDebug) {
    const std::pair<int, int> cases[] = {{0, 0}, {4, 4}, {5, 1}, {9, 1}, {-1, 1}};
    for (auto [in, out] : cases) {
        CLogTransfer transfer;
        transfer.SetScreenLevel(in);
        transfer.SetFileLevel(in);
        EXPECT_EQ(transfer.GetScreenLevel(), out) << in;
        EXPECT_EQ(transfer.GetFileLevel(), out) << in;
        // An event with no levelled output is never queued, whatever level was asked for.
        CLogEvent(transfer, 7) << "unlevelled";
        EXPECT_TRUE(transfer.GetLogMessages(false).empty()) << in;
    }
}

TEST(LogEvent, LevelsDecideWhatIsQueuedAndWhichTextsItCarries) {
    struct Case {
        const char* name;
        int screenLevel;
        int fileLevel;
        std::function<void(CLogTransfer&)> body;
        bool queued;
        int level;
        bool isError;
        const char* screenText;
        const char* fileText;
    };
    const Case cases[] = {
        {"unlevelled text alone is never queued", 4, 4,
         [](CLogTransfer& t) { CLogEvent(t, 7) << "abc"; }, false, 0, false, "", ""},
        {"built at level 2, streamed only", 2, 0,
         [](CLogTransfer& t) { CLogEvent(t, 2, 7) << "abc" << 5L; }, true, 2, false, "abc5", ""},
        {"lower level wins, higher text skipped", 2, 0,
         [](CLogTransfer& t) { CLogEvent(t, 7).OutputMessage(4, "x").OutputMessage(1, "y"); }, true,
         1, false, "y", ""},
        {"built at level 1 is an error", 2, 0, [](CLogTransfer& t) { CLogEvent(t, 1, 7) << "bad"; },
         true, 1, true, "bad", ""},
        {"above both levels is dropped", 2, 0,
         [](CLogTransfer& t) { CLogEvent(t, 3, 7) << "chatty"; }, false, 0, false, "", ""},
        {"levelled output below both levels changes nothing", 2, 1,
         [](CLogTransfer& t) { CLogEvent(t, 7).Debug("d"); }, false, 0, false, "", ""},
        {"verbose to both outputs", 3, 4,
         [](CLogTransfer& t) { CLogEvent(t, 7).Verbose("a", 5L, std::string("b")); }, true, 3,
         false, "a5b", "a5b"},
        {"debug reaches only the file", 3, 4,
         [](CLogTransfer& t) { CLogEvent(t, 7).Verbose("v").Debug("d"); }, true, 3, false, "v",
         "vd"},
        {"file-only line leaves the screen text empty", 2, 4,
         [](CLogTransfer& t) { CLogEvent(t, 7).Debug("d"); }, true, 4, false, "", "d"},
        {"null text stops the rest of the line", 2, 2,
         [](CLogTransfer& t) {
             const char* none = nullptr;
             CLogEvent(t, 2, 7) << "a" << none << "b" << 5L << std::string("c");
         },
         true, 2, false, "a", "a"},
        {"null text through levelled output too", 2, 2,
         [](CLogTransfer& t) {
             const char* none = nullptr;
             CLogEvent(t, 7).Verbose("hidden").OutputMessage(2, "a").OutputMessage(2, none) << "b";
         },
         true, 2, false, "a", "a"},
        {"null writable text through levelled output", 2, 2,
         [](CLogTransfer& t) {
             char* none = nullptr;
             char name[] = "n";
             CLogEvent(t, 7).Verbose(none).OutputMessage(2, name).OutputMessage(2, none) << "b";
         },
         true, 2, false, "n", "n"},
        {"numbers of every width", 2, 0,
         [](CLogTransfer& t) {
             CLogEvent(t, 2, 7) << -1L << " " << 18446744073709551615UL << " " << 42 << " " << 7u;
         },
         true, 2, false, "-1 18446744073709551615 42 7", ""},
        {"single bytes streamed unlevelled are numbers", 2, 0,
         [](CLogTransfer& t) {
             CLogEvent(t, 2, 7) << uint8_t(6) << " " << 'A' << " " << int8_t(-1) << " " << true;
         },
         true, 2, false, "6 65 -1 1", ""},
        {"characters, truth values and fractions as a stream writes them", 2, 2,
         [](CLogTransfer& t) {
             CLogEvent(t, 7).OutputMessage(2, 'x').OutputMessage(2, true).OutputMessage(2, 0.25);
         },
         true, 2, false, "x10.25", "x10.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<Record> records = Emit(c.screenLevel, c.fileLevel, c.body);
        ASSERT_EQ(records.size(), c.queued ? 1u : 0u);
        if (!c.queued) continue;
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].isError, c.isError);
        EXPECT_EQ(records[0].tag, 7);
        EXPECT_EQ(records[0].screenText, c.screenText);
        EXPECT_EQ(records[0].fileText, c.fileText);
    }
}

TEST(LogEvent, RecordKeepsConstructionTime) {
    time_t before = time(nullptr);
    auto records = Emit(2, 0, [](CLogTransfer& t) { CLogEvent(t, 2, -1) << "x"; });
    time_t after = time(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GE(records[0].time, before);
    EXPECT_LE(records[0].time, after);
    EXPECT_EQ(records[0].tag, -1);
}

TEST(LogEvent, AddressTexts) {
    struct Case {
        const char* name;
        TaskProcessor::sockaddr_union addr;
        const char* storageText;   // operator<< of the sockaddr_storage
        const char* unionText;     // operator<< of the union
        const char* levelledText;  // OutputMessage of the union
    };
    const Case cases[] = {
        {"ipv4 without port", Union4("10.1.2.3", 0), "10.1.2.3:0", "10.1.2.3", "10.1.2.3:0"},
        {"ipv4 with port", Union4("10.1.2.3", 51820), "10.1.2.3:51820", "10.1.2.3:51820",
         "10.1.2.3:51820"},
        {"ipv6 with port", Union6("fd0d:86fa:c3bc::5", 443), "fd0d:86fa:c3bc::5:443",
         "fd0d:86fa:c3bc::5:443", "fd0d:86fa:c3bc::5:443"},
        {"ipv6 without port", Union6("::1", 0), "::1:0", "::1", "::1:0"},
        {"unknown family", UnionOfFamily(17), "[unknown addr family17]", "[unknown addr family 17]",
         ":0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = Emit(2, 0, [&](CLogTransfer& t) {
            CLogEvent event(t, 2, 0);
            event << c.addr.storage << "|" << c.addr << "|";
            event.OutputMessage(2, c.addr);
        });
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].screenText,
                  std::string(c.storageText) + "|" + c.unionText + "|" + c.levelledText);
    }
}

TEST(LogTransfer, OverflowDropsExactlyTheOldestThousand) {
    CLogTransfer transfer;
    AddNumbered(transfer, 5000);
    EXPECT_EQ(transfer.GetLossCount(), 0u);
    AddNumbered(transfer, 1, 5000);
    EXPECT_EQ(transfer.GetLossCount(), 1000u);

    std::deque<Record> batch = transfer.GetLogMessages(false);
    ASSERT_EQ(batch.size(), 4001u);
    for (size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(batch[i].tag, static_cast<int>(1000 + i));

    // The queue is empty again and fills to its limit before the next loss; past it, every
    // further thousand records costs another thousand (10,001 records: drops at 5,001, 6,001,
    // ..., 10,001).
    AddNumbered(transfer, 5000);
    EXPECT_EQ(transfer.GetLossCount(), 1000u);
    AddNumbered(transfer, 5001);
    EXPECT_EQ(transfer.GetLossCount(), 7000u);
    EXPECT_EQ(transfer.GetLogMessages(false).size(), 4001u);
}

TEST(LogTransfer, ManyProducersOneConsumerLoseNothingBelowTheLimit) {
    // 4 x 1200 records stay below the queue limit however slowly the consumer runs.
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 1200;
    CLogTransfer transfer;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&transfer, p] {
            for (int i = 0; i < kPerProducer; ++i)
                CLogEvent(transfer, 2, p * kPerProducer + i) << "x";
        });
    }
    std::vector<int> nextOfProducer(kProducers, 0);
    int received = 0;
    while (received < kProducers * kPerProducer) {
        for (const Record& record : transfer.GetLogMessages(true)) {
            int producer = record.tag / kPerProducer;
            // Each producer's records arrive complete and in its own order.
            ASSERT_EQ(record.tag % kPerProducer, nextOfProducer[producer]);
            ++nextOfProducer[producer];
            ++received;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(transfer.GetLogMessages(false).size(), 0u);
    EXPECT_EQ(transfer.GetLossCount(), 0u);
}

TEST(LogTransfer, NonWaitingPollOnEmptyQueue) {
    CLogTransfer transfer;
    EXPECT_EQ(transfer.GetLastPollTime(), 0);
    time_t before = time(nullptr);
    EXPECT_TRUE(transfer.GetLogMessages(false).empty());
    EXPECT_GE(transfer.GetLastPollTime(), before);
}

TEST(LogTransfer, StopEndsWaitingForGood) {
    CLogTransfer transfer;
    std::deque<Record> batch;
    std::thread consumer([&] { batch = transfer.GetLogMessages(true); });
    transfer.Stop();
    consumer.join();
    EXPECT_TRUE(batch.empty());
    // Once stopped, waiting calls return at once, with or without records.
    EXPECT_TRUE(transfer.GetLogMessages(true).empty());
    AddNumbered(transfer, 2);
    EXPECT_EQ(transfer.GetLogMessages(true).size(), 2u);
}

TEST(LogTransfer, SingleRecordReader) {
    CLogTransfer transfer;
    std::thread producer([&] { AddNumbered(transfer, 3); });
    Record out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(transfer.GetLogMessage(out));
        EXPECT_EQ(out.tag, i);
    }
    producer.join();
    transfer.Stop();
    EXPECT_FALSE(transfer.GetLogMessage(out));
}

TEST(LogFile, LineFormatIsTwelveHourLocalTime) {
    // Fixed zone so the expected stamps are known answers.
    const char* oldTz = getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        time_t time;
        int tag;
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, "start", "1970-01-01 12:00:00 0 - start\n"},
        {1700000000, -2, "Perf", "2023-11-14 10:13:20 -2 - Perf\n"},
        {1700050000, 117, "", "2023-11-15 12:06:40 117 - \n"},
        {1700053600, 5, "pm", "2023-11-15 01:06:40 5 - pm\n"},
        // A name from outside cannot start a line of its own or steer a viewer of the file.
        {0, 0, "a\n1970-01-01 12:00:00 0 - FORGED\x1B[2J",
         "1970-01-01 12:00:00 0 - a\\x0A1970-01-01 12:00:00 0 - FORGED\\x1B[2J\n"},
    };
    for (const Case& c : cases) {
        Record record;
        record.time = c.time;
        record.tag = c.tag;
        record.fileText = c.text;
        EXPECT_EQ(CLogTransfer::FormatFileLine(record), c.line);
    }
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogFile, WritesOnlyWithFileLevelAndRotatesThroughTenFiles) {
    ScratchDir dir;
    CLogTransfer transfer;
    ASSERT_TRUE(transfer.OpenLogFile(dir.str()));
    EXPECT_EQ(CLogTransfer::LogFileName(dir.str(), 3), dir.str() + "/Brenx_c.3.txt");

    // File level 0: the file stays empty.
    CLogEvent(transfer, 2, 0) << "not written";
    EXPECT_EQ(ReadFile(dir.str() + "/Brenx_c.0.txt"), "");

    // Every line now exceeds the limit, so each one rotates the files.
    transfer.SetFileLevel(2);
    transfer.SetMaxFileSize(10);
    for (int i = 0; i < 12; ++i) CLogEvent(transfer, 2, i) << "line" << static_cast<long>(i);

    EXPECT_EQ(ReadFile(CLogTransfer::LogFileName(dir.str(), 0)), "");
    for (int n = 1; n <= 9; ++n) {
        std::string content = ReadFile(CLogTransfer::LogFileName(dir.str(), n));
        int newest = 12 - n;
        std::string suffix =
            " " + std::to_string(newest) + " - line" + std::to_string(newest) + "\n";
        ASSERT_GE(content.size(), suffix.size()) << n;
        EXPECT_EQ(content.substr(content.size() - suffix.size()), suffix) << n;
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(CLogTransfer::LogFileName(dir.str(), 10)));

    // Below the limit lines gather in the current file; Stop closes it for good.
    transfer.SetMaxFileSize(1 << 20);
    CLogEvent(transfer, 2, 20) << "a";
    CLogEvent(transfer, 2, 21) << "b";
    transfer.Stop();
    CLogEvent(transfer, 2, 22) << "c";
    std::string current = ReadFile(CLogTransfer::LogFileName(dir.str(), 0));
    EXPECT_NE(current.find(" 20 - a\n"), std::string::npos);
    EXPECT_NE(current.find(" 21 - b\n"), std::string::npos);
    EXPECT_EQ(current.find(" 22 - c\n"), std::string::npos);
}
