#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ProcessingResultCode.h"
#include "SharedPtr.h"

namespace TaskProcessor {

class CTaskProcessor;
SharedPtr::CSharedPtr<CTaskProcessor> CreateTaskProcessor(bool useCallingThread);

// The single-threaded reactor: one epoll instance, one poll thread that runs every ready task
// one at a time. Every registration carries a tag of its own as epoll user data, so that an event
// reaches only the task it was registered for, never one that took its place at the same address.
// Work handed over from other threads waits in one queue behind one wake-up descriptor.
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
    // Stops the loop, wakes it to end, releases the work that has not run (waiting callers get a
    // failure) and closes the epoll instance. Events still in the batch under way are dropped.
    void Cleanup();

    // Registration, usable from any thread. A removal drops the registration's tag: events of it
    // that the kernel still reports, in this batch or later, go nowhere.
    CProcessingResultCode AddSocketToEpoll(bool add, int fd, unsigned int events, CBaseTask* task,
                                           const char* name);
    CProcessingResultCode DeleteSocketFromEpoll(int fd, CBaseTask* task);

    // Runs fn once, later, on the loop thread (never inline, also when called there).
    CProcessingResultCode RunAsyncTask(std::function<void()>&& fn);

    bool IsLoopThread() const;

private:
    static constexpr int kMaxEvents = 100;
    static constexpr int kWaitMs = 1000;
    static constexpr uint64_t kWakeUpTag = 0;  // registration tags start at 1

    // One piece of handed-over work: posted work owns itself through `owner`; synchronous work
    // lives on its caller's stack, and `waiter` is told when it cannot run.
    struct CWorkItem {
        CBaseTask* task = nullptr;
        std::shared_ptr<void> owner;
        CSyncWork* waiter = nullptr;
    };
    using WorkQueue = std::deque<CWorkItem>;

    CProcessingResultCode OpenWakeUp(int epoll);
    void StartPollThread(SharedPtr::CSharedPtr<CTaskProcessor>& self);
    void LoopStarted();
    void LoopEnded();
    CBaseTask* RegisteredTask(uint64_t tag);
    void ForgetRegistrations();
    void DispatchBatch(const epoll_event* events, int count);
    CProcessingResultCode HandOver(CWorkItem item, bool needsRunningLoop);
    WorkQueue TakeWork();
    void RunWork(WorkQueue& work);
    static void Abandon(WorkQueue& work);

    bool mUseCallingThread = false;
    std::thread mPollThread;
    std::atomic<pthread_t> mLoopThread;
    std::atomic<int> mEpoll{-1};
    std::atomic<bool> mStop{false};
    // Guards the registration table: which task each live tag stands for.
    std::mutex mMutex;
    uint64_t mNextTag = kWakeUpTag + 1;
    std::unordered_map<uint64_t, CBaseTask*> mTasksByTag;
    std::unordered_map<int, uint64_t> mTagsByFd;
    // Guards the hand-over of work; never held together with mMutex.
    std::mutex mWorkMutex;
    WorkQueue mWork;
    int mWakeFd = -1;           // eventfd, edge-triggered: every write is one wake-up
    bool mWakePending = false;  // written since the loop last took the queue
    bool mAccepting = false;    // an epoll instance is open and Cleanup has not run
    bool mLoopRunning = false;  // a poll loop runs or is being started
    int mRetiredEpoll = -1;     // closed by the loop that still waits on it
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
    // Removes the timer from the loop for good; safe inside its own callback. From another
    // thread the close is handed to the loop and waited for, so that no callback runs once it
    // has returned; that thread must not be one the loop itself waits for.
    bool CloseTimer();

private:
    std::shared_ptr<void> ProcessEvent(unsigned int events) override;
    void Arm();
    void CloseNow();

    std::atomic<int> mTimerFd{-1};
    std::atomic<bool> mClosed{false};
    uint64_t mDueMs;
    uint64_t mPeriodMs;
    std::mutex mProcessorMutex;  // closes from several threads meet at mProcessor
    SharedPtr::CSharedPtr<CTaskProcessor> mProcessor;
    std::function<void()> mFunction;
    std::shared_ptr<CTimer> mSelf;
};

// Work posted from any thread; the poster does not wait. It runs once, in a later cycle of the
// loop and in the order it was posted; work still queued when the loop stops is released unrun.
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
    // The queue owns the work; it holds no reference to the loop, so work that never runs
    // cannot keep the loop alive.
    std::function<void()> mFunction;
};

// Work run on the loop thread while the caller waits; inline when the caller is the loop
// thread. Lives on the caller's stack, which does not unwind before the work has run or the
// loop has given it up (stopped, or none running): the caller then gets a failure.
class CTaskProcessor::CSyncWork : CBaseTask {
public:
    static CProcessingResultCode CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                              std::function<void()>&& fn);

    CSyncWork(const CSyncWork&) = delete;
    CSyncWork& operator=(const CSyncWork&) = delete;

private:
    friend class CTaskProcessor;

    explicit CSyncWork(std::function<void()>* fn);
    ~CSyncWork() = default;

    CProcessingResultCode WaitUntilRun();
    // Wakes the caller; the object may be gone as soon as this returns.
    void Finish(CProcessingResultCode result);
    std::shared_ptr<void> ProcessEvent(unsigned int events) override;

    std::function<void()>* mFunction;
    std::mutex mMutex;
    std::condition_variable mFinished;
    bool mDone = false;
    CProcessingResultCode mResult;
};

}  // namespace TaskProcessor
