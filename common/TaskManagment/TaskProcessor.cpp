#include "TaskProcessor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

namespace TaskProcessor {

namespace {

constexpr const char* kNoEpollOnAdd = "epoll event cannot be created: epoll not exists";
constexpr const char* kNoEpollOnDelete = "epoll event cannot be deleted: epoll not exists";

}  // namespace

SharedPtr::CSharedPtr<CTaskProcessor> CreateTaskProcessor(bool useCallingThread) {
    auto processor = SharedPtr::make_shared<CTaskProcessor>(CTaskProcessor::this_is_private{});
    processor->Init(processor, 1, 1, useCallingThread);
    return processor;
}

CTaskProcessor::CTaskProcessor(this_is_private) : mLoopThread(pthread_self()) {}

CTaskProcessor::~CTaskProcessor() { Cleanup(); }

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
    int epoll = epoll_create(kMaxEvents);
    if (epoll == -1)
        return CProcessingResultCode::CreateFail("epoll_create failed with code ", errno);
    int previous = mEpoll.exchange(epoll);
    if (previous != -1) close(previous);
    mUseCallingThread = useCallingThread;
    if (useCallingThread) {
        mLoopThread = pthread_self();
    } else {
        StartPollThread(self);
    }
    return {};
}

void CTaskProcessor::StartPollThread(SharedPtr::CSharedPtr<CTaskProcessor>& self) {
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
    int epoll = mEpoll.exchange(-1);
    if (epoll != -1) close(epoll);
    if (mPollThread.joinable()) mPollThread.detach();
}

bool CTaskProcessor::IsLoopThread() const {
    return pthread_equal(pthread_self(), mLoopThread) != 0;
}

CProcessingResultCode CTaskProcessor::PollThreadProcess(
    SharedPtr::CWeakPtr<CTaskProcessor>& weak, SharedPtr::CSharedPtr<CTaskProcessor>& strong) {
    // 1. Work from a reference of our own; the one handed in is the thread's copy.
    SharedPtr::CSharedPtr<CTaskProcessor> processor = weak.lock();
    strong.reset();
    if (!processor) return CProcessingResultCode::CreateFail("null pointer on start");
    processor->mLoopThread = pthread_self();

    epoll_event events[kMaxEvents];
    for (;;) {
        // 2. Once stopped, hold the processor only from cycle to cycle, so that its last
        // outside owner can destroy it while the loop still runs.
        if (processor->mStop) {
            processor.reset();
            processor = weak.lock();
            if (!processor) return {};
        }
        // 3.
        int epoll = processor->mEpoll;
        if (epoll == -1) return {};
        // 4.
        int count = epoll_wait(epoll, events, kMaxEvents, kWaitMs);
        // 5.
        if (count < 0) {
            if (errno == EINTR) continue;
            return CProcessingResultCode::CreateFail("epoll_wait error ", errno);
        }
        // 6. A time-out leaves the quarantine as it is.
        if (count == 0) continue;
        // 7.
        processor->DispatchBatch(events, count);
        // 8.
        processor->RotateQuarantine();
    }
}

bool CTaskProcessor::IsQuarantined(CBaseTask* task) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRemovedThisCycle.count(task) != 0 || mRemovedLastCycle.count(task) != 0;
}

void CTaskProcessor::DispatchBatch(const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
        auto* task = static_cast<CBaseTask*>(events[i].data.ptr);
        // A task removed earlier in this batch (or the previous one) may already be freed.
        if (IsQuarantined(task)) continue;
        task->ProcessEvent(events[i].events).reset();
    }
}

void CTaskProcessor::RotateQuarantine() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRemovedLastCycle.clear();
    mRemovedLastCycle.swap(mRemovedThisCycle);
}

CProcessingResultCode CTaskProcessor::AddSocketToEpoll(bool add, int fd, unsigned int events,
                                                       CBaseTask* task, const char*) {
    // Held across epoll_ctl, so that the first event of a registration made on another thread
    // is never taken for a stale one.
    std::lock_guard<std::mutex> lock(mMutex);
    int epoll = mEpoll;
    if (epoll == -1) return CProcessingResultCode::CreateFail(kNoEpollOnAdd);
    epoll_event event{};
    event.events = events;
    event.data.ptr = task;
    if (epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == -1) {
        return CProcessingResultCode::CreateFail("epoll event cannot be created: ", errno);
    }
    mRemovedThisCycle.erase(task);
    mRemovedLastCycle.erase(task);
    return {};
}

CProcessingResultCode CTaskProcessor::DeleteSocketFromEpoll(int fd, CBaseTask* task) {
    std::lock_guard<std::mutex> lock(mMutex);
    int epoll = mEpoll;
    if (epoll == -1) return CProcessingResultCode::CreateFail(kNoEpollOnDelete);
    // A descriptor that is already gone needs no removal; the quarantine is what matters.
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    mRemovedThisCycle.insert(task);
    return {};
}

CProcessingResultCode CTaskProcessor::RunAsyncTask(std::function<void()>&& fn) {
    return CAsyncWork::CreateAndRun(shared_from_this(), std::move(fn));
}

}  // namespace TaskProcessor
