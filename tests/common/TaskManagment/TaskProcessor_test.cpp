#include "TaskManagment/TaskProcessor.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LoopTestSupport.h"

namespace {

using LoopTestSupport::OnLoop;
using LoopTestSupport::StartLoop;
using LoopTestSupport::StopLoop;
using LoopTestSupport::WaitFor;
using TaskProcessor::CTaskProcessor;
using Processor = SharedPtr::CSharedPtr<CTaskProcessor>;

// A task the test owns; counts its dispatches and runs a hook.
class CProbeTask : public CTaskProcessor::CBaseTask {
public:
    std::shared_ptr<void> ProcessEvent(unsigned int events) override {
        ++dispatched;
        if (onEvent) onEvent(events);
        return {};
    }
    int dispatched = 0;
    std::function<void(unsigned int)> onEvent;
};

// Runs the poll loop on the test thread (the processor was made with the calling thread as its
// loop thread) until a task calls Cleanup. A watchdog stops a loop that a fault keeps going.
CProcessingResultCode RunLoopHere(Processor& processor) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            ADD_FAILURE() << "the loop did not end";
            processor->Cleanup();
        }
    });
    SharedPtr::CWeakPtr<CTaskProcessor> weak(processor);
    Processor strong = processor;
    CProcessingResultCode result = CTaskProcessor::PollThreadProcess(weak, strong);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return result;
}

TEST(TaskProcessorTest, EventOfATaskRemovedEarlierInTheSameBatchIsSkipped) {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    int fdA = eventfd(0, 0);
    int fdB = eventfd(0, 0);
    CProbeTask a;
    CProbeTask b;
    // Whichever runs first removes the other, whose event is already in the batch.
    a.onEvent = [&](unsigned int) {
        processor->DeleteSocketFromEpoll(fdB, &b);
        processor->Cleanup();
    };
    b.onEvent = [&](unsigned int) {
        processor->DeleteSocketFromEpoll(fdA, &a);
        processor->Cleanup();
    };
    // One-shot, so that only the event in question can reach either task.
    ASSERT_FALSE(processor->AddSocketToEpoll(true, fdA, EPOLLOUT | EPOLLONESHOT, &a, "a").Failed());
    ASSERT_FALSE(processor->AddSocketToEpoll(true, fdB, EPOLLOUT | EPOLLONESHOT, &b, "b").Failed());

    EXPECT_FALSE(RunLoopHere(processor).Failed());
    EXPECT_EQ(a.dispatched + b.dispatched, 1);
    close(fdA);
    close(fdB);
}

TEST(TaskProcessorTest, RemovedRegistrationIsNeverDispatchedAgainWhateverTheCyclesBetween) {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    // A registration that outlives its removal: the descriptor is closed before the removal,
    // but a duplicate keeps the file (and so the registration) alive, as happens when a
    // descriptor is shared with another process.
    int original = eventfd(0, 0);
    int alias = dup(original);
    CProbeTask stale;
    CProbeTask counter;  // registered on the same file: ready in exactly the same cycles
    counter.onEvent = [&](unsigned int) {
        if (counter.dispatched == 4) processor->Cleanup();
    };
    ASSERT_FALSE(processor->AddSocketToEpoll(true, original, EPOLLIN, &stale, "stale").Failed());
    ASSERT_FALSE(processor->AddSocketToEpoll(true, alias, EPOLLIN, &counter, "counter").Failed());
    close(original);
    ASSERT_FALSE(processor->DeleteSocketFromEpoll(original, &stale).Failed());

    // Let the loop time out empty a few times before the file becomes readable.
    std::thread writer([alias] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        uint64_t one = 1;
        ASSERT_EQ(write(alias, &one, sizeof(one)), 8);
    });
    EXPECT_FALSE(RunLoopHere(processor).Failed());
    writer.join();

    // The kernel kept reporting the old registration in four cycles; none of it went to the
    // task, which may be gone by then.
    EXPECT_EQ(counter.dispatched, 4);
    EXPECT_EQ(stale.dispatched, 0);
    close(alias);
}

// A callback that frees a task and makes a new one at the same address (the allocator hands the
// memory straight back) registers it afresh while the old task's event is still in the batch.
TEST(TaskProcessorTest, NewRegistrationAtAnOldAddressGetsNoEventOfTheOldOne) {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    int fdA = eventfd(0, 0);
    int fdB = eventfd(0, 0);
    int idle = eventfd(0, 0);  // never readable
    CProbeTask a;
    CProbeTask b;
    // Whichever runs first removes the other, whose event is already in the batch, and
    // registers that task again for a descriptor that never becomes ready.
    auto replace = [&](CProbeTask& other, int otherFd) {
        processor->DeleteSocketFromEpoll(otherFd, &other);
        ASSERT_FALSE(processor->AddSocketToEpoll(true, idle, EPOLLIN, &other, "new").Failed());
        processor->RunAsyncTask([&] { processor->Cleanup(); });
    };
    a.onEvent = [&](unsigned int) { replace(b, fdB); };
    b.onEvent = [&](unsigned int) { replace(a, fdA); };
    // One-shot, so that only the event in question can reach either task.
    ASSERT_FALSE(processor->AddSocketToEpoll(true, fdA, EPOLLOUT | EPOLLONESHOT, &a, "a").Failed());
    ASSERT_FALSE(processor->AddSocketToEpoll(true, fdB, EPOLLOUT | EPOLLONESHOT, &b, "b").Failed());

    EXPECT_FALSE(RunLoopHere(processor).Failed());
    EXPECT_EQ(a.dispatched + b.dispatched, 1);
    for (int fd : {fdA, fdB, idle}) close(fd);
}

TEST(TaskProcessorTest, TaskRegisteredAgainAtTheSameAddressIsDispatchedInTheNextCycle) {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    int fd = eventfd(1, 0);
    CProbeTask task;
    // One-shot: an event that the loop wrongly skips is never reported again.
    task.onEvent = [&](unsigned int) {
        if (task.dispatched == 1) {
            processor->DeleteSocketFromEpoll(fd, &task);
            ASSERT_FALSE(
                processor->AddSocketToEpoll(true, fd, EPOLLIN | EPOLLONESHOT, &task, "again")
                    .Failed());
        } else {
            processor->Cleanup();
        }
    };
    ASSERT_FALSE(
        processor->AddSocketToEpoll(true, fd, EPOLLIN | EPOLLONESHOT, &task, "t").Failed());
    EXPECT_FALSE(RunLoopHere(processor).Failed());
    EXPECT_EQ(task.dispatched, 2);
    close(fd);
}

TEST(TaskProcessorTest, PosterOnTheLoopThreadDoesNotRunItsWorkInline) {
    Processor processor = StartLoop();
    std::atomic<bool> ranLater{false};
    std::atomic<bool> ranInline{true};
    std::atomic<bool> stateGone{false};
    pthread_t loopThread{};
    pthread_t workThread{};
    pthread_t stateGoneThread{};
    struct CCapturedState {
        CCapturedState(std::atomic<bool>* g, pthread_t* t) : gone(g), thread(t) {}
        std::atomic<bool>* gone;
        pthread_t* thread;
        ~CCapturedState() {
            *thread = pthread_self();
            *gone = true;
        }
    };
    ASSERT_FALSE(OnLoop(processor, [&] {
                     loopThread = pthread_self();
                     auto state = std::make_shared<CCapturedState>(&stateGone, &stateGoneThread);
                     CProcessingResultCode posted =
                         processor->RunAsyncTask([&, state = std::move(state)] {
                             workThread = pthread_self();
                             ranLater = true;
                         });
                     EXPECT_FALSE(posted.Failed());
                     ranInline = ranLater.load();
                 }).Failed());
    EXPECT_FALSE(ranInline);
    ASSERT_TRUE(WaitFor([&] { return stateGone.load(); }));
    EXPECT_TRUE(ranLater);
    EXPECT_TRUE(pthread_equal(workThread, loopThread));
    // The work's captured state goes with the work, on the loop thread.
    EXPECT_TRUE(pthread_equal(stateGoneThread, loopThread));
    EXPECT_TRUE(StopLoop(processor));
}

TEST(TaskProcessorTest, PostedWorkFromManyThreadsRunsExactlyOnceEach) {
    Processor processor = StartLoop();
    constexpr int kThreads = 6;
    constexpr int kPerThread = 300;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
    std::atomic<int> total{0};
    pthread_t loopThread{};
    OnLoop(processor, [&] { loopThread = pthread_self(); });
    // Captured state belongs to the loop too: it must not go with a poster that is still
    // returning when the loop has already run its work.
    std::atomic<int> statesGone{0};
    std::atomic<int> statesGoneOffLoop{0};
    struct CProbe {
        CProbe(std::atomic<int>* g, std::atomic<int>* off, pthread_t loop)
            : gone(g), offLoop(off), loopThread(loop) {}
        ~CProbe() {
            if (!pthread_equal(pthread_self(), loopThread)) ++*offLoop;
            ++*gone;
        }
        std::atomic<int>* gone;
        std::atomic<int>* offLoop;
        pthread_t loopThread;
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto probe = std::make_shared<CProbe>(&statesGone, &statesGoneOffLoop, loopThread);
                CProcessingResultCode result =
                    processor->RunAsyncTask([&, t, i, probe = std::move(probe)] {
                        seen[t].push_back(i);
                        ++total;
                    });
                EXPECT_FALSE(result.Failed());
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(WaitFor([&] { return total == kThreads * kPerThread; }));
    ASSERT_TRUE(WaitFor([&] { return statesGone == kThreads * kPerThread; }));
    EXPECT_EQ(statesGoneOffLoop, 0);
    OnLoop(processor, [&] {
        for (int t = 0; t < kThreads; ++t) {
            std::vector<int> sorted = seen[t];
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted.size(), size_t(kPerThread));
            for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(sorted[i], i);
        }
    });
    EXPECT_TRUE(StopLoop(processor));
}

TEST(TaskProcessorTest, SyncWorkFromAnotherThreadWaitsThroughSignals) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no restart: the waiting read sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &previous), 0);

    Processor processor = StartLoop();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    bool ranWhenReturned = false;
    CProcessingResultCode result = CProcessingResultCode::CreateFail("not run");
    std::thread caller([&] {
        result = OnLoop(processor, [&] {
            entered = true;
            WaitFor([&] { return release.load(); });
            ran = true;
        });
        ranWhenReturned = ran;
    });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    for (int i = 0; i < 5; ++i) {
        pthread_kill(caller.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release = true;
    caller.join();
    sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_FALSE(result.Failed()) << result.message;
    EXPECT_TRUE(ranWhenReturned);
    EXPECT_TRUE(StopLoop(processor));
}

TEST(TaskProcessorTest, SyncWorkOnTheLoopThreadRunsInline) {
    Processor processor = StartLoop();
    std::atomic<bool> outerDone{false};
    bool innerRanBeforeReturn = false;
    CProcessingResultCode inner = CProcessingResultCode::CreateFail("not run");
    // Posted, so that the outer work does not hold a waiting caller of its own.
    processor->RunAsyncTask([&] {
        bool ran = false;
        inner = OnLoop(processor, [&] { ran = true; });
        innerRanBeforeReturn = ran;
        outerDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return outerDone.load(); }));
    EXPECT_FALSE(inner.Failed());
    EXPECT_TRUE(innerRanBeforeReturn);
    EXPECT_TRUE(StopLoop(processor));

    // A processor whose loop thread is its creator runs that thread's work inline too.
    Processor own = TaskProcessor::CreateTaskProcessor(true);
    bool ran = false;
    EXPECT_FALSE(OnLoop(own, [&] { ran = true; }).Failed());
    EXPECT_TRUE(ran);
    own->Cleanup();
}

TEST(TaskProcessorTest, SyncWorkFromManyThreadsRunsExactlyOnceEach) {
    Processor processor = StartLoop();
    int counter = 0;  // touched only on the loop thread
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                int before = -1;
                int after = -1;
                ASSERT_FALSE(OnLoop(processor, [&] {
                                 before = counter;
                                 after = ++counter;
                             }).Failed());
                ASSERT_EQ(after, before + 1);
            }
        });
    }
    for (auto& caller : callers) caller.join();
    OnLoop(processor, [&] { EXPECT_EQ(counter, 6 * 200); });
    EXPECT_TRUE(StopLoop(processor));
}

// A caller must not wait for ever on a loop that will not run its work: CancelIO and the device
// reader both wait this way.
TEST(TaskProcessorTest, SyncWorkFailsInsteadOfWaitingForALoopThatWillNotRunIt) {
    struct Case {
        const char* name;
        bool startLoop;
    };
    for (Case c :
         {Case{"loop stopped while the caller waited", true}, Case{"loop never started", false}}) {
        SCOPED_TRACE(c.name);
        Processor processor = c.startLoop ? StartLoop() : TaskProcessor::CreateTaskProcessor(true);
        auto callerStarted = std::make_shared<std::atomic<bool>>(false);
        if (c.startLoop) {
            // Busy until the caller has queued its work behind this, then stopped.
            processor->RunAsyncTask([processor, callerStarted]() mutable {
                WaitFor([&] { return callerStarted->load(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                processor->Cleanup();
                processor.reset();
            });
        }
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto result = std::make_shared<CProcessingResultCode>();
        std::thread caller([processor, callerStarted, ran, returned, result]() mutable {
            *callerStarted = true;
            *result = OnLoop(processor, [ran] { *ran = true; });
            *returned = true;
        });
        if (!WaitFor([&] { return returned->load(); })) {
            caller.detach();  // blocked for good; everything it touches is shared
            ADD_FAILURE() << "the caller is still waiting";
            continue;
        }
        caller.join();
        EXPECT_TRUE(result->Failed());
        EXPECT_FALSE(result->message.empty());
        EXPECT_FALSE(*ran);
        processor->Cleanup();
    }
}

TEST(TaskProcessorTest, PostedWorkNeedsNoDescriptorAndRunsInTheOrderPosted) {
    Processor processor = StartLoop();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    processor->RunAsyncTask([&] {
        entered = true;
        WaitFor([&] { return release.load(); });
    });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    std::set<int> before = LoopTestSupport::OpenDescriptors();
    std::vector<int> order;  // touched only on the loop thread
    constexpr int kPosts = 50;
    for (int i = 0; i < kPosts; ++i) {
        CProcessingResultCode posted = processor->RunAsyncTask([&order, i] { order.push_back(i); });
        ASSERT_FALSE(posted.Failed()) << posted.message;
    }
    EXPECT_EQ(LoopTestSupport::OpenDescriptors(), before);
    release = true;
    bool checked = false;
    ASSERT_FALSE(OnLoop(processor, [&] {
                     ASSERT_EQ(order.size(), size_t(kPosts));
                     for (int i = 0; i < kPosts; ++i) EXPECT_EQ(order[i], i);
                     checked = true;
                 }).Failed());
    EXPECT_TRUE(checked);
    EXPECT_TRUE(StopLoop(processor));
}

TEST(TaskProcessorTest, WorkPendingAtCleanupIsReleasedUnrunAndLetsTheLoopGo) {
    Processor processor = StartLoop();
    SharedPtr::CWeakPtr<CTaskProcessor> weak(processor);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    processor->RunAsyncTask([&] {
        entered = true;
        WaitFor([&] { return release.load(); });
    });
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        // As engine work does, each holds what it needs, the loop included.
        ASSERT_FALSE(processor->RunAsyncTask([probe, &ran, keep = processor] { ++ran; }).Failed());
    }
    probe.reset();
    processor->Cleanup();
    EXPECT_TRUE(watch.expired());
    release = true;
    processor.reset();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
    EXPECT_EQ(ran, 0);
}

TEST(TaskProcessorTest, AfterCleanupEveryRegistrationFailsAndNoWorkRuns) {
    Processor processor = StartLoop();
    processor->Cleanup();
    CProbeTask task;
    int fd = eventfd(0, 0);
    bool ran = false;

    CProcessingResultCode add = processor->AddSocketToEpoll(true, fd, EPOLLIN, &task, "probe");
    EXPECT_TRUE(add.Failed());
    EXPECT_EQ(add.message, "epoll event cannot be created: epoll not exists");
    EXPECT_EQ(add.systemError, 0);

    CProcessingResultCode removal = processor->DeleteSocketFromEpoll(fd, &task);
    EXPECT_TRUE(removal.Failed());
    EXPECT_EQ(removal.message, "epoll event cannot be deleted: epoll not exists");

    CProcessingResultCode sync = OnLoop(processor, [&] { ran = true; });
    EXPECT_EQ(sync.message, "epoll event cannot be created: epoll not exists");
    CProcessingResultCode async = processor->RunAsyncTask([&] { ran = true; });
    EXPECT_EQ(async.message, "epoll event cannot be created: epoll not exists");
    auto timer = CTaskProcessor::CTimer::Create(
        10, 10, [&] { ran = true; }, processor);
    EXPECT_FALSE(timer);
    EXPECT_FALSE(ran);

    close(fd);
    EXPECT_TRUE(StopLoop(processor));
}

TEST(TaskProcessorTest, FailedEpollControlNamesTheStepAndTheSystemError) {
    Processor processor = TaskProcessor::CreateTaskProcessor(true);
    CProbeTask task;
    CProcessingResultCode result = processor->AddSocketToEpoll(true, -1, EPOLLIN, &task, "probe");
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.systemError, EBADF);
    EXPECT_EQ(result.message, "epoll event cannot be created: error=" +
                                  CProcessingResultCode::GetSystemErrorText(EBADF));

    // Modifying a descriptor that was never added.
    int fd = eventfd(0, 0);
    result = processor->AddSocketToEpoll(false, fd, EPOLLIN, &task, "probe");
    EXPECT_EQ(result.systemError, ENOENT);
    close(fd);
    processor->Cleanup();
}

TEST(TaskProcessorTest, PollThreadWithoutAProcessorEndsAtOnce) {
    SharedPtr::CWeakPtr<CTaskProcessor> weak;
    Processor strong;
    CProcessingResultCode result = CTaskProcessor::PollThreadProcess(weak, strong);
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.message, "null pointer on start");
    EXPECT_EQ(result.systemError, 0);
}

TEST(TaskProcessorTest, StoppedProcessorIsFreedByItsLastOwnerWhileThePollThreadRuns) {
    for (int i = 0; i < 3; ++i) {
        Processor processor = StartLoop();
        std::atomic<bool> ran{false};
        processor->RunAsyncTask([&] { ran = true; });
        ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
        EXPECT_TRUE(StopLoop(processor));
    }
}

TEST(TaskProcessorTest, CleanupInstanceGoesToTheFirstCallerOnly) {
    Processor first = CTaskProcessor::GetTimerCleanupInstance();
    Processor second = CTaskProcessor::GetTimerCleanupInstance();
    ASSERT_TRUE(first);
    EXPECT_FALSE(second);
    std::atomic<bool> ran{false};
    first->RunAsyncTask([&] { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_TRUE(StopLoop(first));
}

}  // namespace
