// One set of transport keys from a finished handshake: its indices, its send counter, its
// receive window and its age. Encrypting and decrypting transport messages happens here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ChaChaPoly.h"
#include "Clock.h"
#include "NoiseHandshake.h"
#include "ReplayWindow.h"

namespace brenx::wg {

constexpr Nanos kRejectAfterTime = 180 * kSecond;
constexpr uint64_t kRejectAfterMessages = ReplayWindow::kRejectAfterMessages;

class Session {
public:
    Session(const SessionKeys& keys, Nanos now);

    uint32_t LocalIndex() const { return local_index_; }
    bool Initiator() const { return initiator_; }
    Nanos Birth() const { return birth_; }
    uint64_t SendCounter() const { return send_counter_; }
    // Tests reach the message limits without sending 2^60 messages.
    void SetSendCounterForTesting(uint64_t counter) { send_counter_ = counter; }
    bool Expired(Nanos now) const;
    bool CanSend(Nanos now) const { return !Expired(now) && send_counter_ < kRejectAfterMessages; }

    // Size of the message for a packet of packet_size bytes.
    static std::size_t SealedSize(std::size_t packet_size);
    // Writes a transport message; the caller checked the capacity with SealedSize. 0 only when
    // the crypto library fails.
    std::size_t Seal(const uint8_t* packet, std::size_t packet_size, uint8_t* message);
    // Decrypts a transport message into out (capacity at least size - kMinSize) and marks its
    // counter seen. 0 or a brenx_wg_error; payload_size gets the padded payload's length.
    int Open(const uint8_t* message, std::size_t size, uint8_t* out, std::size_t& payload_size);

private:
    ChaChaPoly sender_;
    ChaChaPoly receiver_;
    uint64_t send_counter_ = 0;
    ReplayWindow window_;
    uint32_t local_index_;
    uint32_t remote_index_;
    bool initiator_;
    Nanos birth_;
};

}  // namespace brenx::wg
