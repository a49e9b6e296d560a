// What a server does with packets that leave the VPN network besides TCP and UDP (the NATs have
// files of their own): a peer's stop packet is noted, everything else ends here.

#include <string.h>

#include "CTrafficProcessor.h"

namespace {

constexpr int kDeliveryTag = -1;
constexpr char kStopText[] = "brenx stop";  // with its terminating zero: 11 bytes

}  // namespace

bool CTrafficProcessor::processVpnXIPRawData(packetSessionInformation& source,
                                             const sockaddr_storage&, const sockaddr_storage&,
                                             const unsigned char* packet, unsigned long length,
                                             unsigned long payloadLength) {
    if (source.index() == 0 || payloadLength < sizeof(kStopText) || payloadLength > length)
        return true;
    const unsigned char* payload = packet + (length - payloadLength);
    if (memcmp(payload, kStopText, sizeof(kStopText)) == 0) {
        CLogEvent(mLog, CLogEvent::kError, kDeliveryTag) << "Stop packet processed";
    }
    return true;
}
