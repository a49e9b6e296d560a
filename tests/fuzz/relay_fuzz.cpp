// Feeds arbitrary datagrams to the relay-socket classifier and checks what it reports.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WireguardParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WireguardParser::PacketInfo info;
    info.type = -1;
    info.tunnelId = 0;
    bool accepted = WireguardParser::ParsePacket(data, size, info);
    if (accepted) {
        bool message = info.type >= 1 && info.type <= 4 && info.tunnelId != 0 &&
                       info.tunnelId <= WireguardParser::kTunnelIdMask;
        bool control = info.type == WireguardParser::kControlPacketType;
        if (!message && !control) abort();
        if (size < WireguardParser::kMinDatagramLength) abort();
    }
    if (size >= 4) {
        // Writing the id back and clearing it touch bytes 1-3 only.
        std::vector<uint8_t> copy(data, data + size);
        WireguardParser::SetBrenxId(copy.data(), info.tunnelId);
        WireguardParser::ResetBrenxId(copy.data());
        if (copy[0] != data[0] || copy[1] || copy[2] || copy[3]) abort();
        if (memcmp(copy.data() + 4, data + 4, size - 4) != 0) abort();
    }
    if (size >= WireguardParser::kAnswerMinLength) {
        volatile uint64_t token =
            WireguardParser::DecodeValue(data + WireguardParser::kAnswerSessionTokenOffset);
        (void)token;
    }
    return 0;
}
