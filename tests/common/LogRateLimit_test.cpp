#include "LogRateLimit.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

TEST(LogRateLimit, OneLinePerPeriodWithTheCountOfThoseHeldBack) {
    CLogRateLimit limit(1s);
    const auto t0 = CLogRateLimit::Clock::time_point{} + 100s;
    uint64_t suppressed = 99;

    ASSERT_TRUE(limit.Allow(suppressed, t0));
    EXPECT_EQ(suppressed, 0u);

    // Everything inside the period is held back and leaves the out-parameter alone.
    suppressed = 99;
    for (int i = 0; i < 1999; ++i) EXPECT_FALSE(limit.Allow(suppressed, t0 + 999ms));
    EXPECT_EQ(suppressed, 99u);

    ASSERT_TRUE(limit.Allow(suppressed, t0 + 1s));
    EXPECT_EQ(suppressed, 1999u);

    // The count starts again after each printed line; a quiet spell lets the next one through.
    EXPECT_FALSE(limit.Allow(suppressed, t0 + 1500ms));
    ASSERT_TRUE(limit.Allow(suppressed, t0 + 60s));
    EXPECT_EQ(suppressed, 1u);
    ASSERT_TRUE(limit.Allow(suppressed, t0 + 61s));
    EXPECT_EQ(suppressed, 0u);
}

TEST(LogRateLimit, FirstLineAtTheClocksEpochIsPrinted) {
    CLogRateLimit limit(1s);
    uint64_t suppressed = 7;
    EXPECT_TRUE(limit.Allow(suppressed, CLogRateLimit::Clock::time_point{}));
    EXPECT_EQ(suppressed, 0u);
    EXPECT_FALSE(limit.Allow(suppressed, CLogRateLimit::Clock::time_point{}));
}

}  // namespace
