#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <source_location>
#include <vector>

#include "ProcessingResultCode.h"
#include "SharedPtr.h"
#include "SockaddrUnion.h"
#include "SocketEvent.h"
#include "TaskProcessor.h"

namespace TaskProcessor {

// A socket descriptor driven by the event loop. Requests queue in the socket and complete on the
// loop thread through their callbacks; each wake-up of the one-shot registration completes at
// most the earliest read-type and the earliest write-type request (all of them on EPOLLERR).
// While requests are pending, or after any request until Close or CancelIO, the socket holds
// itself alive.
class CSocket : public SharedPtr::CEnableSharedFromThis<CSocket> {
    struct private_struct {
        explicit private_struct() = default;
    };

public:
    using Callback = std::function<void(const CSocketEvent&)>;

    // One datagram of a batch to send; the bytes need to live only during the SendManyTo call.
    struct CDatagram {
        const unsigned char* bytes;
        unsigned long size;
    };
    // A caller's buffer for one datagram of ReceiveMany, which fills size, from and truncated.
    struct CReceiveSlot {
        unsigned char* buffer;
        unsigned long capacity;
        unsigned long size = 0;
        sockaddr_storage from{};
        bool truncated = false;  // the datagram was longer than capacity; the rest is lost
    };
    // Called once for each datagram of a SendManyTo, in the batch's order, with its index there.
    using BatchCallback = std::function<void(size_t index, const CSocketEvent&)>;
    // Datagrams per sendmmsg or recvmmsg call; a longer batch takes several sends.
    static constexpr size_t kMessagesPerCall = 64;

    // One queued request: kind 0 and 2 wait for EPOLLIN, 1 (send) and 3 (connect) for EPOLLOUT.
    struct TaskItem {
        int kind;
        std::function<void(unsigned int events)> handler;
    };

    CSocket(private_struct, SharedPtr::CSharedPtr<CTaskProcessor>& processor, int& fd,
            std::source_location& location);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Creation, any thread. The descriptor keeps its blocking mode.
    static SharedPtr::CSharedPtr<CSocket> Create(
        SharedPtr::CSharedPtr<CTaskProcessor>& processor, int family, int type, int protocol,
        bool = false, std::source_location location = std::source_location::current());
    static SharedPtr::CSharedPtr<CSocket> Create(
        SharedPtr::CSharedPtr<CTaskProcessor>& processor, int fd,
        std::source_location location = std::source_location::current());
    bool Init(int family, int type, int protocol);

    // Plain wrappers (loop thread); each returns the system call's result.
    int SetSockOpt(int level, int name, void* value, unsigned int length);
    int GetSockOpt(int level, int name, void* value, unsigned int* length);
    int Bind(const sockaddr* address, int length);
    int Listen(int backlog);
    int GetSockName(sockaddr* address, unsigned int* length);
    int GetPeerName(sockaddr* address, unsigned int* length);
    int IoCtlSocket(long request, unsigned long* argument);
    int Shutdown(int how);
    void FdSet(fd_set* set);
    bool FdIsSet(fd_set* set);
    bool NonBlock(bool on);
    int SetNonBlock();
    // Kernel receive and send buffers of this size in bytes: the forced size (which needs
    // CAP_NET_ADMIN), else the size the system allows. Returns 0, or -1 when a buffer could not
    // be set either way.
    int SetBufferSizes(int bytes);

    // Requests (loop thread). A request whose registration fails calls its callback at once
    // with the failure; Connect returns that failure instead.
    CProcessingResultCode Connect(const sockaddr* address, int length, Callback callback);
    void Accept(Callback callback);
    void Receive(unsigned long size, Callback callback);
    void ReceiveFrom(unsigned long size, Callback callback);
    void Send(const unsigned char* bytes, unsigned long size, Callback callback);
    void SendTo(const unsigned char* bytes, unsigned long size, sockaddr_union to,
                unsigned long addressLength, Callback callback);

    // Batch I/O (loop thread) for datagram sockets.
    // Sends the datagrams to one address in order, behind every send still queued on the socket.
    // Those the socket buffer takes at once are reported before this returns; the rest are
    // copied and queued, leave in order as room comes, and every later send stays behind them.
    // A datagram whose own send fails is reported with its error and the next one goes on.
    // Each report is {kind kSend, size = the datagram's length, address = to} or the error.
    void SendManyTo(const CDatagram* datagrams, size_t count, const sockaddr_union& to,
                    unsigned long addressLength, BatchCallback callback);
    // Takes up to count datagrams that wait now, in one call that never waits: the number taken
    // (0 when none waits), or -1 with errno set. A datagram taken is never delivered again.
    // At most kMessagesPerCall are taken at once; a drain calls again while slots come back full.
    int ReceiveMany(CReceiveSlot* slots, size_t count);
    // Sends one datagram at once, without queueing: the bytes sent, or -1 with errno set
    // (EAGAIN also while an earlier send still waits in the queue, so that nothing overtakes
    // it; the caller then queues with SendTo). For a path that sends on the loop thread without
    // a trip through the loop per datagram.
    long SendToNow(const unsigned char* bytes, unsigned long size, const sockaddr_union& to,
                   unsigned long addressLength);
    // Sends queued on the socket (or under way) that have not completed.
    bool HasQueuedSends() const { return mQueuedSends > 0; }

    // Removes the descriptor from the loop and closes it; pending callbacks are never called.
    // Returns close's result, -1 when already closed.
    int Close();
    // Any thread: drops the pending requests on the loop thread and leaves the descriptor open.
    void CancelIO();

    int GetFd() const { return mFd; }

private:
    // The loop task embedded in the socket; mSelf keeps the socket alive while it may get events.
    class CSocketTask : public CTaskProcessor::CBaseTask {
    public:
        std::shared_ptr<void> ProcessEvent(unsigned int events) override;
        SharedPtr::CSharedPtr<CSocket> mSelf;
    };
    using TaskList = std::list<std::shared_ptr<TaskItem>>;
    // Bytes of a send request; the offset moves on after a partial send instead of copying.
    struct SendBuffer {
        std::vector<unsigned char> bytes;
        size_t offset = 0;
        int64_t sent = 0;
    };

    // `first` puts the request ahead of every queued one (the rest of a partial send).
    CProcessingResultCode AddTask(std::shared_ptr<TaskItem>& item, unsigned int events,
                                  const char* name, bool first = false);
    void Withdraw(const std::shared_ptr<TaskItem>& item, uint32_t previousMask);
    CProcessingResultCode Arm(const char* name);
    void ProcessEvent(unsigned int events);
    void Rearm(uint32_t mask);
    void DropRequests();
    bool QueueOrFail(std::shared_ptr<TaskItem> item, unsigned int direction, uint32_t kind,
                     const char* name, const Callback& callback, bool first = false);
    void QueueSend(std::shared_ptr<SendBuffer> buffer, const sockaddr_union* to,
                   unsigned long addressLength, Callback callback, bool first = false);

    void ProcessConnectEvent(unsigned int events, const Callback& callback);
    void ProcessAcceptEvent(unsigned int events, const Callback& callback);
    void ProcessRecvEvent(unsigned int events, unsigned long size, const Callback& callback);
    void ProcessRecvFromEvent(unsigned int events, unsigned long size, const Callback& callback);
    void ProcessSendEvent(unsigned int events, std::shared_ptr<SendBuffer>& buffer,
                          const Callback& callback);
    void ProcessSendToEvent(unsigned int events, std::shared_ptr<SendBuffer>& buffer,
                            const sockaddr_union& to, unsigned long addressLength,
                            const Callback& callback);
    // The unsent rest of a SendManyTo, copied; `base` is the batch index of datagrams[0].
    struct BatchBuffer {
        std::vector<unsigned char> bytes;
        std::vector<CDatagram> datagrams;
        size_t next = 0;
        size_t base = 0;
        sockaddr_union to;
        unsigned long addressLength = 0;
        BatchCallback callback;
    };
    size_t SendBatchNow(const CDatagram* datagrams, size_t count, const sockaddr_union& to,
                        unsigned long addressLength, size_t base, const BatchCallback& callback);
    void QueueBatch(std::shared_ptr<BatchBuffer> buffer, bool first);
    void ProcessBatchEvent(std::shared_ptr<BatchBuffer>& buffer);
    void FailBatch(BatchBuffer& buffer, int error);
    void SendDone() {
        if (mQueuedSends > 0) mQueuedSends -= 1;
    }

    void FinishSend(ssize_t result, std::shared_ptr<SendBuffer>& buffer, const sockaddr_union* to,
                    unsigned long addressLength, const Callback& callback);

    SharedPtr::CSharedPtr<CTaskProcessor> mProcessor;
    CSocketTask mSocketTask;
    TaskList mRequests;
    uint32_t mArmedEvents = 0;
    std::atomic<bool> mRegistered{false};
    int mKind = 0;  // 0 wrapped or accepted, 1 made with IPPROTO_TCP, 2 made with another protocol
    int mFd;
    std::atomic<bool> mClosed{false};
    bool mDropWalk = false;  // set by Close and CancelIO during a dispatch walk
    // Send requests queued or under way: a batch sends at once only when none is, so that it
    // never overtakes an earlier send.
    size_t mQueuedSends = 0;
    uint64_t mDrops = 0;  // DropRequests calls so far: tells a batch under way it was dropped
};

// Never filled in this system; kept for a debugger to look at live sockets.
extern std::vector<std::weak_ptr<CSocket>> g_debugList;

}  // namespace TaskProcessor
