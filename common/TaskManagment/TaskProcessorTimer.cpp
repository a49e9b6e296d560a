#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "TaskProcessor.h"

namespace TaskProcessor {

namespace {

timespec MillisecondsToTimespec(uint64_t ms) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return value;
}

}  // namespace

using CTimer = CTaskProcessor::CTimer;

CTimer::CTimer(private_tag, unsigned long dueMs, unsigned long periodMs, std::function<void()>&& fn,
               SharedPtr::CSharedPtr<CTaskProcessor>& processor)
    : mDueMs(dueMs), mPeriodMs(periodMs), mProcessor(processor), mFunction(std::move(fn)) {}

CTimer::~CTimer() {
    int fd = mTimerFd.exchange(-1);
    if (fd != -1) close(fd);
}

std::shared_ptr<CTimer> CTimer::Create(unsigned long dueMs, unsigned long periodMs,
                                       std::function<void()>&& fn,
                                       SharedPtr::CSharedPtr<CTaskProcessor>& processor) {
    if (!processor) return {};
    auto timer = std::make_shared<CTimer>(private_tag{}, dueMs, periodMs, std::move(fn), processor);
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd == -1) return {};
    timer->mTimerFd = fd;
    CBaseTask* task = timer.get();
    if (processor->AddSocketToEpoll(true, fd, EPOLLIN | EPOLLERR, task, "Timer").Failed()) {
        return {};  // the destructor closes the timerfd
    }
    timer->mSelf = timer;
    timer->Arm();
    return timer;
}

void CTimer::Arm() {
    if (mClosed) return;
    itimerspec spec{};
    spec.it_value = MillisecondsToTimespec(mDueMs);
    spec.it_interval = MillisecondsToTimespec(mPeriodMs);
    timerfd_settime(mTimerFd, 0, &spec, nullptr);
}

void CTimer::Disarm() {
    if (mTimerFd == -1 || mClosed) return;
    itimerspec spec{};
    timerfd_settime(mTimerFd, 0, &spec, nullptr);
}

bool CTimer::CloseTimer() {
    SharedPtr::CSharedPtr<CTaskProcessor> processor;
    {
        std::lock_guard<std::mutex> lock(mProcessorMutex);
        processor = mProcessor;
    }
    if (processor && !processor->IsLoopThread()) {
        // On the loop, between two dispatches: a callback under way finishes first, and none
        // starts once the close has returned.
        auto closed = CSyncWork::CreateAndRun(std::move(processor), [this] { CloseNow(); });
        if (!closed.Failed()) return true;
        // No loop runs that could dispatch the timer any more.
    }
    CloseNow();
    return true;
}

void CTimer::CloseNow() {
    mClosed = true;
    SharedPtr::CSharedPtr<CTaskProcessor> processor;
    {
        std::lock_guard<std::mutex> lock(mProcessorMutex);
        processor = std::move(mProcessor);
    }
    // Closed before: setting the flag was all there was to do.
    if (!processor) return;
    int fd = mTimerFd.exchange(-1);
    if (fd != -1) {
        processor->DeleteSocketFromEpoll(fd, this);
        close(fd);
    }
    processor.reset();
    // Released last: this may be the reference that keeps the timer alive.
    std::shared_ptr<CTimer> self = std::move(mSelf);
}

std::shared_ptr<void> CTimer::ProcessEvent(unsigned int) {
    // Taken first: the callback may close the timer and drop every other reference to it.
    std::shared_ptr<CTimer> self = shared_from_this();
    uint64_t expirations = 0;
    // Reading resets the level-triggered readiness; the count itself does not matter.
    [[maybe_unused]] ssize_t got = read(mTimerFd, &expirations, sizeof(expirations));
    mFunction();
    return self;
}

}  // namespace TaskProcessor
