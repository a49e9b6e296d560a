#include "Session.h"

#include "Messages.h"
#include "brenx_wg.h"

namespace brenx::wg {

Session::Session(const SessionKeys& keys, Nanos now)
    : local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      initiator_(keys.initiator),
      birth_(now) {
    sender_.SetKey(keys.send);
    receiver_.SetKey(keys.receive);
}

bool Session::Expired(Nanos now) const { return now - birth_ >= kRejectAfterTime; }

std::size_t Session::SealedSize(std::size_t packet_size) {
    std::size_t padded =
        (packet_size + transport::kPadding - 1) / transport::kPadding * transport::kPadding;
    return transport::kPayload + padded + kTagSize;
}

std::size_t Session::Seal(const uint8_t* packet, std::size_t packet_size, uint8_t* message) {
    std::size_t size = SealedSize(packet_size);
    std::size_t padding = size - transport::kMinSize - packet_size;
    uint64_t counter = send_counter_++;
    WriteHeader(message, MessageType::kTransport);
    WriteLe32(message + transport::kReceiver, remote_index_);
    WriteLe64(message + transport::kCounter, counter);
    bool ok = sender_.Seal(CounterNonce(counter), packet, packet_size, Bytes(),
                           message + transport::kPayload, padding);
    return ok ? size : 0;
}

int Session::Open(const uint8_t* message, std::size_t size, uint8_t* out,
                  std::size_t& payload_size) {
    uint64_t counter = ReadLe64(message + transport::kCounter);
    if (!receiver_.Open(CounterNonce(counter), message + transport::kPayload,
                        size - transport::kPayload, Bytes(), out))
        return BRENX_WG_ERR_INVALID_AEAD_TAG;
    // Only an authentic message may move the window.
    int error = 0;
    switch (window_.Accept(counter)) {
        case ReplayWindow::Verdict::kDuplicate:
            error = BRENX_WG_ERR_DUPLICATE_COUNTER;
            break;
        case ReplayWindow::Verdict::kTooOld:
            error = BRENX_WG_ERR_INVALID_COUNTER;
            break;
        case ReplayWindow::Verdict::kAccepted:
            break;
    }
    // A replayed packet is refused, so its plaintext must not stay in the caller's buffer.
    if (error != 0)
        Wipe(out, size - transport::kMinSize);
    else
        payload_size = size - transport::kMinSize;
    return error;
}

}  // namespace brenx::wg
