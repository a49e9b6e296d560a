#include <errno.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "TaskProcessor.h"

namespace TaskProcessor {

using CAsyncWork = CTaskProcessor::CAsyncWork;
using CSyncWork = CTaskProcessor::CSyncWork;

// ---- Posted work ----

CProcessingResultCode CAsyncWork::CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                               std::function<void()> fn) {
    std::shared_ptr<CAsyncWork> work(new CAsyncWork());
    return work->StartAsync(processor, work, fn);
}

CProcessingResultCode CAsyncWork::StartAsync(SharedPtr::CSharedPtr<CTaskProcessor>& processor,
                                             std::shared_ptr<CAsyncWork> self,
                                             std::function<void()>& fn) {
    mSelf = std::move(self);
    mFunction = std::move(fn);
    mProcessor = processor;
    mEventFd = eventfd(0, 0);
    // Everything above is in place before the work can be dispatched.
    CProcessingResultCode result = mProcessor->AddSocketToEpoll(
        true, mEventFd, EPOLLOUT | EPOLLERR | EPOLLONESHOT, this, "AsyncWork");
    if (result.Failed()) {
        if (mEventFd != -1) close(mEventFd);
        mEventFd = -1;
        mSelf.reset();
    }
    return result;
}

std::shared_ptr<void> CAsyncWork::ProcessEvent(unsigned int) {
    std::shared_ptr<CAsyncWork> self = mSelf;
    {
        // Taken out and dropped here, so that what the function captured goes on the loop
        // thread even when the poster, still returning, holds the work's last reference.
        std::function<void()> fn;
        fn.swap(mFunction);
        fn();
    }
    mSelf.reset();
    // The loop's release of this last reference runs the clean-up on the loop thread.
    return self;
}

void CAsyncWork::Cleanup() {
    if (mEventFd != -1) {
        mProcessor->DeleteSocketFromEpoll(mEventFd, this);
        mProcessor.reset();
        close(mEventFd);
        mEventFd = -1;
    }
    mFunction = nullptr;
    mSelf.reset();
}

CAsyncWork::~CAsyncWork() { Cleanup(); }

// ---- Synchronous work ----

CProcessingResultCode CSyncWork::CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                              std::function<void()>&& fn) {
    if (processor->IsLoopThread()) {
        // Waiting for ourselves would never end.
        fn();
        return {};
    }
    CSyncWork work(processor, &fn);
    CProcessingResultCode result = work.Start();
    if (result.Failed()) return result;
    work.WaitUntilRun();
    return {};
}

CSyncWork::CSyncWork(SharedPtr::CSharedPtr<CTaskProcessor>& processor, std::function<void()>* fn)
    : mFunction(fn), mProcessor(processor) {}

CSyncWork::~CSyncWork() {
    Cleanup();
    mProcessor.reset();
}

CProcessingResultCode CSyncWork::Start() {
    mEventFd = eventfd(0, 0);
    // Level-triggered: ready at every wait until the dispatch removes it.
    CProcessingResultCode result =
        mProcessor->AddSocketToEpoll(true, mEventFd, EPOLLOUT | EPOLLERR, this, "SyncWork");
    if (result.Failed()) {
        mProcessor->DeleteSocketFromEpoll(mEventFd, this);
        Cleanup();
    }
    return result;
}

void CSyncWork::WaitUntilRun() {
    uint64_t value = 0;
    while (read(mEventFd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

void CSyncWork::Cleanup() {
    if (mEventFd != -1) close(mEventFd);
    mEventFd = -1;
    mFunction = nullptr;
}

std::shared_ptr<void> CSyncWork::ProcessEvent(unsigned int) {
    (*mFunction)();
    mProcessor->DeleteSocketFromEpoll(mEventFd, this);
    // After the write the caller may wake and unwind this object: touch no member afterwards.
    int fd = mEventFd;
    uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) < 1)
        fprintf(stderr, "event_fd %d write error %d\n", fd, errno);
    return {};
}

}  // namespace TaskProcessor
