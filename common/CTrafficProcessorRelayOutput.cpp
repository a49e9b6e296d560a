// Relay output: every datagram for the relay but the beats and stop notices leaves through here.
// Outside a batch each one goes out at once, in one system call and without a trip through the
// loop. During a batch (device packets handed over together, datagrams drained from the relay
// socket) they wait in order and leave together through sendmmsg when the batch ends. A socket
// buffer that is full hands the rest to the socket's own queue, which waits for room; later
// datagrams queue behind them there until that queue has drained, so none overtakes another.

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "CTrafficProcessor.h"
#include "LimitedLogLine.h"
#include "TaskProcessorSocketLin.h"

using TaskProcessor::AddressLength;
using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;

namespace {

constexpr int kPeerTag = 0;
// Messages per sendmmsg call; a longer batch takes several calls.
constexpr size_t kMessagesPerCall = 64;

}  // namespace

void CTrafficProcessor::sendToRelay(const PeerPtr& record, const unsigned char* message,
                                    unsigned long size) {
    if (!mRelaySocket) return;
    if (mRelayBacklog > 0 && mRelayBackloggedSocket.lock() == mRelaySocket) {
        sendToRelayQueued(record, message, size);
        return;
    }
    size_t offset = mRelayOutputBytes.size();
    mRelayOutputBytes.insert(mRelayOutputBytes.end(), message, message + size);
    mRelayOutput.push_back(RelayDatagram{record, offset, size});
    if (mRelayBatchDepth == 0) flushRelayOutput();
}

void CTrafficProcessor::flushRelayOutput() {
    mmsghdr messages[kMessagesPerCall];
    iovec parts[kMessagesPerCall];
    size_t done = 0;
    while (done < mRelayOutput.size() && mRelaySocket) {
        if (mRelayBacklog > 0 && mRelayBackloggedSocket.lock() == mRelaySocket) break;
        size_t count = std::min(kMessagesPerCall, mRelayOutput.size() - done);
        for (size_t i = 0; i < count; ++i) {
            const RelayDatagram& datagram = mRelayOutput[done + i];
            parts[i] = {mRelayOutputBytes.data() + datagram.offset, datagram.size};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &mRelayAddress;
            messages[i].msg_hdr.msg_namelen = AddressLength(mRelayAddress.sa.sa_family);
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = sendmmsg(mRelaySocket->GetFd(), messages, static_cast<unsigned>(count),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i, ++done) {
                countRelaySend(mRelayOutput[done].record, mRelayOutput[done].size, 0);
            }
            continue;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // The first datagram's own failure: it is lost, as a failed send always was.
        countRelaySend(mRelayOutput[done].record, mRelayOutput[done].size, error);
        done += 1;
    }
    // What is left waits in the socket's queue for room, in order.
    for (; done < mRelayOutput.size() && mRelaySocket; ++done) {
        const RelayDatagram& datagram = mRelayOutput[done];
        sendToRelayQueued(datagram.record, mRelayOutputBytes.data() + datagram.offset,
                          datagram.size);
    }
    mRelayOutput.clear();
    mRelayOutputBytes.clear();
}

void CTrafficProcessor::sendToRelayQueued(const PeerPtr& record, const unsigned char* message,
                                          unsigned long size) {
    SocketPtr socket = mRelaySocket;
    if (!(mRelayBackloggedSocket.lock() == socket)) {
        mRelayBackloggedSocket = SharedPtr::CWeakPtr<CSocket>(socket);
        mRelayBacklog = 0;
    }
    mRelayBacklog += 1;
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    CSocket* queuedOn = socket.get();
    socket->SendTo(
        message, size, mRelayAddress, AddressLength(mRelayAddress.sa.sa_family),
        [self, record, size, queuedOn](const CSocketEvent& event) {
            if (self->mRelayBackloggedSocket.lock().get() == queuedOn && self->mRelayBacklog > 0) {
                self->mRelayBacklog -= 1;
            }
            self->countRelaySend(record, size, event.isError ? event.error : 0);
        });
}

void CTrafficProcessor::countRelaySend(const PeerPtr& record, unsigned long size, int error) {
    if (error != 0) {
        mWriteErrors += 1;
        // While the beats fail too the link is known to be down: no need to shout.
        int level = mBeatSendErrors != 0 ? CLogEvent::kDebug : CLogEvent::kError;
        // One failure per datagram: a peer's traffic would print a line for each.
        LogLimited(mLog, mInputLogLimits.relayWrite, level, kPeerTag, [&](CLogEvent& line) {
            line << "Cannot write data to VPN socket with error " << error << " len=" << size;
        });
        return;
    }
    mWritesAfter += 1;
    mNetInBytes += size;
    record->datagramBytesSent += size;
    record->datagramsSent += 1;
    record->lastDatagramSent = time(nullptr);
}
