#include "PerfTimeStorage.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CLogTransfer.h"

namespace {

struct TableLine {
    double sinceFirst;
    double sincePrevious;
    std::string label;
};

// Default stream formatting of a float: digits, a point, perhaps an exponent.
bool IsPlainNumber(const std::string& token) {
    return !token.empty() && token.find_first_not_of("0123456789.e-+") == std::string::npos &&
           isdigit(static_cast<unsigned char>(token[0]));
}

// Parses "Perf Time: <since first> <since previous> <label>" lines; fails the test on any other
// shape.
std::vector<TableLine> PrintAndParse(CPerfTimeStorage& store) {
    CLogTransfer transfer;
    transfer.SetScreenLevel(3);
    store.PrintTableToLog(transfer);
    const std::string prefix = "Perf Time: ";
    std::vector<TableLine> lines;
    for (const auto& record : transfer.GetLogMessages(false)) {
        EXPECT_EQ(record.level, 3);
        EXPECT_EQ(record.tag, -2);
        EXPECT_FALSE(record.isError);
        const std::string& text = record.screenText;
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        size_t firstEnd = text.find(' ', prefix.size());
        size_t secondEnd = text.find(' ', firstEnd + 1);
        EXPECT_NE(secondEnd, std::string::npos) << text;
        if (secondEnd == std::string::npos) continue;
        std::string first = text.substr(prefix.size(), firstEnd - prefix.size());
        std::string second = text.substr(firstEnd + 1, secondEnd - firstEnd - 1);
        EXPECT_TRUE(IsPlainNumber(first) && IsPlainNumber(second)) << text;
        lines.push_back({std::stod(first), std::stod(second), text.substr(secondEnd + 1)});
    }
    return lines;
}

}  // namespace

TEST(PerfTimeStorage, OneProcessWideInstance) {
    EXPECT_EQ(&CPerfTimeStorage::GetInstance(), &CPerfTimeStorage::GetInstance());
}

TEST(PerfTimeStorage, KeepsAtMostThousandAndOnePoints) {
    CPerfTimeStorage store;
    for (int i = 0; i < 1000; ++i) store.AddTimePoint("p");
    EXPECT_EQ(store.GetPointCount(), 1000u);
    store.AddTimePoint("p");
    EXPECT_EQ(store.GetPointCount(), 1001u);
    for (int i = 0; i < 50; ++i) store.AddTimePoint("beyond");
    EXPECT_EQ(store.GetPointCount(), 1001u);
    auto lines = PrintAndParse(store);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines.back().label, "p");
    EXPECT_EQ(store.GetPointCount(), 0u);
}

TEST(PerfTimeStorage, EachPrintIsANewTableStartingAtZero) {
    CPerfTimeStorage store;
    // The pauses only keep the points apart, so each interval is measurably above zero.
    store.AddTimePoint("EW Start");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store.AddTimePoint("TP Start");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store.AddTimePoint("Run first time");
    auto first = PrintAndParse(store);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].label, "EW Start");
    EXPECT_EQ(first[0].sinceFirst, 0);
    EXPECT_EQ(first[0].sincePrevious, 0);
    EXPECT_EQ(first[1].label, "TP Start");
    EXPECT_EQ(first[2].label, "Run first time");
    EXPECT_GT(first[1].sincePrevious, 0);
    EXPECT_EQ(first[1].sinceFirst, first[1].sincePrevious);
    EXPECT_LT(first[2].sincePrevious, first[2].sinceFirst);
    EXPECT_NEAR(first[2].sinceFirst, first[1].sinceFirst + first[2].sincePrevious, 1e-5);

    EXPECT_TRUE(PrintAndParse(store).empty());

    store.AddTimePoint("again");
    store.AddTimePoint("and again");
    auto second = PrintAndParse(store);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].label, "again");
    EXPECT_EQ(second[0].sinceFirst, 0);
    EXPECT_EQ(second[0].sincePrevious, 0);
}

TEST(PerfTimeStorage, TableIsVerboseOnlyButAlwaysEmptiesTheStore) {
    CPerfTimeStorage store;
    store.AddTimePoint("EW Start");
    CLogTransfer transfer;
    transfer.SetScreenLevel(2);
    store.PrintTableToLog(transfer);
    EXPECT_TRUE(transfer.GetLogMessages(false).empty());
    EXPECT_EQ(store.GetPointCount(), 0u);
}

TEST(PerfTimeStorage, PointsFromManyThreadsKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    CPerfTimeStorage store;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < kPerThread; ++i) {
                store.AddTimePoint(std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& w : writers) w.join();
    auto lines = PrintAndParse(store);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    double previous = 0;
    for (const TableLine& line : lines) {
        int thread = std::stoi(line.label.substr(0, line.label.find(':')));
        int index = std::stoi(line.label.substr(line.label.find(':') + 1));
        EXPECT_EQ(index, next[thread]++);
        // Times are taken under the lock, so table order is time order.
        EXPECT_GE(line.sinceFirst, previous);
        previous = line.sinceFirst;
    }
}
