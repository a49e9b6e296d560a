#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "TaskManagment/SockaddrUnion.h"
#include "TaskManagment/SocketEvent.h"
#include "TaskManagment/TaskProcessorSocketLin.h"

// The relay link's traffic in batches: a busy link costs one system call per datagram unless
// datagrams go and come many at a time, so what leaves waits for the end of a batch and what
// arrives is taken in runs. Both work through the socket's own batch operations; the socket
// keeps the send order itself, also when its buffer is full and the rest waits in its queue.

// Datagrams for the relay held back while a batch is open; each one carries a record (the peer
// it came from) that is handed back with its report once the socket has sent it or failed.
template <class Record>
class CRelayOutput {
public:
    // The bytes of a datagram appended while no batch is open leave at the next Flush.
    void Add(const Record& record, const unsigned char* bytes, unsigned long size) {
        mEntries.push_back(Entry{record, mBytes.size(), size});
        mBytes.insert(mBytes.end(), bytes, bytes + size);
    }
    // Batches nest; only the outermost one's end sends.
    void Open() { ++mDepth; }
    // True when the outermost batch has ended and its datagrams are due.
    bool Close() { return --mDepth == 0; }
    bool InBatch() const { return mDepth > 0; }
    bool Empty() const { return mEntries.empty(); }
    // Forgets what waits, unsent and unreported (the link has no socket).
    void Discard() {
        mEntries.clear();
        mBytes.clear();
    }

    // Hands everything waiting to the socket in one batch send, in order, and empties the
    // output. report(record, size, error) runs once per datagram, error 0 when it was sent:
    // for most before this returns, for those that wait in the socket's queue later, from the
    // loop; it must therefore hold what it needs alive itself.
    template <class Report>
    void Flush(TaskProcessor::CSocket& socket, const TaskProcessor::sockaddr_union& to,
               unsigned long addressLength, Report report) {
        if (mEntries.empty()) return;
        // The sent entries move to a flight of their own, which the reports read. A flight the
        // socket still holds for an earlier batch is left to it; otherwise the last one is
        // reused, so that a steady link allocates nothing per datagram.
        if (!mFlight || mFlight.use_count() > 1) mFlight = std::make_shared<std::vector<Entry>>();
        mFlight->swap(mEntries);
        mEntries.clear();
        mDatagrams.clear();
        for (const Entry& entry : *mFlight) {
            mDatagrams.push_back({mBytes.data() + entry.offset, entry.size});
        }
        socket.SendManyTo(mDatagrams.data(), mDatagrams.size(), to, addressLength,
                          [flight = mFlight, report = std::move(report)](
                              size_t index, const TaskProcessor::CSocketEvent& event) {
                              const Entry& entry = (*flight)[index];
                              report(entry.record, entry.size, event.isError ? event.error : 0);
                          });
        // The socket copied what it could not send at once.
        mBytes.clear();
        mDatagrams.clear();
    }

private:
    struct Entry {
        Record record;
        size_t offset;  // into mBytes
        unsigned long size;
    };
    std::vector<Entry> mEntries;
    std::vector<unsigned char> mBytes;  // the waiting datagrams' bytes, one behind the other
    std::vector<TaskProcessor::CSocket::CDatagram> mDatagrams;
    std::shared_ptr<std::vector<Entry>> mFlight;
    int mDepth = 0;
};

// Receive buffers for the datagrams that wait behind one just received: Take fills them in one
// system call that never waits. The buffers are made at the first Take: a quiet link never needs
// them.
class CRelayDrain {
public:
    CRelayDrain(size_t slots, unsigned long capacity) : mSlotCount(slots), mCapacity(capacity) {}
    // The number of datagrams taken (0 when none waits, -1 on an error of the socket).
    int Take(TaskProcessor::CSocket& socket);
    const TaskProcessor::CSocket::CReceiveSlot& Slot(size_t index) const { return mSlots[index]; }
    size_t Slots() const { return mSlotCount; }
    // The datagram of a slot as the receive path takes any other.
    TaskProcessor::CSocketEvent Event(size_t index) const;

private:
    size_t mSlotCount;
    unsigned long mCapacity;
    std::unique_ptr<unsigned char[]> mBuffer;
    std::vector<TaskProcessor::CSocket::CReceiveSlot> mSlots;
};
