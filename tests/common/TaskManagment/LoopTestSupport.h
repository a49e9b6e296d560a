#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "TaskProcessor.h"

namespace LoopTestSupport {

// Waits for something that must happen; the generous limit only keeps a broken build from
// hanging. Never used to measure how long anything took.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A processor as the program starts it: made on the calling thread, then given its poll thread.
inline SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> StartLoop() {
    auto processor = TaskProcessor::CreateTaskProcessor(true);
    processor->Init(processor, 1, 1, false);
    return processor;
}

// Stops the loop and waits until its poll thread has let the processor go.
inline bool StopLoop(SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& processor) {
    SharedPtr::CWeakPtr<TaskProcessor::CTaskProcessor> weak(processor);
    processor->Cleanup();
    processor.reset();
    return WaitFor([&weak] { return weak.expired(); });
}

// Runs fn on the loop thread and returns after it has run.
inline CProcessingResultCode OnLoop(SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& processor,
                                    std::function<void()> fn) {
    return TaskProcessor::CTaskProcessor::CSyncWork::CreateAndRun(
        SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>(processor), std::move(fn));
}

}  // namespace LoopTestSupport
