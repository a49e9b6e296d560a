#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "LoopTestSupport.h"
#include "TaskManagment/TaskProcessor.h"

namespace {

using LoopTestSupport::OnLoop;
using LoopTestSupport::StartLoop;
using LoopTestSupport::StopLoop;
using LoopTestSupport::WaitFor;
using TaskProcessor::CTaskProcessor;
using Processor = SharedPtr::CSharedPtr<CTaskProcessor>;
using Timer = std::shared_ptr<CTaskProcessor::CTimer>;

class TaskProcessorTimerTest : public ::testing::Test {
protected:
    void SetUp() override { processor = StartLoop(); }
    void TearDown() override {
        // Timers hold the loop; they are closed before it stops.
        OnLoop(processor, [this] {
            if (reference) reference->CloseTimer();
            reference.reset();
        });
        EXPECT_TRUE(StopLoop(processor));
    }

    // A fast periodic timer that shows the loop is going round; other timers are judged by it.
    void StartReference() {
        OnLoop(processor, [this] {
            reference = CTaskProcessor::CTimer::Create(
                5, 5, [this] { ++referenceTicks; }, processor);
        });
        ASSERT_TRUE(reference);
    }
    void WaitForReferenceTicks(int more) {
        int target = referenceTicks + more;
        ASSERT_TRUE(WaitFor([&] { return referenceTicks >= target; }));
    }

    Processor processor;
    Timer reference;
    std::atomic<int> referenceTicks{0};
};

TEST_F(TaskProcessorTimerTest, PeriodicTimerKeepsFiringOnTheLoopThread) {
    std::atomic<int> ticks{0};
    pthread_t loopThread{};
    std::atomic<bool> offLoop{false};
    Timer timer;
    OnLoop(processor, [&] {
        loopThread = pthread_self();
        timer = CTaskProcessor::CTimer::Create(
            10, 10,
            [&] {
                if (!pthread_equal(pthread_self(), loopThread)) offLoop = true;
                ++ticks;
            },
            processor);
    });
    ASSERT_TRUE(timer);
    EXPECT_TRUE(WaitFor([&] { return ticks >= 5; }));
    EXPECT_FALSE(offLoop);
    OnLoop(processor, [&] { EXPECT_TRUE(timer->CloseTimer()); });
}

TEST_F(TaskProcessorTimerTest, OneShotTimerFiresExactlyOnce) {
    StartReference();
    std::atomic<int> ticks{0};
    Timer timer;
    OnLoop(processor, [&] {
        timer = CTaskProcessor::CTimer::Create(
            10, 0, [&] { ++ticks; }, processor);
    });
    ASSERT_TRUE(timer);
    ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
    // An expiry that is not consumed would keep the descriptor ready and fire again each cycle.
    WaitForReferenceTicks(10);
    EXPECT_EQ(ticks, 1);
    OnLoop(processor, [&] { timer->CloseTimer(); });
}

TEST_F(TaskProcessorTimerTest, ExpiriesMissedWhileTheLoopWasBusyGiveOneCallback) {
    std::atomic<int> ticks{0};
    std::atomic<int> afterBusy{-1};
    Timer timer;
    OnLoop(processor, [&] {
        // Made inside the busy stretch, so that no tick of its own can fall between the
        // stretch and the probe below, however late a loaded machine runs the loop.
        timer = CTaskProcessor::CTimer::Create(
            5, 5, [&] { ++ticks; }, processor);
        // Some forty expiries pile up meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Ready in the very next wait, right behind the timer's single event.
        processor->RunAsyncTask([&] { afterBusy = ticks.load(); });
    });
    ASSERT_TRUE(timer);
    ASSERT_TRUE(WaitFor([&] { return afterBusy >= 0; }));
    EXPECT_EQ(afterBusy, 1);
    OnLoop(processor, [&] { timer->CloseTimer(); });
}

TEST_F(TaskProcessorTimerTest, TimerWithDueTimeZeroNeverFires) {
    StartReference();
    std::atomic<int> ticks{0};
    Timer timer;
    OnLoop(processor, [&] {
        timer = CTaskProcessor::CTimer::Create(
            0, 5, [&] { ++ticks; }, processor);
    });
    ASSERT_TRUE(timer);
    WaitForReferenceTicks(10);
    EXPECT_EQ(ticks, 0);
    OnLoop(processor, [&] {
        EXPECT_TRUE(timer->CloseTimer());
        EXPECT_TRUE(timer->CloseTimer());
    });
}

TEST_F(TaskProcessorTimerTest, TimerClosedInsideItsOwnCallbackIsNeverCalledAgain) {
    StartReference();
    std::atomic<int> ticks{0};
    std::weak_ptr<CTaskProcessor::CTimer> watch;
    // The callback drops the only outside reference as well: the timer must outlive the
    // dispatch that is running it (the sanitizer build checks that).
    auto holder = std::make_shared<Timer>();
    OnLoop(processor, [&] {
        *holder = CTaskProcessor::CTimer::Create(
            5, 5,
            [&, holder] {
                EXPECT_TRUE((*holder)->CloseTimer());
                holder->reset();
                // Reads this closure's capture: freed memory if the timer died with the reset.
                ++ticks;
            },
            processor);
        watch = *holder;
    });
    ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
    WaitForReferenceTicks(10);
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(watch.expired());
    holder.reset();
}

TEST_F(TaskProcessorTimerTest, DisarmedTimerStopsFiringButStaysOpen) {
    StartReference();
    std::atomic<int> ticks{0};
    Timer timer;
    OnLoop(processor, [&] {
        timer = CTaskProcessor::CTimer::Create(
            5, 5,
            [&] {
                ++ticks;
                timer->Disarm();
            },
            processor);
    });
    ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
    WaitForReferenceTicks(10);
    EXPECT_EQ(ticks, 1);
    OnLoop(processor, [&] { EXPECT_TRUE(timer->CloseTimer()); });
}

TEST_F(TaskProcessorTimerTest, ClosedTimerIsFreedWhenItsHolderLetsGo) {
    std::weak_ptr<CTaskProcessor::CTimer> watch;
    OnLoop(processor, [&] {
        Timer timer = CTaskProcessor::CTimer::Create(
            1000, 1000, [] {}, processor);
        ASSERT_TRUE(timer);
        watch = timer;
        timer.reset();
        // Registered timers hold themselves until closed.
        ASSERT_FALSE(watch.expired());
        watch.lock()->CloseTimer();
    });
    EXPECT_TRUE(watch.expired());
}

// Any thread may close a timer. When the close returns, no callback may be running or start
// later: the closer is about to free what the callback uses.
TEST_F(TaskProcessorTimerTest, CloseFromAnotherThreadWaitsForARunningCallback) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::atomic<bool> closeReturned{false};
    std::atomic<int> late{0};
    Timer timer;
    OnLoop(processor, [&] {
        timer = CTaskProcessor::CTimer::Create(
            1, 1,
            [&] {
                if (closeReturned) ++late;
                running = true;
                entered = true;
                WaitFor([&] { return release.load(); });
                running = false;
            },
            processor);
    });
    ASSERT_TRUE(timer);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    bool runningWhenClosed = true;
    std::thread closer([&] {
        EXPECT_TRUE(timer->CloseTimer());
        runningWhenClosed = running;
        closeReturned = true;
    });
    // Room for a close that does not wait to come back while the callback still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    closer.join();
    EXPECT_FALSE(runningWhenClosed);
    StartReference();
    WaitForReferenceTicks(10);
    EXPECT_EQ(late, 0);
}

TEST_F(TaskProcessorTimerTest, TimersClosedFromOtherThreadsNeverCallBackAfterTheClose) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> late{0};
    std::atomic<int> ticks{0};
    std::vector<std::thread> closers;
    for (int t = 0; t < kThreads; ++t) {
        closers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto closed = std::make_shared<std::atomic<bool>>(false);
                Timer timer = CTaskProcessor::CTimer::Create(
                    1, 1,
                    [closed, &late, &ticks] {
                        if (*closed) ++late;
                        ++ticks;
                    },
                    processor);
                ASSERT_TRUE(timer);
                std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * (round % 5)));
                EXPECT_TRUE(timer->CloseTimer());
                *closed = true;
            }
        });
    }
    for (auto& closer : closers) closer.join();
    StartReference();
    WaitForReferenceTicks(10);
    EXPECT_EQ(late, 0);
    EXPECT_GT(ticks, 0);
}

TEST(TaskProcessorTimerCreateTest, NoProcessorGivesNoTimer) {
    Processor none;
    EXPECT_FALSE(CTaskProcessor::CTimer::Create(
        10, 10, [] {}, none));
}

}  // namespace
