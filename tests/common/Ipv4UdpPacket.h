#pragma once

// IPv4 UDP packets built by hand for the engine's tests.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "common/EngineTestTypes.h"

// An IPv4 UDP packet built by hand (header checksum set, UDP checksum 0: none), with a payload
// of `length` bytes counting up from `seed`, so that every packet of a test differs.
inline Bytes Ipv4Udp(const char* from, const char* to, size_t length, unsigned char seed = 0,
                     unsigned char protocol = 17) {
    Bytes packet(28 + length, 0);
    size_t total = packet.size();
    packet[0] = 0x45;
    packet[2] = static_cast<unsigned char>(total >> 8);
    packet[3] = static_cast<unsigned char>(total);
    packet[8] = 64;
    packet[9] = protocol;
    inet_pton(AF_INET, from, &packet[12]);
    inet_pton(AF_INET, to, &packet[16]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = static_cast<unsigned char>(~sum >> 8);
    packet[11] = static_cast<unsigned char>(~sum);
    packet[20] = 0x30;  // source port 12345
    packet[21] = 0x39;
    packet[22] = 0x00;  // destination port 53
    packet[23] = 53;
    size_t udpLength = 8 + length;
    packet[24] = static_cast<unsigned char>(udpLength >> 8);
    packet[25] = static_cast<unsigned char>(udpLength);
    for (size_t i = 0; i < length; ++i) packet[28 + i] = static_cast<unsigned char>(seed + i);
    return packet;
}
