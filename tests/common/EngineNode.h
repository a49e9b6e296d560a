#pragma once

// A whole node for engine tests: its own loop, an engine and an in-memory device, started and
// stopped the way the program does it.

#include <dirent.h>

#include "common/EngineHarness.h"
#include "common/EngineLogCollector.h"
#include "common/EngineTestTypes.h"
#include "fixtures/WorkerThreads.h"
#include "fixtures/vpn/MemoryVpn.h"

using brenx_test::MemoryVpn;
using Status = CTrafficProcessor::StatusInfo;

constexpr const char* kNetwork = "lab";
constexpr const char* kPassword = "a long and private pass phrase";

inline size_t ThreadCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

inline CRelayConnector::CAuthData Login(bool isServer) {
    CRelayConnector::CAuthData auth;
    auth.networkName = kNetwork;
    auth.password = kPassword;
    auth.isServer = isServer;
    return auth;
}

// One node as the program runs it: its own loop, an engine on it and an in-memory device.
class Node {
public:
    explicit Node(const CRelayConnector::CAuthData& auth) {
        mThreadsBefore = test_threads::Count();
        mLoop = LoopTestSupport::StartLoop();
        mEngine = SharedPtr::make_shared<CTrafficProcessor>(CTrafficProcessor::this_is_private{},
                                                            mLog.Transfer(), mLoop, auth,
                                                            std::string("instance-key"));
        mVpn = std::make_shared<MemoryVpn>();
    }
    ~Node() { EXPECT_TRUE(Stop()); }

    bool Start(const std::string& backend, const std::string& name, bool isServer) {
        return mEngine->startVPN(backend, name, isServer, isServer, mVpn, ".", false);
    }
    std::shared_ptr<Status> StatusCopy() { return mEngine->getStatusInfoCopy(); }
    bool WaitForStatus(int status) {
        return LoopTestSupport::WaitFor([&] {
            auto s = StatusCopy();
            return s && s->connectionStatus == status;
        });
    }
    bool WaitForPeers(size_t count) {
        return LoopTestSupport::WaitFor([&] {
            auto s = StatusCopy();
            return s && s->peerSessions.size() >= count;
        });
    }
    uint32_t PeerId() { return StatusCopy()->peerId; }
    std::string VpnAddress() { return "172.30.0." + std::to_string(PeerId()); }

    // The front end's stop: the device quits, then the engine stops; true once every thread of
    // the engine has let it go.
    bool Stop() {
        if (!mEngine) return true;
        mVpn->Quit();
        return StopEngineAndLoop(mEngine, mLoop, mThreadsBefore);
    }

    CTrafficProcessor& Engine() { return *mEngine; }
    MemoryVpn& Vpn() { return *mVpn; }
    LogCollector& Log() { return mLog; }

private:
    size_t mThreadsBefore = 0;
    LogCollector mLog;
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor> mLoop;
    ::Engine mEngine;
    std::shared_ptr<MemoryVpn> mVpn;
};
