#include "WireguardParser.h"

#include <cstring>

namespace {

bool IsWireguardType(unsigned char b) {
    return b >= WireguardParser::kMessageInitiation && b <= WireguardParser::kMessageTransport;
}

bool HasMagic(const unsigned char* data) {
    const unsigned char* m = WireguardParser::kMagic;
    bool forward = memcmp(data, m, 4) == 0;
    bool reversed = data[0] == m[3] && data[1] == m[2] && data[2] == m[1] && data[3] == m[0];
    return forward || reversed;
}

}  // namespace

bool WireguardParser::ParsePacket(const unsigned char* data, unsigned long length,
                                  PacketInfo& info) {
    if (length < kMinDatagramLength) return false;
    if (IsWireguardType(data[0])) {
        info.type = data[0];
        uint32_t id = (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
        if (id == 0) return false;
        info.tunnelId = id;
        return true;
    }
    if (data[0] == kMagic[0] || data[0] == kMagic[3]) {
        if (!HasMagic(data)) return false;
        info.type = kControlPacketType;
        return true;
    }
    return false;
}

void WireguardParser::SetBrenxId(unsigned char* message, unsigned int peerId) {
    message[1] = (unsigned char)(peerId >> 16);
    message[2] = (unsigned char)(peerId >> 8);
    message[3] = (unsigned char)peerId;
}

void WireguardParser::ResetBrenxId(unsigned char* message) {
    message[1] = 0;
    message[2] = 0;
    message[3] = 0;
}

void WireguardParser::PutMagic(unsigned char*& cursor, unsigned int value32, unsigned long value64,
                               unsigned char kind) {
    memcpy(cursor, kMagic, sizeof kMagic);
    cursor[kKindOffset] = kind;
    cursor += kTokenOffset;
    EncodeValue(value64, cursor);
    for (int shift = 24; shift >= 0; shift -= 8) *cursor++ = (unsigned char)(value32 >> shift);
}

void WireguardParser::EncodeValue(unsigned long value, unsigned char*& cursor) {
    for (int shift = 56; shift >= 0; shift -= 8) *cursor++ = (unsigned char)(value >> shift);
}

uint64_t WireguardParser::DecodeValue(const unsigned char* data) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | data[i];
    return value;
}
