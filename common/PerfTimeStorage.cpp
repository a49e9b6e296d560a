#include "PerfTimeStorage.h"

#include <sstream>
#include <utility>

#include "CLogTransfer.h"

namespace {

float Seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::duration<float>>(elapsed).count();
}

// Default stream formatting: six significant digits, so 0, 0.25 or 1.23457.
std::string FormatIntervals(float sinceFirst, float sincePrevious) {
    std::ostringstream text;
    text << sinceFirst << " " << sincePrevious << " ";
    return text.str();
}

}  // namespace

CPerfTimeStorage& CPerfTimeStorage::GetInstance() {
    static CPerfTimeStorage instance;
    return instance;
}

void CPerfTimeStorage::AddTimePoint(const std::string& label) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPoints.size() <= kMaxStoredBeforeAppend) {
        mPoints.push_back({std::chrono::steady_clock::now(), label});
    }
}

void CPerfTimeStorage::PrintTableToLog(CLogTransfer& transfer) {
    std::vector<TimePoint> points;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        points.swap(mPoints);
    }
    if (points.empty()) return;
    auto first = points.front().time;
    auto previous = first;
    for (const TimePoint& point : points) {
        std::string intervals =
            FormatIntervals(Seconds(point.time - first), Seconds(point.time - previous));
        previous = point.time;
        CLogEvent line(transfer, kLogTag);
        line.Verbose("Perf Time: ", intervals, point.label);
    }
}

size_t CPerfTimeStorage::GetPointCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPoints.size();
}
