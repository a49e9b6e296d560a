#include <sys/epoll.h>

#include <utility>

#include "TaskProcessorSocketLin.h"

namespace TaskProcessor {

namespace {

uint32_t DirectionOf(int kind) { return kind == 0 || kind == 2 ? EPOLLIN : EPOLLOUT; }

// A hang-up makes a read return at once (end of stream or the socket's error), while EPOLLIN may
// never come (a listener that was shut down, a stream never connected): a read left waiting for
// it would be re-armed and woken again at once, for good.
uint32_t ReadinessOf(int kind) {
    uint32_t direction = DirectionOf(kind);
    return direction == EPOLLIN ? direction | EPOLLHUP : direction;
}

}  // namespace

CProcessingResultCode CSocket::AddTask(std::shared_ptr<TaskItem>& item, unsigned int events,
                                       const char* name, bool first) {
    bool wasEmpty = mRequests.empty();
    if (first) {
        mRequests.push_front(item);
    } else {
        mRequests.push_back(item);
    }
    uint32_t previousMask = mArmedEvents;
    mArmedEvents = previousMask | events | EPOLLONESHOT | EPOLLERR;
    if (wasEmpty || mArmedEvents != previousMask) {
        CProcessingResultCode result = Arm(name);
        if (result.Failed()) Withdraw(item, previousMask);
        return result;
    }
    // Already armed for this direction.
    return {};
}

CProcessingResultCode CSocket::Arm(const char* name) {
    if (!mSocketTask.mSelf) mSocketTask.mSelf = shared_from_this();
    if (!mProcessor) {
        return CProcessingResultCode::CreateFail("epoll event cannot be created: epoll not exists");
    }
    bool add = !mRegistered.exchange(true);
    CProcessingResultCode result =
        mProcessor->AddSocketToEpoll(add, mFd, mArmedEvents, &mSocketTask, name);
    if (result.Failed() && add) mRegistered = false;
    return result;
}

void CSocket::Withdraw(const std::shared_ptr<TaskItem>& item, uint32_t previousMask) {
    // The caller hears of the failure at once. Left queued, the request would run a second
    // time on a later arming, and a socket with nothing armed would hold itself for good.
    mRequests.remove(item);
    mArmedEvents = previousMask;
    if (mRequests.empty()) SharedPtr::CSharedPtr<CSocket> self = std::move(mSocketTask.mSelf);
}

std::shared_ptr<void> CSocket::CSocketTask::ProcessEvent(unsigned int events) {
    // Empty after Close or CancelIO: a late event then does nothing.
    SharedPtr::CSharedPtr<CSocket> self = mSelf;
    if (self) self->ProcessEvent(events);
    return {};
}

void CSocket::ProcessEvent(unsigned int events) {
    // Callbacks may queue new requests meanwhile; those arm the socket on their own.
    TaskList walk;
    walk.swap(mRequests);
    mArmedEvents = 0;
    uint32_t rearmMask = EPOLLONESHOT | EPOLLERR;
    bool putBack = false;
    mDropWalk = false;
    // The earliest request of each ready direction runs; on EPOLLERR every one does.
    for (auto& item : walk) {
        // A callback closed or cancelled the socket: the rest go uncalled, like other pending ones.
        if (mDropWalk) break;
        uint32_t direction = DirectionOf(item->kind);
        uint32_t readiness = ReadinessOf(item->kind);
        if (events & (readiness | EPOLLERR)) {
            // Spent on this request: the next one of the same direction waits for a new wake-up.
            events &= ~readiness;
            item->handler(events);
        } else {
            mRequests.push_back(item);
            rearmMask |= direction;
            putBack = true;
        }
    }
    if (putBack && !mDropWalk) Rearm(rearmMask);
    // The walk's list goes out of scope here.
}

void CSocket::Rearm(uint32_t mask) {
    if (!mSocketTask.mSelf) mSocketTask.mSelf = shared_from_this();
    mArmedEvents |= mask;
    bool add = !mRegistered.exchange(true);
    mProcessor->AddSocketToEpoll(add, mFd, mArmedEvents, &mSocketTask, "Rearm");
}

}  // namespace TaskProcessor
