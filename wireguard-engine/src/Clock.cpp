#include "Clock.h"

#include <atomic>
#include <ctime>

namespace brenx::wg {
namespace {

std::atomic<Nanos (*)()> test_clock{nullptr};

// Any fixed date after the real one keeps test timestamps plausible.
constexpr Nanos kTestWallEpoch = 1'800'000'000ULL * kSecond;

Nanos Read(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<Nanos>(now.tv_sec) * kSecond + static_cast<Nanos>(now.tv_nsec);
}

}  // namespace

Nanos MonotonicNow() {
    auto hook = test_clock.load(std::memory_order_relaxed);
    return hook != nullptr ? hook() : Read(CLOCK_MONOTONIC);
}

Nanos WallNow() {
    auto hook = test_clock.load(std::memory_order_relaxed);
    return hook != nullptr ? kTestWallEpoch + hook() : Read(CLOCK_REALTIME);
}

void SetClockForTesting(Nanos (*now)()) { test_clock.store(now); }

}  // namespace brenx::wg
