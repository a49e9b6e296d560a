// Relay output: every datagram for the relay but the beats and stop notices leaves through here.
// Outside a batch each one goes out at once, in one system call and without a trip through the
// loop. During a batch (device packets handed over together, datagrams drained from the relay
// socket) they wait in order and leave together when the batch ends. The socket keeps them in
// order also when its buffer is full: the rest waits in its queue for room, and later datagrams
// queue behind them, so that none overtakes another.

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"
#include "LimitedLogLine.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

using TaskProcessor::AddressLength;

void CTrafficProcessor::sendToRelay(const PeerPtr& record, const unsigned char* message,
                                    unsigned long size) {
    if (!mRelaySocket) return;
    mRelayOutput.Add(record, message, size);
    if (!mRelayOutput.InBatch()) flushRelayOutput();
}

void CTrafficProcessor::flushRelayOutput() {
    if (!mRelaySocket) {
        mRelayOutput.Discard();
        return;
    }
    // Reports of datagrams that wait in the socket's queue come later and keep the engine.
    SharedPtr::CSharedPtr<CTrafficProcessor> self = shared_from_this();
    mRelayOutput.Flush(*mRelaySocket, mRelayAddress, AddressLength(mRelayAddress.sa.sa_family),
                       [self](const PeerPtr& record, unsigned long size, int error) {
                           self->countRelaySend(record, size, error);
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
