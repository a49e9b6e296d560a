#include <utility>

#include "TaskProcessor.h"

namespace TaskProcessor {

using CAsyncWork = CTaskProcessor::CAsyncWork;
using CSyncWork = CTaskProcessor::CSyncWork;

// ---- Posted work ----

CProcessingResultCode CAsyncWork::CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                               std::function<void()> fn) {
    std::shared_ptr<CAsyncWork> work(new CAsyncWork());
    return work->StartAsync(processor, std::move(work), fn);
}

CProcessingResultCode CAsyncWork::StartAsync(SharedPtr::CSharedPtr<CTaskProcessor>& processor,
                                             std::shared_ptr<CAsyncWork> self,
                                             std::function<void()>& fn) {
    mFunction = std::move(fn);
    CTaskProcessor::CWorkItem item;
    item.task = this;
    item.owner = std::move(self);
    // Refused work goes back with the item, and with it the function.
    return processor->HandOver(std::move(item), false);
}

std::shared_ptr<void> CAsyncWork::ProcessEvent(unsigned int) {
    // Taken out and dropped here, so that what the function captured goes on the loop thread
    // even when something else still holds the work.
    std::function<void()> fn;
    fn.swap(mFunction);
    fn();
    return {};
}

void CAsyncWork::Cleanup() { mFunction = nullptr; }

CAsyncWork::~CAsyncWork() { Cleanup(); }

// ---- Synchronous work ----

CProcessingResultCode CSyncWork::CreateAndRun(SharedPtr::CSharedPtr<CTaskProcessor>&& processor,
                                              std::function<void()>&& fn) {
    if (processor->IsLoopThread()) {
        // Waiting for ourselves would never end.
        fn();
        return {};
    }
    CSyncWork work(&fn);
    CTaskProcessor::CWorkItem item;
    item.task = &work;
    item.waiter = &work;
    CProcessingResultCode handedOver = processor->HandOver(std::move(item), true);
    if (handedOver.Failed()) return handedOver;
    return work.WaitUntilRun();
}

CSyncWork::CSyncWork(std::function<void()>* fn) : mFunction(fn) {}

CProcessingResultCode CSyncWork::WaitUntilRun() {
    std::unique_lock<std::mutex> lock(mMutex);
    mFinished.wait(lock, [this] { return mDone; });
    return mResult;
}

void CSyncWork::Finish(CProcessingResultCode result) {
    // Told under the lock: the caller cannot see mDone, return and unwind this object before
    // the notification is out.
    std::lock_guard<std::mutex> lock(mMutex);
    mResult = std::move(result);
    mDone = true;
    mFinished.notify_one();
}

std::shared_ptr<void> CSyncWork::ProcessEvent(unsigned int) {
    (*mFunction)();
    Finish({});
    return {};
}

}  // namespace TaskProcessor
