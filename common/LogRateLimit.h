#pragma once

#include <chrono>
#include <cstdint>

// Lets one kind of log line through at most once per period and counts the ones it held back,
// so that input from outside (a flood of foreign datagrams, replayed messages, refused flows)
// cannot fill the log or the printer's queue. Not thread-safe: one limiter per thread's kind of
// line (the engine's live on the event-loop thread).
class CLogRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultPeriod = std::chrono::seconds(1);

    CLogRateLimit() = default;
    explicit CLogRateLimit(Clock::duration period) : mPeriod(period) {}

    // True when a line may be printed now. Then `suppressed` holds how many lines of this kind
    // were held back since the last one printed (to say so in the line); otherwise it is left
    // alone and the held-back count grows.
    bool Allow(uint64_t& suppressed, Clock::time_point now = Clock::now()) {
        if (mPrinted && now - mLastPrinted < mPeriod) {
            ++mSuppressed;
            return false;
        }
        mPrinted = true;
        mLastPrinted = now;
        suppressed = mSuppressed;
        mSuppressed = 0;
        return true;
    }

private:
    Clock::duration mPeriod = kDefaultPeriod;
    Clock::time_point mLastPrinted{};
    bool mPrinted = false;
    uint64_t mSuppressed = 0;
};
