#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "TaskManagment/SockaddrUnion.h"
#include "TaskManagment/TaskProcessor.h"

namespace LoopTestSupport {

// The loopback address 127.0.0.1 with the port given (port zero: any).
inline TaskProcessor::sockaddr_union Loopback(uint16_t port) {
    TaskProcessor::sockaddr_union address{};
    address.sin.sin_family = AF_INET;
    address.sin.sin_port = htons(port);
    address.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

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

// The descriptors open in this process right now.
inline std::set<int> OpenDescriptors() {
    std::set<int> open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return open;
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) open.insert(fd);
    }
    closedir(dir);
    return open;
}

}  // namespace LoopTestSupport
