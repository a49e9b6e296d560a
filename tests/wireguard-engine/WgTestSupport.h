// Helpers shared by the engine's tests: hex, keys as text, IP packets and a clock the tests
// move by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Clock.h"
#include "brenx_wg.h"

namespace brenx::wg::testing {

inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

inline std::string KeyText(const brenx_wg_key& key) {
    char* text = brenx_wg_key_to_base64(key);
    std::string out = text == nullptr ? "" : text;
    brenx_wg_string_free(text);
    return out;
}

// An IPv4 packet of the given total size whose payload bytes count up from seed.
inline std::vector<uint8_t> Ipv4Packet(std::size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> packet(size);
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(size >> 8);
    packet[3] = static_cast<uint8_t>(size);
    packet[9] = 17;
    for (std::size_t i = 20; i < size; ++i) packet[i] = static_cast<uint8_t>(seed + i);
    return packet;
}

inline std::vector<uint8_t> Ipv6Packet(std::size_t payload, uint8_t seed = 0) {
    std::vector<uint8_t> packet(40 + payload);
    packet[0] = 0x60;
    packet[4] = static_cast<uint8_t>(payload >> 8);
    packet[5] = static_cast<uint8_t>(payload);
    packet[6] = 17;
    for (std::size_t i = 40; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(seed + i);
    return packet;
}

// The engine's clock while a test holds one of these.
class ManualClock {
public:
    ManualClock() {
        now_ = 1000 * kSecond;
        SetClockForTesting(&Now);
    }
    ~ManualClock() { SetClockForTesting(nullptr); }
    void Advance(Nanos by) { now_ += by; }
    void AdvanceSeconds(double seconds) { now_ += static_cast<Nanos>(seconds * kSecond); }

private:
    static Nanos Now() { return now_; }
    static inline Nanos now_ = 0;
};

}  // namespace brenx::wg::testing
