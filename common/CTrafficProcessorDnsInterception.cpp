// DNS interception: the first datagram of every new UDP flow to port 53 is read as a query and
// logged; flows to the VPN DNS address go to the configured DNS server instead. With fake answers
// on and an outbound proxy set, A and AAAA queries are answered in place with fake addresses.

#include <arpa/inet.h>
#include <string.h>

#include <cstdio>

#include "CTrafficProcessor.h"
#include "IpParser.h"
#include "LimitedLogLine.h"
#include "NatCommon.h"
#include "NetTools.h"

using DnsParser::DnsKind;

namespace {

// TTL written into every injected answer; the cache lifetime of the record behind it is set
// separately, by the lookup in GetDnsPtrForName.
constexpr unsigned kAnswerTtl = 600;

// Two uppercase hex digits per byte with no separator, so bytes 0x0A 0xFF give "0AFF"; the
// three-char buffer holds both digits and snprintf's terminating zero.
std::string Hex(const uint8_t* data, size_t length) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(digits, sizeof(digits), "%02X", data[i]);
        text += digits;
    }
    return text;
}

// Strips the trailing dot only when both spellings end with one, so "Example.com." is looked up in
// the cache as "Example.com"; a name that is just "." becomes empty.
void DropFinalDot(DnsParser::CDnsName& name) {
    if (!name.name.empty() && name.name.back() == '.' && !name.lowerName.empty() &&
        name.lowerName.back() == '.') {
        name.name.pop_back();
        name.lowerName.pop_back();
    }
}

}  // namespace

// Only an IPv4 destination equal to the VPN DNS address is redirected; any other destination
// returns false and leaves target untouched.
bool CTrafficProcessor::redirectToDnsServer(const sockaddr_union& destination,
                                            sockaddr_union& target) {
    if (destination.sa.sa_family != AF_INET ||
        destination.sin.sin_addr.s_addr != mOptions.dnsAddress.s_addr)
        return false;
    // With no DNS server known the target stays without a family: the flow gets no socket.
    target = mDnsServerAddress;
    // The client's port is kept, so a query to the VPN DNS address on port 53 goes to the server's
    // address on port 53.
    CNetTools::SetPort(target.storage, CNetTools::GetPort(destination.storage));
    return true;
}

int CTrafficProcessor::processVpnUdpAsDns(sockaddr_union& source, sockaddr_union& destination,
                                          sockaddr_union& target, int tag, uint8_t* message,
                                          size_t& length, size_t capacity) {
    // The redirect's result is not needed: the next call reads whatever target now holds,
    // redirected or not.
    redirectToDnsServer(destination, target);
    return processVpnUdpAsDnsInternal(source, target, tag, message, length, capacity);
}

// Returns kDnsPass, kDnsDrop or kDnsAnswered; an answer is written into message in place, growing
// length up to capacity.
int CTrafficProcessor::processVpnUdpAsDnsInternal(sockaddr_union&, sockaddr_union& destination,
                                                  int tag, uint8_t* message, size_t& length,
                                                  size_t capacity) {
    // Only flows to the DNS port are parsed; every other datagram passes unread.
    if (CNetTools::GetPort(destination.storage) != kDnsPort) return kDnsPass;
    DnsParser::DnsRequestData request;
    std::string text;
    int parsed = DnsParser::ParseDNSRequestPacket(message, length, request, text);
    // A header that does not parse as DNS passes silently, while a failed body is logged with a
    // hex dump, both through rate limits.
    if (parsed == DnsParser::kParseHeaderRefused) return kDnsPass;
    if (parsed == DnsParser::kParseBodyRefused) {
        LogLimited(mLog, mNatLogLimits.dnsUnparsable, CLogEvent::kError, tag, [&](CLogEvent& line) {
            line << "Could not process DNS request with error: " << text;
        });
        LogLimited(mLog, mNatLogLimits.dnsPacketDump, CLogEvent::kDebug, tag,
                   [&](CLogEvent& line) { line << "DNS packet: " << Hex(message, length); });
        return kDnsPass;
    }
    if (!text.empty())
        CLogEvent(mLog, CLogEvent::kDebug, tag) << "DNS request processed with warning: " << text;
    DropFinalDot(request.name);
    const std::string& name = request.name.name;
    // With fake answers on and a proxy set, address queries get their answer here.
    if (mFakeDnsAnswers && mProxyType != kProxyNone && request.family != 0) {
        // With this option on, IPv4 address queries get neither a fake answer nor a forward.
        if (request.family == AF_INET && mDropIpv4DnsRequests) {
            CLogEvent(mLog, CLogEvent::kVerbose, tag) << "Drop IPv4 DNS request " << name;
            return kDnsDrop;
        }
        CLogEvent(mLog, CLogEvent::kDebug, tag)
            << "DNS request " << name << " (" << std::to_string(request.family) << "/"
            << std::to_string(request.qtype) << ")";
        // With create set, any name gets a record with fake addresses, and a name already cached
        // has its expiry pushed back.
        DnsRecordPtr record = GetDnsPtrForName(name, true);
        // Any family other than AF_INET6 is answered with the IPv4 fake address.
        sockaddr_union answer{};
        if (request.family == AF_INET6) {
            answer.sin6.sin6_family = AF_INET6;
            answer.sin6.sin6_addr = record->fakeIp6;
        } else {
            answer.sin.sin_family = AF_INET;
            answer.sin.sin_addr = record->fakeIp4;
        }
        CLogEvent(mLog, CLogEvent::kVerbose, tag)
            << "DNS request " << name << (request.family == AF_INET6 ? " (IPv6)" : " (IPv4)")
            << " via proxy " << GetProxyNameForLog(true);
        if (DnsParser::AppendAnswerToDnsRequestPacket(message, length, capacity, answer.storage,
                                                      kAnswerTtl))
            return kDnsAnswered;
        CLogEvent(mLog, CLogEvent::kError, tag)
            << "DNS " << name << " -> " << Endpoint(answer) << " error: answer was not injected";
        // A query whose answer could not be added is dropped rather than forwarded.
        return kDnsDrop;
    }
    CLogEvent(mLog, CLogEvent::kVerbose, tag) << "DNS request " << name << DnsKind(request)
                                              << " via DNS server " << Endpoint(destination);
    return kDnsPass;
}

bool CTrafficProcessor::answerDnsInPlace(sockaddr_union& source, sockaddr_union& destination,
                                         uint8_t* message, size_t length) {
    // The answer goes to the device that asked, the way a packet to its address would go.
    packetSessionInformation device{packetSessionSpecial{kNoDestination}};
    // With no route to the asking address the method still returns true, having sent nothing.
    if (!routeToVpnAddress(source, device)) return true;
    return sendDataToVpnX(device, source, destination, IpParser::kProtocolUdp, message, length);
}

bool CTrafficProcessor::setDnsServer(const char* server, const char* privateName) {
    if (server) {
        // Cleared first, so text that parses as neither family leaves the family at zero, which
        // redirectToDnsServer and startResolveForSession read as no server known.
        memset(&mDnsServerAddress, 0, sizeof(mDnsServerAddress));
        in_addr address4{};
        in6_addr address6{};
        char text[INET_ADDRSTRLEN];
        // IPv4 is taken only when the parsed address prints back as exactly the given text; any
        // other text is tried as IPv6.
        if (inet_pton(AF_INET, server, &address4) == 1 &&
            inet_ntop(AF_INET, &address4, text, sizeof(text)) && strcmp(text, server) == 0) {
            mDnsServerAddress.sin.sin_family = AF_INET;
            mDnsServerAddress.sin.sin_addr = address4;
        } else if (inet_pton(AF_INET6, server, &address6) == 1) {
            mDnsServerAddress.sin6.sin6_family = AF_INET6;
            mDnsServerAddress.sin6.sin6_addr = address6;
        }
    }
    // A longer name is cut to what the field holds.
    if (privateName) {
        // strncpy alone leaves no terminator on a name that fills the field, so the last byte is
        // set to zero explicitly.
        strncpy(mPrivateDnsName, privateName, sizeof(mPrivateDnsName) - 1);
        mPrivateDnsName[sizeof(mPrivateDnsName) - 1] = '\0';
    }
    CLogEvent event(mLog, CLogEvent::kVerbose, -1);
    event << "Current DNS server: " << Endpoint(mDnsServerAddress);
    if (mPrivateDnsName[0] != '\0') event << ", private: " << mPrivateDnsName;
    // The result is true even when the server text parsed as neither family.
    return true;
}
