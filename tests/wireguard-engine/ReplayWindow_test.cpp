#include "ReplayWindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenx::wg {
namespace {

using Verdict = ReplayWindow::Verdict;
constexpr auto A = Verdict::kAccepted;
constexpr auto D = Verdict::kDuplicate;
constexpr auto O = Verdict::kTooOld;
constexpr uint64_t W = ReplayWindow::kSize;

struct Step {
    uint64_t counter;
    Verdict verdict;
};

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    EXPECT_GE(W, 2048u);
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, then replayed", {{0, A}, {1, A}, {2, A}, {1, D}, {0, D}, {2, D}}},
        {"reordered", {{3, A}, {1, A}, {2, A}, {0, A}, {2, D}}},
        {"gap filled later", {{0, A}, {1000, A}, {999, A}, {1, A}, {1000, D}}},
        {"oldest counter the window still holds", {{W, A}, {0, A}, {0, D}}},
        {"one behind the window", {{W + 1, A}, {0, O}, {1, A}}},
        {"jump beyond the ring forgets everything",
         {{5, A}, {5 + 3 * W, A}, {5, O}, {4 + 2 * W, O}}},
        {"words reused after a slide are clean",
         {{0, A}, {64 * 130, A}, {64 * 130 - 1, A}, {64 * 129, A}}},
        {"nonce space exhausted",
         {{ReplayWindow::kRejectAfterMessages - 1, A},
          {ReplayWindow::kRejectAfterMessages, O},
          {UINT64_MAX, O}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (const Step& step : c.steps)
            EXPECT_EQ(window.Accept(step.counter), step.verdict)
                << c.name << ", counter " << step.counter;
    }
}

TEST(ReplayWindow, LongRunWithLateDuplicates) {
    ReplayWindow window;
    for (uint64_t i = 0; i < 100000; i += 2) ASSERT_EQ(window.Accept(i), A) << i;
    for (uint64_t i = 100000 - W + 1; i < 100000; i += 2) ASSERT_EQ(window.Accept(i), A) << i;
    for (uint64_t i = 100000 - W + 1; i < 100000; ++i) ASSERT_EQ(window.Accept(i), D) << i;
    EXPECT_EQ(window.Accept(100000 - W - 3), O);
}

}  // namespace
}  // namespace brenx::wg
