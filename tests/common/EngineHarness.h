#pragma once

// An engine with its loop for a test, stopped and freed the way the program does it.

#include <gtest/gtest.h>

#include <string>

#include "CTrafficProcessor.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/TaskManagment/LoopTestSupport.h"
#include "fixtures/WorkerThreads.h"

// Stops an engine as the program does and waits until every thread of it has let it go and its
// loop has ended; true when both happened.
inline bool StopEngineAndLoop(Engine& engine,
                              SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& loop,
                              size_t threadsBefore) {
    SharedPtr::CWeakPtr<CTrafficProcessor> weak(engine);
    engine->stopVPN(0, "");
    engine.reset();
    bool freed = LoopTestSupport::WaitFor([&weak] { return weak.expired(); });
    bool loopFreed = LoopTestSupport::StopLoop(loop);
    // The loop's thread and the backend library's workers end on their own; the process must
    // not end under them (the leak check would see their thread state half freed).
    test_threads::WaitUntilAtMost(threadsBefore);
    return loopFreed && freed;
}

// An engine on its own loop, not started; stopped and freed as the program does it.
class EngineHarness {
public:
    explicit EngineHarness(CRelayConnector::CAuthData auth = {}) {
        mThreadsBefore = test_threads::Count();
        mLoop = LoopTestSupport::StartLoop();
        mEngine = SharedPtr::make_shared<CTrafficProcessor>(CTrafficProcessor::this_is_private{},
                                                            mLog.Transfer(), mLoop, auth,
                                                            std::string("instance-key-1"));
    }
    ~EngineHarness() { EXPECT_TRUE(Stop()); }

    // Stops the engine and waits until every thread of it has let it go.
    bool Stop() { return !mEngine || StopEngineAndLoop(mEngine, mLoop, mThreadsBefore); }

    CTrafficProcessor& operator*() { return *mEngine; }
    Engine& Ptr() { return mEngine; }
    LogCollector& Log() { return mLog; }

private:
    size_t mThreadsBefore = 0;
    LogCollector mLog;
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> mLoop;
    Engine mEngine;
};
