// Batch I/O of datagram sockets: many datagrams per system call instead of one call each, the
// cost that dominates a busy UDP link. A batch send keeps the socket's send order: it goes out
// at once only while no send waits in the socket's queue, and what the socket buffer has no
// room for waits there, ahead of anything queued later.

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "TaskProcessorSocketLin.h"

namespace TaskProcessor {

namespace {

CSocketEvent SentEvent(const sockaddr_union& to, unsigned long size) {
    CSocketEvent event{};
    event.size = static_cast<int64_t>(size);
    event.kind = CSocketEvent::kSend;
    event.address = to.storage;
    return event;
}

CSocketEvent SendFailure(int error) {
    CSocketEvent event{};
    event.isError = true;
    event.error = error;
    event.size = -1;
    event.kind = CSocketEvent::kSend;
    return event;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void CSocket::SendManyTo(const CDatagram* datagrams, size_t count, const sockaddr_union& to,
                         unsigned long addressLength, BatchCallback callback) {
    if (count == 0) return;
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    // Counted as under way from here on: a callback that sends meanwhile queues behind it.
    bool queuedBefore = mQueuedSends > 0;
    mQueuedSends += 1;
    uint64_t drops = mDrops;
    size_t done = 0;
    if (!queuedBefore) {
        done = SendBatchNow(datagrams, count, to, addressLength, 0, callback);
        // A callback closed or cancelled the socket: the rest goes, like its pending requests.
        if (mDrops != drops) return;
        if (done == count) {
            SendDone();
            return;
        }
    }
    // The caller's bytes live only during this call: the queued rest is copied.
    auto buffer = std::make_shared<BatchBuffer>();
    for (size_t i = done; i < count; ++i) {
        buffer->bytes.insert(buffer->bytes.end(), datagrams[i].bytes,
                             datagrams[i].bytes + datagrams[i].size);
    }
    size_t offset = 0;
    for (size_t i = done; i < count; ++i) {
        buffer->datagrams.push_back({buffer->bytes.data() + offset, datagrams[i].size});
        offset += datagrams[i].size;
    }
    buffer->base = done;
    buffer->to = to;
    buffer->addressLength = addressLength;
    buffer->callback = std::move(callback);
    // After a send under way, any send in the queue was queued by its callbacks: the rest of
    // this batch is older and goes ahead of it.
    QueueBatch(std::move(buffer), !queuedBefore);
}

size_t CSocket::SendBatchNow(const CDatagram* datagrams, size_t count, const sockaddr_union& to,
                             unsigned long addressLength, size_t base,
                             const BatchCallback& callback) {
    mmsghdr messages[kMessagesPerCall];
    iovec parts[kMessagesPerCall];
    uint64_t drops = mDrops;
    size_t done = 0;
    while (done < count) {
        size_t chunk = std::min(kMessagesPerCall, count - done);
        for (size_t i = 0; i < chunk; ++i) {
            // sendmmsg does not write to the bytes; iovec just has no const member.
            parts[i] = {const_cast<unsigned char*>(datagrams[done + i].bytes),
                        datagrams[done + i].size};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(&to.sa);
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(addressLength);
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int sent =
            sendmmsg(mFd, messages, static_cast<unsigned>(chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i, ++done) {
                callback(base + done, SentEvent(to, datagrams[done].size));
                if (mDrops != drops) return done;
            }
            continue;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (WouldBlock(error)) break;
        // The first datagram's own failure: it is lost, as a failed single send is.
        callback(base + done, SendFailure(error));
        done += 1;
        if (mDrops != drops) return done;
    }
    return done;
}

void CSocket::QueueBatch(std::shared_ptr<BatchBuffer> buffer, bool first) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    auto item = std::make_shared<TaskItem>(
        TaskItem{1, [self, buffer](unsigned int) mutable { self->ProcessBatchEvent(buffer); }});
    CProcessingResultCode result = AddTask(item, EPOLLOUT, "SendManyTo", first);
    if (result.Failed()) FailBatch(*buffer, result.systemError);
}

void CSocket::ProcessBatchEvent(std::shared_ptr<BatchBuffer>& buffer) {
    // Still counted while its callbacks run, so that sends they make queue behind the rest.
    uint64_t drops = mDrops;
    size_t left = buffer->datagrams.size() - buffer->next;
    size_t done =
        SendBatchNow(buffer->datagrams.data() + buffer->next, left, buffer->to,
                     buffer->addressLength, buffer->base + buffer->next, buffer->callback);
    if (mDrops != drops) return;
    if (done == left) {
        SendDone();
        return;
    }
    buffer->next += done;
    QueueBatch(std::move(buffer), true);
}

void CSocket::FailBatch(BatchBuffer& buffer, int error) {
    SendDone();
    uint64_t drops = mDrops;
    for (size_t i = buffer.next; i < buffer.datagrams.size(); ++i) {
        buffer.callback(buffer.base + i, SendFailure(error));
        if (mDrops != drops) return;
    }
}

int CSocket::ReceiveMany(CReceiveSlot* slots, size_t count) {
    if (count == 0) return 0;
    mmsghdr messages[kMessagesPerCall];
    iovec parts[kMessagesPerCall];
    size_t wanted = std::min(count, kMessagesPerCall);
    for (size_t i = 0; i < wanted; ++i) {
        parts[i] = {slots[i].buffer, slots[i].capacity};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &slots[i].from;
        messages[i].msg_hdr.msg_namelen = sizeof(slots[i].from);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        received = recvmmsg(mFd, messages, static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
    } while (received == -1 && errno == EINTR);
    if (received == -1) return WouldBlock(errno) ? 0 : -1;
    for (int i = 0; i < received; ++i) {
        slots[i].size = messages[i].msg_len;
        slots[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return received;
}

}  // namespace TaskProcessor
