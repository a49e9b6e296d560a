#include "TaskProcessorSocketLin.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

namespace TaskProcessor {

std::vector<std::weak_ptr<CSocket>> g_debugList;

namespace {

int KindForProtocol(int protocol) { return protocol == IPPROTO_TCP ? 1 : 2; }

}  // namespace

CSocket::CSocket(private_struct, SharedPtr::CSharedPtr<CTaskProcessor>& processor, int& fd,
                 std::source_location&)
    : mProcessor(processor), mFd(fd) {}

CSocket::~CSocket() {
    Close();
    mRequests.clear();
    mSocketTask.mSelf.reset();
    mProcessor.reset();
}

SharedPtr::CSharedPtr<CSocket> CSocket::Create(SharedPtr::CSharedPtr<CTaskProcessor>& processor,
                                               int family, int type, int protocol, bool,
                                               std::source_location location) {
    // Not inherited by a program started with exec (the restart after registration).
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) return {};
    if (!processor) {
        close(fd);
        return {};
    }
    auto created = SharedPtr::make_shared<CSocket>(private_struct{}, processor, fd, location);
    created->mKind = KindForProtocol(protocol);
    return created;
}

SharedPtr::CSharedPtr<CSocket> CSocket::Create(SharedPtr::CSharedPtr<CTaskProcessor>& processor,
                                               int fd, std::source_location location) {
    if (fd == -1) return {};
    return SharedPtr::make_shared<CSocket>(private_struct{}, processor, fd, location);
}

bool CSocket::Init(int family, int type, int protocol) {
    // A socket that already has a descriptor keeps it rather than leaking it.
    if (mClosed || mFd != -1) return false;
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) return false;
    mFd = fd;
    mKind = KindForProtocol(protocol);
    return true;
}

// ---- Plain wrappers ----

int CSocket::SetSockOpt(int level, int name, void* value, unsigned int length) {
    return setsockopt(mFd, level, name, value, length);
}

int CSocket::SetBufferSizes(int bytes) {
    const struct {
        int forced, plain;
    } options[] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
    int result = 0;
    for (const auto& option : options) {
        if (setsockopt(mFd, SOL_SOCKET, option.forced, &bytes, sizeof(bytes)) == 0) continue;
        if (setsockopt(mFd, SOL_SOCKET, option.plain, &bytes, sizeof(bytes)) != 0) result = -1;
    }
    return result;
}

int CSocket::GetSockOpt(int level, int name, void* value, unsigned int* length) {
    return getsockopt(mFd, level, name, value, length);
}

int CSocket::Bind(const sockaddr* address, int length) {
    return bind(mFd, address, static_cast<socklen_t>(length));
}

int CSocket::Listen(int backlog) { return listen(mFd, backlog); }

int CSocket::GetSockName(sockaddr* address, unsigned int* length) {
    return getsockname(mFd, address, length);
}

int CSocket::GetPeerName(sockaddr* address, unsigned int* length) {
    return getpeername(mFd, address, length);
}

int CSocket::IoCtlSocket(long request, unsigned long* argument) {
    return ioctl(mFd, static_cast<unsigned long>(request), argument);
}

int CSocket::Shutdown(int how) { return shutdown(mFd, how); }

void CSocket::FdSet(fd_set* set) { FD_SET(mFd, set); }

bool CSocket::FdIsSet(fd_set* set) { return FD_ISSET(mFd, set); }

bool CSocket::NonBlock(bool on) {
    int flags = fcntl(mFd, F_GETFL, 0);
    if (flags == -1) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(mFd, F_SETFL, flags) != -1;
}

int CSocket::SetNonBlock() {
    int flags;
    while ((flags = fcntl(mFd, F_GETFL, 0)) == -1 && errno == EINTR) {
    }
    if (flags == -1) return -1;
    while (fcntl(mFd, F_SETFL, flags | O_NONBLOCK) == -1 && errno == EINTR) {
    }
    return 0;
}

// ---- Ending I/O ----

void CSocket::DropRequests() {
    // Released after the list is empty: a request's handler may hold the last reference.
    TaskList dropped;
    dropped.swap(mRequests);
    mArmedEvents = 0;
    mQueuedSends = 0;
    mDrops += 1;
    // A dispatch walk under way drops the requests it has yet to come to as well.
    mDropWalk = true;
}

int CSocket::Close() {
    bool wasClosed = mClosed.exchange(true);
    // Released at the end of the call, when the socket is no longer touched.
    SharedPtr::CSharedPtr<CSocket> self = std::move(mSocketTask.mSelf);
    int result = -1;
    if (!wasClosed && mFd != -1) {
        if (mProcessor) mProcessor->DeleteSocketFromEpoll(mFd, &mSocketTask);
        shutdown(mFd, SHUT_RDWR);
        result = close(mFd);
        mFd = -1;
    }
    DropRequests();
    return result;
}

void CSocket::CancelIO() {
    if (!mProcessor) return;
    SharedPtr::CSharedPtr<CSocket> self = shared_from_this();
    CTaskProcessor::CSyncWork::CreateAndRun(
        SharedPtr::CSharedPtr<CTaskProcessor>(mProcessor), [this] {
            mProcessor->DeleteSocketFromEpoll(mFd, &mSocketTask);
            DropRequests();
            mSocketTask.mSelf.reset();
            // Removed from the loop: a later request has to add the descriptor again.
            mRegistered = false;
        });
}

}  // namespace TaskProcessor
