#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include "TaskProcessorSocketLin.h"

namespace TaskProcessor {

namespace {

constexpr socklen_t kAddressLength = sizeof(sockaddr_storage);  // 128 bytes

CSocketEvent FailureEvent(uint32_t kind, int error) {
    CSocketEvent event{};
    event.isError = true;
    event.error = error;
    event.size = -1;
    event.kind = kind;
    return event;
}

std::unique_ptr<unsigned char[]> ReceiveBuffer(unsigned long size) {
    // Exactly the requested size; the kernel fills it, so no zeroing first.
    if (size == 0) return nullptr;
    return std::make_unique_for_overwrite<unsigned char[]>(size);
}

}  // namespace

bool CSocket::QueueOrFail(std::shared_ptr<TaskItem> item, unsigned int direction, uint32_t kind,
                          const char* name, const Callback& callback, bool first) {
    CProcessingResultCode result = AddTask(item, direction, name, first);
    if (result.Failed()) callback(FailureEvent(kind, result.systemError));
    return !result.Failed();
}

// ---- Requests ----

CProcessingResultCode CSocket::Connect(const sockaddr* address, int length, Callback callback) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    if (mKind == 2) {
        // Datagram and other sockets connect at once; the caller hears of it before returning.
        CSocketEvent event{};
        event.kind = CSocketEvent::kConnect;
        if (connect(mFd, address, static_cast<socklen_t>(length)) == -1) {
            event = FailureEvent(CSocketEvent::kConnect, errno);
        }
        callback(event);
        return {};
    }
    SetNonBlock();
    if (connect(mFd, address, static_cast<socklen_t>(length)) == -1 && errno != EINPROGRESS) {
        callback(FailureEvent(CSocketEvent::kConnect, errno));
        return {};
    }
    auto item = std::make_shared<TaskItem>(TaskItem{
        3, [self, callback](unsigned int events) { self->ProcessConnectEvent(events, callback); }});
    return AddTask(item, EPOLLOUT, "Connect");
}

void CSocket::Accept(Callback callback) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    auto item = std::make_shared<TaskItem>(TaskItem{
        0, [self, callback](unsigned int events) { self->ProcessAcceptEvent(events, callback); }});
    QueueOrFail(std::move(item), EPOLLIN, CSocketEvent::kAccept, "Accept", callback);
}

void CSocket::Receive(unsigned long size, Callback callback) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    auto item =
        std::make_shared<TaskItem>(TaskItem{0, [self, size, callback](unsigned int events) {
                                                self->ProcessRecvEvent(events, size, callback);
                                            }});
    QueueOrFail(std::move(item), EPOLLIN, CSocketEvent::kReceive, "Receive", callback);
}

void CSocket::ReceiveFrom(unsigned long size, Callback callback) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    auto item =
        std::make_shared<TaskItem>(TaskItem{0, [self, size, callback](unsigned int events) {
                                                self->ProcessRecvFromEvent(events, size, callback);
                                            }});
    QueueOrFail(std::move(item), EPOLLIN, CSocketEvent::kReceive, "ReceiveFrom", callback);
}

void CSocket::Send(const unsigned char* bytes, unsigned long size, Callback callback) {
    auto buffer = std::make_shared<SendBuffer>();
    buffer->bytes.assign(bytes, bytes + size);
    QueueSend(std::move(buffer), nullptr, 0, std::move(callback));
}

void CSocket::SendTo(const unsigned char* bytes, unsigned long size, sockaddr_union to,
                     unsigned long addressLength, Callback callback) {
    auto buffer = std::make_shared<SendBuffer>();
    buffer->bytes.assign(bytes, bytes + size);
    QueueSend(std::move(buffer), &to, addressLength, std::move(callback));
}

long CSocket::SendToNow(const unsigned char* bytes, unsigned long size, const sockaddr_union& to,
                        unsigned long addressLength) {
    if (mQueuedSends > 0) {
        errno = EAGAIN;
        return -1;
    }
    return sendto(mFd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT, &to.sa,
                  static_cast<socklen_t>(addressLength));
}

void CSocket::QueueSend(std::shared_ptr<SendBuffer> buffer, const sockaddr_union* to,
                        unsigned long addressLength, Callback callback, bool first) {
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    std::shared_ptr<TaskItem> item;
    if (to == nullptr) {
        item = std::make_shared<TaskItem>(
            TaskItem{1, [self, buffer, callback](unsigned int events) mutable {
                         self->ProcessSendEvent(events, buffer, callback);
                     }});
    } else {
        item = std::make_shared<TaskItem>(TaskItem{
            1, [self, buffer, destination = *to, addressLength,
                callback](unsigned int events) mutable {
                self->ProcessSendToEvent(events, buffer, destination, addressLength, callback);
            }});
    }
    if (QueueOrFail(std::move(item), EPOLLOUT, CSocketEvent::kSend,
                    to == nullptr ? "Send" : "SendTo", callback, first)) {
        mQueuedSends += 1;
    }
}

// ---- Completion steps ----

void CSocket::ProcessConnectEvent(unsigned int events, const Callback& callback) {
    CSocketEvent event{};
    event.kind = CSocketEvent::kConnect;
    if (events & EPOLLERR) {
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (getsockopt(mFd, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) pending = errno;
        event = FailureEvent(CSocketEvent::kConnect, pending);
    }
    callback(event);
}

void CSocket::ProcessAcceptEvent(unsigned int, const Callback& callback) {
    CSocketEvent event{};
    socklen_t length = kAddressLength;
    int fd = accept4(mFd, reinterpret_cast<sockaddr*>(&event.address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        callback(FailureEvent(CSocketEvent::kAccept, errno));
        return;
    }
    std::source_location here = std::source_location::current();
    // Released after the callback: a callback that keeps no copy closes the connection.
    SharedPtr::CSharedPtr<CSocket> accepted =
        SharedPtr::make_shared<CSocket>(private_struct{}, mProcessor, fd, here);
    event.data = &accepted;
    event.size = fd;
    event.kind = CSocketEvent::kAccept;
    callback(event);
}

void CSocket::ProcessRecvEvent(unsigned int, unsigned long size, const Callback& callback) {
    std::unique_ptr<unsigned char[]> buffer = ReceiveBuffer(size);
    ssize_t received = recv(mFd, buffer.get(), size, MSG_NOSIGNAL);
    if (received == -1) {
        callback(FailureEvent(CSocketEvent::kReceive, errno));
        return;
    }
    CSocketEvent event{};
    event.data = buffer.get();
    event.size = received;
    event.kind = CSocketEvent::kReceive;
    callback(event);
}

void CSocket::ProcessRecvFromEvent(unsigned int, unsigned long size, const Callback& callback) {
    std::unique_ptr<unsigned char[]> buffer = ReceiveBuffer(size);
    CSocketEvent event{};
    socklen_t length = kAddressLength;
    ssize_t received = recvfrom(mFd, buffer.get(), size, MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&event.address), &length);
    if (received == -1) {
        callback(FailureEvent(CSocketEvent::kReceive, errno));
        return;
    }
    event.data = buffer.get();
    event.size = received;
    event.kind = CSocketEvent::kReceive;
    callback(event);
}

void CSocket::ProcessSendEvent(unsigned int, std::shared_ptr<SendBuffer>& buffer,
                               const Callback& callback) {
    const unsigned char* start = buffer->bytes.data() + buffer->offset;
    ssize_t sent = send(mFd, start, buffer->bytes.size() - buffer->offset, MSG_NOSIGNAL);
    FinishSend(sent, buffer, nullptr, 0, callback);
}

void CSocket::ProcessSendToEvent(unsigned int, std::shared_ptr<SendBuffer>& buffer,
                                 const sockaddr_union& to, unsigned long addressLength,
                                 const Callback& callback) {
    const unsigned char* start = buffer->bytes.data() + buffer->offset;
    ssize_t sent = sendto(mFd, start, buffer->bytes.size() - buffer->offset, MSG_NOSIGNAL, &to.sa,
                          static_cast<socklen_t>(addressLength));
    FinishSend(sent, buffer, &to, addressLength, callback);
}

void CSocket::FinishSend(ssize_t result, std::shared_ptr<SendBuffer>& buffer,
                         const sockaddr_union* to, unsigned long addressLength,
                         const Callback& callback) {
    // This request has run; the rest of a partial send counts again once it is queued.
    SendDone();
    if (result == -1) {
        callback(FailureEvent(CSocketEvent::kSend, errno));
        return;
    }
    buffer->offset += static_cast<size_t>(result);
    buffer->sent += result;
    if (result > 0 && buffer->offset < buffer->bytes.size()) {
        // The rest goes ahead of everything queued: a send that a callback of this wake-up
        // queued meanwhile would otherwise land inside this one's bytes. One callback ends
        // the chain.
        QueueSend(std::move(buffer), to, addressLength, callback, true);
        return;
    }
    CSocketEvent event{};
    // The whole request's byte count, so that callers counting traffic see every byte.
    event.size = buffer->sent;
    event.kind = CSocketEvent::kSend;
    if (to != nullptr) event.address = to->storage;
    callback(event);
}

}  // namespace TaskProcessor
