#pragma once

// An engine with its loop for a test, stopped and freed the way the program does it.

#include <gtest/gtest.h>

#include <string>

#include "CTrafficProcessor.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "common/TaskManagment/LoopTestSupport.h"
#include "fixtures/WorkerThreads.h"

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
    bool Stop() {
        if (!mEngine) return true;
        SharedPtr::CWeakPtr<CTrafficProcessor> weak(mEngine);
        mEngine->stopVPN(0, "");
        mEngine.reset();
        bool freed = LoopTestSupport::WaitFor([&weak] { return weak.expired(); });
        bool loopFreed = LoopTestSupport::StopLoop(mLoop);
        // The loop's thread and the backend library's workers end on their own; the process
        // must not end under them (the leak check would see their thread state half freed).
        test_threads::WaitUntilAtMost(mThreadsBefore);
        return loopFreed && freed;
    }

    CTrafficProcessor& operator*() { return *mEngine; }
    Engine& Ptr() { return mEngine; }
    LogCollector& Log() { return mLog; }

private:
    size_t mThreadsBefore = 0;
    LogCollector mLog;
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> mLoop;
    Engine mEngine;
};
