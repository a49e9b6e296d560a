#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ProcessingResultCode.h"
#include "SharedPtr.h"

namespace TaskProcessor {

class CTaskProcessor;
SharedPtr::CSharedPtr<CTaskProcessor> CreateTaskProcessor(bool useCallingThread);

// The single-threaded reactor: one epoll instance, one poll thread that runs every ready task
// one at a time. A task's CBaseTask address is the epoll user data of the descriptor it watches.
class CTaskProcessor : public SharedPtr::CEnableSharedFromThis<CTaskProcessor> {
    struct this_is_private {
        explicit this_is_private() = default;
    };
    friend SharedPtr::CSharedPtr<CTaskProcessor> CreateTaskProcessor(bool useCallingThread);

public:
    // The loop's task interface. The loop releases the pointer that ProcessEvent returns right
    // after the call; a task that owns itself hands its own reference back there, so that it is
    // freed only once its dispatch has finished.
    class CBaseTask {
    public:
        virtual std::shared_ptr<void> ProcessEvent(unsigned int events) = 0;

    protected:
        ~CBaseTask() = default;
    };
    class CTimer;
    class CAsyncWork;
    class CSyncWork;

    explicit CTaskProcessor(this_is_private);
    ~CTaskProcessor();
    CTaskProcessor(const CTaskProcessor&) = delete;
    CTaskProcessor& operator=(const CTaskProcessor&) = delete;

    static SharedPtr::CSharedPtr<CTaskProcessor> Create(bool useCallingThread);
    // A separate processor with its own poll thread, handed to the first caller only.
    static SharedPtr::CSharedPtr<CTaskProcessor> GetTimerCleanupInstance();

    // Opens (or replaces) the epoll instance and chooses the loop thread: the calling thread, or
    // a new poll thread that holds a strong reference to the processor while it runs.
    CProcessingResultCode Init(SharedPtr::CSharedPtr<CTaskProcessor>& self, int, unsigned int,
                               bool useCallingThread);
    // The poll loop; runs until the processor is stopped and released or its epoll is closed.
    static CProcessingResultCode PollThreadProcess(SharedPtr::CWeakPtr<CTaskProcessor>& weak,
                                                   SharedPtr::CSharedPtr<CTaskProcessor>& strong);
    // Stops the loop at its next cycle and closes the epoll instance.
    void Cleanup();

    // Registration, usable from any thread. A registration takes the task out of quarantine; a
    // removal quarantines it for the rest of this cycle and the next cycle that returns events.
    CProcessingResultCode AddSocketToEpoll(bool add, int fd, unsigned int events, CBaseTask* task,
                                           const char* name);
    CProcessingResultCode DeleteSocketFromEpoll(int fd, CBaseTask* task);

    // Runs fn once, later, on the loop thread (never inline, also when called there).
    CProcessingResultCode RunAsyncTask(std::function<void()>&& fn);

    bool IsLoopThread() const;

private:
    static constexpr int kMaxEvents = 100;
    static constexpr int kWaitMs = 1000;

    void StartPollThread(SharedPtr::CSharedPtr<CTaskProcessor>& self);
    bool IsQuarantined(CBaseTask* task);
    void DispatchBatch(const epoll_event* events, int count);
    void RotateQuarantine();

    bool mUseCallingThread = false;
    std::thread mPollThread;
    std::atomic<pthread_t> mLoopThread;
    std::atomic<int> mEpoll{-1};
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::set<void*> mRemovedLastCycle;
    std::set<void*> mRemovedThisCycle;
};

// A periodic or one-shot timer on a timerfd (monotonic clock). Several expiries that piled up
// while the loop was busy give one callback. A due time of 0 leaves it disarmed for good.
class CTaskProcessor::CTimer : CBaseTask, public std::enable_shared_from_this<CTimer> {
    struct private_tag {
        explicit private_tag() = default;
    };

public:
    CTimer(private_tag, unsigned long dueMs, unsigned long periodMs, std::function<void()>&& fn,
           SharedPtr::CSharedPtr<CTaskProcessor>& processor);
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Registered and armed, or empty on any failure.
    static std::shared_ptr<CTimer> Create(unsigned long dueMs, unsigned long periodMs,
                                          std::function<void()>&& fn,
                                          SharedPtr::CSharedPtr<CTaskProcessor>& processor);
    // Stops the expiries; the timer stays registered.
    void Disarm();
    // Removes the timer from the loop for good; safe inside its own callback. Close timers on
    // the loop thread: a close from another thread can race a dispatch already under way.
    bool CloseTimer();

private:
    std::shared_ptr<void> ProcessEvent(unsigned int events) override;
    void Arm();

    std::atomic<int> mTimerFd{-1};
    std::atomic<bool> mClosed{false};
    uint64_t mDueMs;
    uint64_t mPeriodMs;
    SharedPtr::CSharedPtr<CTaskProcessor> mProcessor;
    std::function<void()> mFunction;
    std::shared_ptr<CTimer> mSelf;
};

// Work posted from any thread; the poster does not wait. The eventfd is only the vehicle that
// gets the work into the loop: registered one-shot for EPOLLOUT, it is ready at once.
class CTaskProcessor::CAsyncWork : public CBaseTask {
public:
    CAsyncWork() = default;
    ~CAsyncWork();
    CAsyncWork(const CAsyncWork&) = delete;
    CAsyncWork& operator=(const CAsyncWork&) = delete;

    static CProcessingResultCode CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                              std::function<void()> fn);
    CProcessingResultCode StartAsync(SharedPtr::CSharedPtr<CTaskProcessor>& processor,
                                     std::shared_ptr<CAsyncWork> self, std::function<void()>& fn);
    void Cleanup();

    std::shared_ptr<void> ProcessEvent(unsigned int events) override;

private:
    int mEventFd = -1;
    std::function<void()> mFunction;
    std::shared_ptr<CAsyncWork> mSelf;
    SharedPtr::CSharedPtr<CTaskProcessor> mProcessor;
};

// Work run on the loop thread while the caller waits; inline when the caller is the loop
// thread. Lives on the caller's stack, which does not unwind before the work has run.
class CTaskProcessor::CSyncWork : CBaseTask {
public:
    static CProcessingResultCode CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                              std::function<void()>&& fn);

    CSyncWork(const CSyncWork&) = delete;
    CSyncWork& operator=(const CSyncWork&) = delete;

private:
    CSyncWork(SharedPtr::CSharedPtr<CTaskProcessor>& processor, std::function<void()>* fn);
    ~CSyncWork();

    CProcessingResultCode Start();
    void WaitUntilRun();
    void Cleanup();
    std::shared_ptr<void> ProcessEvent(unsigned int events) override;

    int mEventFd = -1;
    std::function<void()>* mFunction;
    SharedPtr::CSharedPtr<CTaskProcessor> mProcessor;
};

}  // namespace TaskProcessor
