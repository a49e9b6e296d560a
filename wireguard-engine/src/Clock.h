// The engine's time: a monotonic clock for every timer and a wall clock for handshake
// timestamps. Tests replace both with a clock they advance by hand, so that hours of protocol
// time pass without sleeping.
#pragma once

#include <cstdint>

namespace brenx::wg {

using Nanos = uint64_t;

constexpr Nanos kSecond = 1'000'000'000ULL;
constexpr Nanos kMillisecond = 1'000'000ULL;

Nanos MonotonicNow();
// Nanoseconds since the Unix epoch.
Nanos WallNow();

// Test hook: while installed, both clocks come from the given function (the wall clock as a
// fixed epoch offset plus its value). Null restores the system clocks. Not part of the C
// interface.
void SetClockForTesting(Nanos (*now)());

}  // namespace brenx::wg
