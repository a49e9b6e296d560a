#include "ConsoleLog.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <thread>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using Record = CLogEvent::LogEventStorage;

// A memory stream standing in for standard error.
class Captured {
public:
    Captured() : mFile(open_memstream(&mText, &mSize)) {}
    ~Captured() {
        fclose(mFile);
        free(mText);
    }
    FILE* File() { return mFile; }
    std::string Text() {
        fflush(mFile);
        return std::string(mText, mSize);
    }

private:
    char* mText = nullptr;
    size_t mSize = 0;
    FILE* mFile;
};

Record MakeRecord(int level, const std::string& text) {
    Record record;
    record.level = level;
    record.screenText = text;
    return record;
}

// What a batch printed, each line without its time stamp (which is checked on its own).
std::string PrintedWithoutTime(const std::string& printed) {
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.0000 )");
    return std::regex_replace(printed, stamp, "");
}

TEST(ConsoleLine, FormatOfOneLine) {
    struct tm time = {};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 2;
    time.tm_hour = 9;
    time.tm_min = 7;
    time.tm_sec = 5;
    EXPECT_EQ(ConsoleLog::FormatLine(time, 'M', "Server ready"),
              "2026-01-02 09:07:05.0000 [M] Server ready\n");
    time.tm_mon = 11;
    time.tm_mday = 31;
    time.tm_hour = 23;
    EXPECT_EQ(ConsoleLog::FormatLine(time, 'C', "Cleaning up and shutting down..."),
              "2026-12-31 23:07:05.0000 [C] Cleaning up and shutting down...\n");
    EXPECT_EQ(ConsoleLog::FormatLine(time, 'E', nullptr), "2026-12-31 23:07:05.0000 [E] \n");
}

TEST(ConsoleLine, WrittenLineCarriesTheLocalTimeOfPrinting) {
    Captured out;
    const time_t before = time(nullptr);
    ConsoleLog::WriteLine(out.File(), 'E', "failed");
    const time_t after = time(nullptr);
    const std::string line = out.Text();
    bool matches = false;
    for (time_t t = before; t <= after; ++t) {
        struct tm local = {};
        localtime_r(&t, &local);
        matches = matches || line == ConsoleLog::FormatLine(local, 'E', "failed");
    }
    EXPECT_TRUE(matches) << line;
}

TEST(ConsoleLine, LetterOfEachLevel) {
    const std::pair<int, char> cases[] = {{1, 'E'}, {2, 'M'}, {3, 'V'}, {4, 'D'},
                                          {0, 'I'}, {5, 'I'}, {-1, 'I'}};
    for (const auto& [level, letter] : cases) {
        EXPECT_EQ(ConsoleLog::LetterOfLevel(level), letter) << level;
    }
}

TEST(ConsolePrinter, PrintsRecordsUpToTheConfiguredLevel) {
    Captured out;
    std::atomic<bool> stopLogs{false};
    ConsoleLog::SPrinterSettings settings;
    settings.logLevel = 2;
    const std::deque<Record> batch = {MakeRecord(0, "off"),    MakeRecord(1, "error"),
                                      MakeRecord(2, "normal"), MakeRecord(3, "verbose"),
                                      MakeRecord(4, "debug"),  MakeRecord(-1, "negative")};
    ConsoleLog::PrintBatch(batch, settings, nullptr, stopLogs, out.File());
    EXPECT_EQ(PrintedWithoutTime(out.Text()), "[E] error\n[M] normal\n");
}

// Records carry names from outside (DNS answers, the backend's peer names, errors of other
// programs): each still prints as one line, and no control byte reaches the terminal.
TEST(ConsolePrinter, EveryRecordIsOneLineWhateverItsText) {
    Captured out;
    std::atomic<bool> stopLogs{false};
    ConsoleLog::SPrinterSettings settings;
    settings.logLevel = 3;
    const std::string forged =
        "DNS for a\x1B]0;owned\x07\n2026-01-01 00:00:00.0000 [M] FORGED\xC2\x9B[2J" +
        std::string("\0tail\r", 6) + "\xE2\x82";
    ConsoleLog::PrintBatch({MakeRecord(3, forged), MakeRecord(2, "next")}, settings, nullptr,
                           stopLogs, out.File());
    const std::string printed = out.Text();
    const std::string expected =
        "[V] DNS for a\\x1B]0;owned\\x07\\x0A2026-01-01 00:00:00.0000 [M] "
        "FORGED\\xC2\\x9B[2J\\x00tail\\x0D\\xE2\\x82\n";
    const size_t firstEnd = printed.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string first = printed.substr(0, firstEnd + 1);
    ASSERT_GE(first.size(), expected.size());
    EXPECT_EQ(first.substr(first.size() - expected.size()), expected);
    EXPECT_EQ(PrintedWithoutTime(printed.substr(firstEnd + 1)), "[M] next\n");
    for (unsigned char byte : printed) {
        EXPECT_TRUE(byte >= 0x20 || byte == '\n') << static_cast<int>(byte);
        EXPECT_NE(byte, 0x7F);
    }
}

TEST(ConsolePrinter, NothingIsPrintedOnceLogsAreStopped) {
    Captured out;
    std::atomic<bool> stopLogs{true};
    ConsoleLog::SPrinterSettings settings;
    settings.logLevel = 4;
    ConsoleLog::PrintBatch({MakeRecord(1, "error"), MakeRecord(2, "normal")}, settings, nullptr,
                           stopLogs, out.File());
    EXPECT_EQ(out.Text(), "");
}

TEST(ConsolePrinter, ServerReadyPrintsTheLinkWhenMainDidNot) {
    struct {
        const char* name;
        bool isServer;
        bool linkPrinted;
        int logLevel;
        int calls;
    } cases[] = {
        {"server", true, false, 2, 2},
        {"link printed at start-up", true, true, 2, 0},
        {"client", false, false, 2, 0},
        {"line not shown at level 1", true, false, 1, 0},
    };
    for (const auto& c : cases) {
        Captured out;
        std::atomic<bool> stopLogs{false};
        ConsoleLog::SPrinterSettings settings;
        settings.isServer = c.isServer;
        settings.linkPrinted = c.linkPrinted;
        settings.logLevel = c.logLevel;
        int calls = 0;
        const std::deque<Record> batch = {
            MakeRecord(2, "Server ready"), MakeRecord(2, "Server ready now"),
            MakeRecord(2, "Stopping..."), MakeRecord(2, "Server ready")};
        ConsoleLog::PrintBatch(
            batch, settings, [&] { ++calls; }, stopLogs, out.File());
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST(ConsolePrinter, ThreadPrintsEveryBatchUntilTheTransferStops) {
    Captured out;
    std::atomic<bool> stopLogs{false};
    auto transfer = std::make_shared<CLogTransfer>();
    transfer->SetScreenLevel(4);
    ConsoleLog::SPrinterSettings settings;
    settings.logLevel = 3;
    std::thread printer([&] {
        ConsoleLog::RunPrinter(
            settings, [&] { return transfer; }, nullptr, stopLogs, out.File());
    });
    CLogEvent(*transfer, 2, -2) << "first";
    CLogEvent(*transfer, 1, -2) << "second";
    CLogEvent(*transfer, 3, -2) << "third";
    CLogEvent(*transfer, 4, -2) << "fourth";
    transfer->Stop();
    printer.join();
    EXPECT_EQ(PrintedWithoutTime(out.Text()), "[M] first\n[E] second\n[V] third\n");
}

TEST(ConsolePrinter, LogPrinterCFollowsTheStopFlag) {
    testing::internal::CaptureStderr();
    LogPrinterC('C', "Cleaning up and shutting down...");
    g_stopLogs = true;
    LogPrinterC('C', "not shown");
    g_stopLogs = false;
    EXPECT_EQ(PrintedWithoutTime(testing::internal::GetCapturedStderr()),
              "[C] Cleaning up and shutting down...\n");
}

TEST(ServerLinkOutput, PrintsTitleBlockAndLink) {
    clitest::ParserConsole console;
    CConfigParser parser(console.Console());
    parser.isServer = true;
    parser.dataId = "0a1b";
    parser.dataKey = "K3yK3yK3yK3yK3yK";
    std::string block;
    ASSERT_TRUE(parser.GetQrCode(block));
    Captured out;
    EXPECT_TRUE(PrintServerLink(parser, out.File()));
    EXPECT_EQ(out.Text(), "To connect to this server use:\n" + block +
                              "brenx://a?d=0a1b&k=K3yK3yK3yK3yK3yK\n\n");
    Captured same;
    EXPECT_TRUE(PrintServerLink("0a1b", "K3yK3yK3yK3yK3yK", same.File()));
    EXPECT_EQ(same.Text(), out.Text());
}

TEST(ServerLinkOutput, NothingWithoutADataId) {
    Captured out;
    EXPECT_FALSE(PrintServerLink("", "K3yK3yK3yK3yK3yK", out.File()));
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
