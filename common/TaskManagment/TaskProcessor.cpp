#include "TaskProcessor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace TaskProcessor {

namespace {

constexpr const char* kNoEpollOnAdd = "epoll event cannot be created: epoll not exists";
constexpr const char* kNoEpollOnDelete = "epoll event cannot be deleted: epoll not exists";
constexpr const char* kNoLoopRunning = "work cannot be run: event loop not running";
constexpr const char* kLoopStopped = "work cannot be run: event loop stopped";

template <class Table>
auto TaskOfTag(const Table& tasks, uint64_t tag) -> typename Table::mapped_type {
    auto found = tasks.find(tag);
    return found == tasks.end() ? nullptr : found->second;
}

}  // namespace

SharedPtr::CSharedPtr<CTaskProcessor> CreateTaskProcessor(bool useCallingThread) {
    auto processor = SharedPtr::make_shared<CTaskProcessor>(CTaskProcessor::this_is_private{});
    processor->Init(processor, 1, 1, useCallingThread);
    return processor;
}

CTaskProcessor::CTaskProcessor(this_is_private) : mLoopThread(pthread_self()) {}

CTaskProcessor::~CTaskProcessor() {
    Cleanup();
    // No loop waits on anything now: a running loop holds the processor.
    if (mRetiredEpoll != -1) close(mRetiredEpoll);
    if (mWakeFd != -1) close(mWakeFd);
}

SharedPtr::CSharedPtr<CTaskProcessor> CTaskProcessor::Create(bool useCallingThread) {
    return CreateTaskProcessor(useCallingThread);
}

SharedPtr::CSharedPtr<CTaskProcessor> CTaskProcessor::GetTimerCleanupInstance() {
    static SharedPtr::CSharedPtr<CTaskProcessor> instance = Create(false);
    static std::atomic<bool> handedOut{false};
    if (handedOut.exchange(true)) return {};
    return std::move(instance);
}

CProcessingResultCode CTaskProcessor::Init(SharedPtr::CSharedPtr<CTaskProcessor>& self, int,
                                           unsigned int, bool useCallingThread) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll == -1)
        return CProcessingResultCode::CreateFail("epoll_create failed with code ", errno);
    CProcessingResultCode wakeUp = OpenWakeUp(epoll);
    if (wakeUp.Failed()) {
        close(epoll);
        return wakeUp;
    }
    int previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        previous = mEpoll.exchange(epoll);
        // Whatever was registered went with the old instance.
        ForgetRegistrations();
    }
    if (previous != -1) close(previous);
    {
        std::lock_guard<std::mutex> lock(mWorkMutex);
        mAccepting = true;
    }
    mUseCallingThread = useCallingThread;
    if (useCallingThread) {
        mLoopThread = pthread_self();
    } else {
        StartPollThread(self);
    }
    return {};
}

CProcessingResultCode CTaskProcessor::OpenWakeUp(int epoll) {
    if (mWakeFd == -1) {
        mWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (mWakeFd == -1) return CProcessingResultCode::CreateFail("eventfd failed: ", errno);
    }
    // Edge-triggered: each write reports once, so the counter never needs reading.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeUpTag;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, mWakeFd, &event) == -1)
        return CProcessingResultCode::CreateFail("epoll event cannot be created: ", errno);
    return {};
}

void CTaskProcessor::StartPollThread(SharedPtr::CSharedPtr<CTaskProcessor>& self) {
    // Counted from here, so that synchronous work handed over right after Init waits for it.
    LoopStarted();
    // This design starts one poll thread per processor; an earlier one is let go, not joined.
    if (mPollThread.joinable()) mPollThread.detach();
    mPollThread = std::thread([owner = self]() mutable {
        SharedPtr::CSharedPtr<CTaskProcessor> strong = std::move(owner);
        SharedPtr::CWeakPtr<CTaskProcessor> weak(strong);
        PollThreadProcess(weak, strong);
    });
    // Known before Init returns, so that synchronous work from the caller is never run inline.
    mLoopThread = mPollThread.native_handle();
}

void CTaskProcessor::Cleanup() {
    mStop = true;
    int epoll;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        epoll = mEpoll.exchange(-1);
        ForgetRegistrations();
    }
    WorkQueue dropped;
    int closeNow = -1;
    {
        std::lock_guard<std::mutex> lock(mWorkMutex);
        mAccepting = false;
        dropped.swap(mWork);
        if (epoll != -1 && mLoopRunning) {
            // Closed by the loop once it has left its wait: a descriptor closed under a waiting
            // thread could come back as another instance and be waited on by mistake.
            mRetiredEpoll = epoll;
            uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(mWakeFd, &one, sizeof(one));
        } else {
            closeNow = epoll;
        }
    }
    if (closeNow != -1) close(closeNow);
    if (mPollThread.joinable()) mPollThread.detach();
    // Last: what the work holds may include the last outside reference to this processor.
    Abandon(dropped);
}

void CTaskProcessor::ForgetRegistrations() {
    mTasksByTag.clear();
    mTagsByFd.clear();
}

bool CTaskProcessor::IsLoopThread() const {
    return pthread_equal(pthread_self(), mLoopThread) != 0;
}

void CTaskProcessor::LoopStarted() {
    std::lock_guard<std::mutex> lock(mWorkMutex);
    mLoopRunning = true;
}

void CTaskProcessor::LoopEnded() {
    WorkQueue dropped;
    int retired;
    {
        std::lock_guard<std::mutex> lock(mWorkMutex);
        mLoopRunning = false;
        retired = std::exchange(mRetiredEpoll, -1);
        dropped.swap(mWork);
    }
    if (retired != -1) close(retired);
    Abandon(dropped);
}

CProcessingResultCode CTaskProcessor::PollThreadProcess(
    SharedPtr::CWeakPtr<CTaskProcessor>& weak, SharedPtr::CSharedPtr<CTaskProcessor>& strong) {
    // Work from a reference of our own; the one handed in is the thread's copy.
    SharedPtr::CSharedPtr<CTaskProcessor> processor = weak.lock();
    strong.reset();
    if (!processor) return CProcessingResultCode::CreateFail("null pointer on start");
    processor->mLoopThread = pthread_self();
    processor->LoopStarted();

    epoll_event events[kMaxEvents];
    for (;;) {
        // Once stopped, hold the processor only from cycle to cycle, so that its last
        // outside owner can destroy it while the loop still runs.
        if (processor->mStop) {
            processor.reset();
            processor = weak.lock();
            if (!processor) return {};
        }
        int epoll = processor->mEpoll;
        if (epoll == -1) {
            processor->LoopEnded();
            return {};
        }
        int count = epoll_wait(epoll, events, kMaxEvents, kWaitMs);
        if (count < 0) {
            if (errno == EINTR) continue;
            CProcessingResultCode failure =
                CProcessingResultCode::CreateFail("epoll_wait error ", errno);
            processor->LoopEnded();
            return failure;
        }
        if (count == 0) continue;
        processor->DispatchBatch(events, count);
    }
}

CTaskProcessor::CBaseTask* CTaskProcessor::RegisteredTask(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mMutex);
    return TaskOfTag(mTasksByTag, tag);
}

void CTaskProcessor::DispatchBatch(const epoll_event* events, int count) {
    // Taken before anything of the batch runs: work handed over while it runs, also by its own
    // callbacks, waits for a later cycle.
    WorkQueue work;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeUpTag) {
            work = TakeWork();
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeUpTag) {
            RunWork(work);
            continue;
        }
        // Unknown once removed, earlier in this batch or since the wait: the task may be gone
        // and a new one may stand at its address.
        CBaseTask* task = RegisteredTask(tag);
        if (task == nullptr) continue;
        task->ProcessEvent(events[i].events).reset();
    }
}

CProcessingResultCode CTaskProcessor::AddSocketToEpoll(bool add, int fd, unsigned int events,
                                                       CBaseTask* task, const char*) {
    // Held across epoll_ctl, so that the first event of a registration made on another thread
    // always finds its tag.
    std::lock_guard<std::mutex> lock(mMutex);
    int epoll = mEpoll;
    if (epoll == -1) return CProcessingResultCode::CreateFail(kNoEpollOnAdd);
    // A re-arming keeps its tag: an event of the earlier arming in this batch is still its own.
    auto known = mTagsByFd.find(fd);
    bool rearm = !add && known != mTagsByFd.end() && TaskOfTag(mTasksByTag, known->second) == task;
    uint64_t tag = rearm ? known->second : mNextTag++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == -1) {
        return CProcessingResultCode::CreateFail("epoll event cannot be created: ", errno);
    }
    // A descriptor number closed without removal and now reused: its old tag is dead.
    if (known != mTagsByFd.end() && known->second != tag) mTasksByTag.erase(known->second);
    mTagsByFd[fd] = tag;
    mTasksByTag[tag] = task;
    return {};
}

CProcessingResultCode CTaskProcessor::DeleteSocketFromEpoll(int fd, CBaseTask* task) {
    std::lock_guard<std::mutex> lock(mMutex);
    int epoll = mEpoll;
    if (epoll == -1) return CProcessingResultCode::CreateFail(kNoEpollOnDelete);
    // A descriptor that is already gone needs no removal; dropping the tag is what matters.
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    auto known = mTagsByFd.find(fd);
    if (known != mTagsByFd.end() && TaskOfTag(mTasksByTag, known->second) == task) {
        mTasksByTag.erase(known->second);
        mTagsByFd.erase(known);
    }
    return {};
}

CProcessingResultCode CTaskProcessor::RunAsyncTask(std::function<void()>&& fn) {
    return CAsyncWork::CreateAndRun(shared_from_this(), std::move(fn));
}

// ---- Hand-over of work ----

CProcessingResultCode CTaskProcessor::HandOver(CWorkItem item, bool needsRunningLoop) {
    std::lock_guard<std::mutex> lock(mWorkMutex);
    if (!mAccepting) return CProcessingResultCode::CreateFail(kNoEpollOnAdd);
    // Nobody would ever run it, and its caller would wait for good.
    if (needsRunningLoop && !mLoopRunning) return CProcessingResultCode::CreateFail(kNoLoopRunning);
    if (!mWakePending) {
        uint64_t one = 1;
        if (write(mWakeFd, &one, sizeof(one)) == -1) {
            return CProcessingResultCode::CreateFail("event loop cannot be woken: ", errno);
        }
        mWakePending = true;
    }
    mWork.push_back(std::move(item));
    return {};
}

CTaskProcessor::WorkQueue CTaskProcessor::TakeWork() {
    WorkQueue work;
    std::lock_guard<std::mutex> lock(mWorkMutex);
    work.swap(mWork);
    // Work handed over from now on needs a wake-up of its own.
    mWakePending = false;
    return work;
}

void CTaskProcessor::RunWork(WorkQueue& work) {
    while (!work.empty()) {
        CWorkItem item = std::move(work.front());
        work.pop_front();
        if (mStop) {
            // Stopped by an earlier piece: the rest goes as Cleanup lets go of queued work.
            WorkQueue rest;
            rest.swap(work);
            rest.push_front(std::move(item));
            Abandon(rest);
            return;
        }
        item.task->ProcessEvent(0).reset();
    }
}

void CTaskProcessor::Abandon(WorkQueue& work) {
    while (!work.empty()) {
        CWorkItem item = std::move(work.front());
        work.pop_front();
        if (item.waiter != nullptr) {
            item.waiter->Finish(CProcessingResultCode::CreateFail(kLoopStopped));
        }
    }
}

}  // namespace TaskProcessor
