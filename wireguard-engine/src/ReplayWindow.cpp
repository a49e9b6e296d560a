#include "ReplayWindow.h"

#include <algorithm>

namespace brenx::wg {

ReplayWindow::Verdict ReplayWindow::Accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return Verdict::kTooOld;
    // Positions are counter + 1 so that position 0 can mean "nothing received yet".
    uint64_t position = counter + 1;
    if (position + kSize < top_) return Verdict::kTooOld;
    uint64_t word = position / 64;
    if (position > top_) {
        uint64_t top_word = top_ / 64;
        uint64_t clear = std::min(word - top_word, kWords);
        for (uint64_t i = 1; i <= clear; ++i) ring_[(top_word + i) % kWords] = 0;
        top_ = position;
    }
    uint64_t& bits = ring_[word % kWords];
    uint64_t mask = 1ULL << (position % 64);
    if (bits & mask) return Verdict::kDuplicate;
    bits |= mask;
    return Verdict::kAccepted;
}

}  // namespace brenx::wg
