#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class CLogTransfer;

// Named moments of the start-up road, logged once as a table when the node first works, so the
// time each step took can be read off the log.
class CPerfTimeStorage {
public:
    struct TimePoint {
        std::chrono::steady_clock::time_point time;
        std::string label;
    };

    // A point is kept only while this many or fewer are stored: retries of the start-up road
    // append their points again, and the store must stay small however often that happens.
    static constexpr size_t kMaxStoredBeforeAppend = 1000;
    // Tag of the table's log lines (no traffic session).
    static constexpr int kLogTag = -2;

    // The program uses the one instance of GetInstance; separate instances serve tests.
    CPerfTimeStorage() = default;
    CPerfTimeStorage(const CPerfTimeStorage&) = delete;
    CPerfTimeStorage& operator=(const CPerfTimeStorage&) = delete;

    static CPerfTimeStorage& GetInstance();

    // Never logs and never fails; a point beyond the bound is simply not kept.
    void AddTimePoint(const std::string& label);
    // Logs every stored point at verbose level as "Perf Time: <since first> <since previous>
    // <label>" and empties the store, so later points start a new table.
    void PrintTableToLog(CLogTransfer& transfer);

    size_t GetPointCount();

private:
    std::vector<TimePoint> mPoints;
    std::mutex mMutex;
};
