#include "RelayBatching.h"

using TaskProcessor::CSocket;
using TaskProcessor::CSocketEvent;

int CRelayDrain::Take(CSocket& socket) {
    if (!mBuffer) {
        mBuffer = std::make_unique_for_overwrite<unsigned char[]>(mSlotCount * mCapacity);
        mSlots.reserve(mSlotCount);
        for (size_t i = 0; i < mSlotCount; ++i) {
            mSlots.push_back(CSocket::CReceiveSlot{mBuffer.get() + i * mCapacity, mCapacity});
        }
    }
    return socket.ReceiveMany(mSlots.data(), mSlots.size());
}

CSocketEvent CRelayDrain::Event(size_t index) const {
    const CSocket::CReceiveSlot& slot = mSlots[index];
    CSocketEvent event{};
    event.kind = CSocketEvent::kReceive;
    event.data = slot.buffer;
    event.size = static_cast<int64_t>(slot.size);
    event.address = slot.from;
    return event;
}
