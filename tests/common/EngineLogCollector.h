#pragma once

// The engine's log as its tests read it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CLogTransfer.h"
#include "LogRateLimit.h"
#include "common/TaskManagment/LoopTestSupport.h"

// Every log line the engine queued, readable while the engine runs.
class LogCollector {
public:
    LogCollector() : mTransfer(std::make_shared<CLogTransfer>()) {
        mTransfer->SetScreenLevel(CLogEvent::kDebug);
    }
    std::shared_ptr<CLogTransfer> Transfer() { return mTransfer; }

    size_t Count(const std::string& text) {
        Drain();
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const std::string& line : mLines)
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }
    bool WaitFor(const std::string& text, size_t count = 1) {
        return LoopTestSupport::WaitFor([&] { return Count(text) >= count; });
    }
    // The lines that hold this text, oldest first.
    std::vector<std::string> Lines(const std::string& text) {
        Drain();
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> lines;
        for (const std::string& line : mLines)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::string All() {
        Drain();
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (const std::string& line : mLines) all += line + "\n";
        return all;
    }

private:
    void Drain() {
        auto records = mTransfer->GetLogMessages(false);
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& record : records) mLines.push_back(record.screenText);
    }
    std::shared_ptr<CLogTransfer> mTransfer;
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Times a burst of input that the engine logs through its limiters, which let one line of a kind
// through per period: how many lines the burst prints depends on how long it took, and a
// sanitizer build on a busy machine stretches a burst of a thousand packets to seconds. Made
// before the burst's first packet and asked once its lines are counted, it tells the most there
// can be: one at the start and one per period begun since.
class BurstTimer {
public:
    using Clock = CLogRateLimit::Clock;

    BurstTimer() : mStart(Clock::now()) {}
    size_t MostLimitedLines() const {
        const Clock::duration period = CLogRateLimit::kDefaultPeriod;
        const auto periodsBegun = (Clock::now() - mStart + period - Clock::duration(1)) / period;
        return static_cast<size_t>(periodsBegun) + 1;
    }

private:
    Clock::time_point mStart;
};

// The printed lines of a kind the engine limits, and how many more they say were held back
// (each may end in " (N more not shown)").
struct LimitedLines {
    size_t printed = 0;
    uint64_t heldBack = 0;
};
inline LimitedLines CountLimited(LogCollector& log, const std::string& text) {
    LimitedLines result;
    const std::string tail = " more not shown)";
    for (const std::string& line : log.Lines(text)) {
        result.printed += 1;
        if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail))
            continue;
        size_t open = line.rfind(" (");
        result.heldBack += std::stoull(line.substr(open + 2));
    }
    return result;
}
