#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Thresholds of the node's side of the relay link: how much silence, how many failures and how
// far behind the relay's acknowledgements may fall before the link is re-opened or rebuilt.
namespace RelayLimits {

// One receive of this size is outstanding on the relay socket at a time.
constexpr std::size_t kReceiveBufferSize = 65600;
// Datagrams already waiting behind a received one are taken this many per system call, for at
// most this many calls per wake-up, so that other sockets of the loop get their turn.
constexpr std::size_t kDrainBatch = 16;
constexpr int kMaxDrainRounds = 4;
// Kernel receive and send buffer of the relay socket, in bytes.
constexpr int kSocketBufferSize = 4 << 20;

// Tries to open the link when the VPN starts; each try waits for the event loop anyway, so
// there is no pause between them.
constexpr int kOpenTriesAtStart = 10;

// Receive completions with an error in a row: above this, the socket is re-opened after a pause.
constexpr uint64_t kMaxReadErrors = 20;
constexpr std::chrono::seconds kReadErrorReopenDelay{2};

// Beats whose send failed, and beats sent without any datagram back: the twelfth in a row (the
// count was above this before it grew) starts the recovery.
constexpr uint64_t kMaxBeatSendErrors = 10;
constexpr uint64_t kMaxUnackedBeats = 10;

// A relay answer that acknowledges a beat this far behind the last one sent re-opens the socket.
constexpr uint64_t kAckSlack = 10;

// No datagram from the relay for this long is reported (and, without a socket, recovered from).
// Once an asynchronous backend exchange has succeeded the relay is known to be configured for
// this node and the longer limit applies.
constexpr std::chrono::nanoseconds kDataTimeoutInitial = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDataTimeoutConfigured = std::chrono::seconds(60);

// Stop notices sent when the VPN stops, and the pause between them.
constexpr int kStopNoticeCount = 10;
constexpr std::chrono::milliseconds kStopNoticeInterval{100};

// Asynchronous backend exchanges started by the relay link (recovery, rebuild, config refresh).
constexpr int64_t kMaxDbRequestAttempts = 20;

}  // namespace RelayLimits
