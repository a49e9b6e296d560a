// The four WireGuard messages: their types, sizes and field offsets, and the little helpers
// that read and write header fields. Every offset the engine uses is named here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ChaChaPoly.h"
#include "CryptoPrimitives.h"

namespace brenx::wg {

enum class MessageType : uint8_t {
    kInitiation = 1,
    kResponse = 2,
    kCookieReply = 3,
    kTransport = 4,
};

// Common header: type (1), three reserved zero bytes, then the first index.
constexpr std::size_t kTypeOffset = 0;
constexpr std::size_t kReservedOffset = 1;
constexpr std::size_t kReservedSize = 3;
constexpr std::size_t kHeaderSize = 4;

constexpr std::size_t kTimestampSize = 12;

// Initiation: sender index, ephemeral, sealed static, sealed timestamp, mac1, mac2.
namespace initiation {
constexpr std::size_t kSender = 4;
constexpr std::size_t kEphemeral = 8;
constexpr std::size_t kStatic = kEphemeral + kKeySize;
constexpr std::size_t kTimestamp = kStatic + kKeySize + kTagSize;
constexpr std::size_t kMac1 = kTimestamp + kTimestampSize + kTagSize;
constexpr std::size_t kMac2 = kMac1 + kMacSize;
constexpr std::size_t kSize = kMac2 + kMacSize;  // 148
}  // namespace initiation

// Response: sender index, receiver index, ephemeral, sealed empty payload, mac1, mac2.
namespace response {
constexpr std::size_t kSender = 4;
constexpr std::size_t kReceiver = 8;
constexpr std::size_t kEphemeral = 12;
constexpr std::size_t kEmpty = kEphemeral + kKeySize;
constexpr std::size_t kMac1 = kEmpty + kTagSize;
constexpr std::size_t kMac2 = kMac1 + kMacSize;
constexpr std::size_t kSize = kMac2 + kMacSize;  // 92
}  // namespace response

// Cookie reply: receiver index, 24-byte nonce, sealed 16-byte cookie.
namespace cookie_reply {
constexpr std::size_t kReceiver = 4;
constexpr std::size_t kNonce = 8;
constexpr std::size_t kCookie = kNonce + kExtendedNonceSize;
constexpr std::size_t kSize = kCookie + kMacSize + kTagSize;  // 64
}  // namespace cookie_reply

// Transport: receiver index, 64-bit little-endian counter, sealed padded packet.
namespace transport {
constexpr std::size_t kReceiver = 4;
constexpr std::size_t kCounter = 8;
constexpr std::size_t kPayload = 16;
constexpr std::size_t kMinSize = kPayload + kTagSize;  // a keepalive
constexpr std::size_t kPadding = 16;
}  // namespace transport

inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t ReadLe64(const uint8_t* p) {
    return static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
}

inline void WriteLe64(uint8_t* p, uint64_t v) {
    WriteLe32(p, static_cast<uint32_t>(v));
    WriteLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void WriteHeader(uint8_t* message, MessageType type) {
    message[kTypeOffset] = static_cast<uint8_t>(type);
    std::memset(message + kReservedOffset, 0, kReservedSize);
}

inline bool ReservedBytesZero(const uint8_t* message) {
    return (message[1] | message[2] | message[3]) == 0;
}

}  // namespace brenx::wg
