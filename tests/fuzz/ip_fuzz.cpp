// Parses arbitrary bytes as an IP packet, rewrites what parsed and composes a packet around them;
// every result that claims success is checked against the packet's own checksums.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "IpParser.h"

namespace {

sockaddr_storage Address(int family, const uint8_t seed) {
    sockaddr_storage s{};
    s.ss_family = sa_family_t(family);
    auto* bytes = reinterpret_cast<uint8_t*>(&s);
    for (size_t i = 2; i < 4; ++i) bytes[i] = uint8_t(seed * 7 + i);  // port
    if (family == AF_INET) {
        memset(&reinterpret_cast<sockaddr_in&>(s).sin_addr, seed, 4);
    } else {
        memset(&reinterpret_cast<sockaddr_in6&>(s).sin6_addr, seed, 16);
    }
    return s;
}

bool SumsToAllOnes(uint16_t initial, const uint8_t* data, size_t length) {
    return IpParser::OnesComplementSum(initial, data, length) == 0xFFFF;
}

// Pseudo-header sum (RFC 793 / RFC 8200): addresses, protocol and upper-layer length.
uint16_t PseudoHeader(const std::vector<uint8_t>& p, size_t transportOffset, uint8_t protocol) {
    bool v4 = (p[0] >> 4) == 4;
    uint16_t sum = v4 ? IpParser::OnesComplementSum(0, p.data() + 12, 8)
                      : IpParser::OnesComplementSum(0, p.data() + 8, 32);
    size_t upper = p.size() - transportOffset;
    uint8_t words[4] = {0, protocol, uint8_t(upper >> 8), uint8_t(upper)};
    return IpParser::OnesComplementSum(sum, words, sizeof words);
}

void CheckRebuilt(const std::vector<uint8_t>& p, size_t transportOffset, uint8_t protocol) {
    if ((p[0] >> 4) == 4 && !SumsToAllOnes(0, p.data(), transportOffset)) abort();
    uint16_t pseudo = PseudoHeader(p, transportOffset, protocol);
    if (!SumsToAllOnes(pseudo, p.data() + transportOffset, p.size() - transportOffset)) abort();
}

void Rebuild(const uint8_t* data, size_t size, const uint8_t* transport, const uint8_t* payload,
             uint8_t protocol, int family) {
    std::vector<uint8_t> copy(data, data + size);
    sockaddr_storage source = Address(family, size & 0xFF);
    sockaddr_storage destination = Address(family, 0xA5);
    size_t transportOffset = transport - data;
    if (IpParser::RebuildIpPacket(source, destination, protocol, copy.data(), copy.size(), 0, 0)) {
        if (protocol != IpParser::kProtocolTcp && protocol != IpParser::kProtocolUdp) abort();
        CheckRebuilt(copy, transportOffset, protocol);
    } else if (copy != std::vector<uint8_t>(data, data + size)) {
        abort();  // a refused packet stays as it was
    }
    // Offsets from the input itself: any values must be refused or handled within the buffer,
    // and whatever is accepted (a TCP payload behind options, too) must carry valid checksums.
    if (size >= 2) {
        std::vector<uint8_t> again(data, data + size);
        uint8_t givenProtocol = data[size - 1];
        if (IpParser::RebuildIpPacket(source, destination, givenProtocol, again.data(),
                                      again.size(), data[0], data[1] + (payload - data))) {
            CheckRebuilt(again, data[0], givenProtocol);
        }
    }
}

void Compose(const uint8_t* data, size_t size) {
    int family = (size & 1) ? AF_INET6 : AF_INET;
    sockaddr_storage source = Address(family, 1);
    sockaddr_storage destination = Address(family, 2);
    std::vector<uint8_t> buffer(size + 48 + (size % 3));
    unsigned long headerLength = 0;
    bool ok = IpParser::ComposeIpPacket(source, destination, IpParser::kProtocolUdp, data, size,
                                        true, buffer.data(), buffer.size(), headerLength);
    if (!ok) return;
    buffer.resize(headerLength + size);
    sockaddr_storage s, d;
    unsigned char protocol;
    const unsigned char *transport, *payload;
    unsigned long payloadLength;
    const char* failure;
    if (!IpParser::ParseIpPacket(buffer.data(), buffer.size(), s, d, protocol, transport, payload,
                                 payloadLength, failure)) {
        abort();
    }
    if (payloadLength != size || memcmp(payload, data, size) != 0) abort();
    CheckRebuilt(buffer, transport - buffer.data(), IpParser::kProtocolUdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sockaddr_storage source, destination;
    unsigned char protocol = 0;
    const unsigned char* transport = nullptr;
    const unsigned char* payload = nullptr;
    unsigned long payloadLength = 0;
    const char* failure = nullptr;
    if (IpParser::ParseIpPacket(data, size, source, destination, protocol, transport, payload,
                                payloadLength, failure)) {
        if (transport < data || payload < transport || payload + payloadLength != data + size) {
            abort();
        }
        if (protocol == IpParser::kProtocolTcp) IpParser::TcpFlags(transport);
        Rebuild(data, size, transport, payload, protocol, source.ss_family);
    } else if (failure == nullptr) {
        abort();
    }
    Compose(data, size);
    return 0;
}
