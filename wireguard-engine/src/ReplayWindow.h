// The sliding window of received message counters: accepts each counter once, and refuses
// counters that fell behind the window. A ring of 64-bit words (as in RFC 6479) keeps the
// slide cheap: moving forward clears whole words instead of shifting bits.
#pragma once

#include <array>
#include <cstdint>

namespace brenx::wg {

class ReplayWindow {
public:
    static constexpr uint64_t kRingBits = 8192;
    // One word of the ring is always being reused, so the guaranteed window is one word less.
    static constexpr uint64_t kSize = kRingBits - 64;
    // Past this counter the session must not be used (the nonce space would run out).
    static constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ULL << 13);

    enum class Verdict { kAccepted, kDuplicate, kTooOld };

    // Call only for messages that decrypted: a forged counter must not move the window.
    Verdict Accept(uint64_t counter);

private:
    static constexpr uint64_t kWords = kRingBits / 64;
    std::array<uint64_t, kWords> ring_{};
    uint64_t top_ = 0;  // greatest accepted counter + 1; 0 before the first
};

}  // namespace brenx::wg
