#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Periods, retry pauses and limits of the engine itself (the relay link's own thresholds are in
// RelayProtocolLimits.h).
namespace EngineTimers {

// The cleanup and config timers: first expiry and period.
constexpr unsigned long kCleanupTimerMs = 1000;
constexpr unsigned long kConfigTimerMs = 1000;

// Every peer's WireGuard timers run this often.
constexpr unsigned long kPeerTickMs = 100;
constexpr uint16_t kPersistentKeepaliveSeconds = 40;

// Output buffer of every WireGuard engine call.
constexpr std::size_t kWireguardBufferSize = 65600;

// Pause between failed backend exchanges and failed device starts.
constexpr std::chrono::seconds kRetryPause{1};

// Backend exchanges that may run at once, and final exchanges tried when the VPN stops.
constexpr unsigned kMaxActiveDbRequests = 20;
constexpr int kStopNotificationTries = 10;

// A node that finds another one using its name claims it back this often while that lasts; a
// message made for another key than ours tells that only this long after we published ours.
constexpr std::chrono::seconds kNameClaimInterval{20};
constexpr std::chrono::seconds kNameClaimGrace{15};

// Longest node name accepted, in bytes.
constexpr std::size_t kMaxNameLength = 50;

// Idle limits of open sessions, in steady-clock nanoseconds: UDP flows by destination port
// (DNS, HTTPS, any other), TCP flows by how far their connection got, resolver sessions.
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kUdpDnsIdleNs = 30 * kSecondNs;
constexpr int64_t kUdpHttpsIdleNs = 60 * kSecondNs;
constexpr int64_t kUdpIdleNs = 120 * kSecondNs;
constexpr int64_t kTcpIdleNs = 3600 * kSecondNs;
constexpr int64_t kTcpUncompletedIdleNs = 60 * kSecondNs;
constexpr int64_t kTcpUnconnectedIdleNs = 300 * kSecondNs;
constexpr int64_t kResolverIdleNs = 30 * kSecondNs;
// A closed session stays in the tables this long, so that late packets of its flow still find it.
constexpr int64_t kClosedKeepSeconds = 10;

// The VPN network's prefix length handed to the device.
constexpr unsigned char kVpnPrefixLength = 16;

}  // namespace EngineTimers
