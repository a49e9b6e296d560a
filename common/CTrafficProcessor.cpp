// The engine object: construction, VPN addressing, settings and the text helpers.

#include "CTrafficProcessor.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "EngineTimers.h"
#include "IpParser.h"
#include "NetTools.h"

namespace {

in_addr Ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

in6_addr Ipv6(const char* text) {
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return address;
}

// net OR (NOT mask AND host): a host address placed in the VPN network.
in_addr InNet(in_addr net, in_addr mask, const char* host) {
    in_addr result{};
    result.s_addr = net.s_addr | (~mask.s_addr & Ipv4(host).s_addr);
    return result;
}

uint64_t DrawSeed(std::random_device& device) {
    using namespace std::chrono;
    uint64_t drawn = device();
    auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch());
    auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    return drawn ^ static_cast<uint64_t>(seconds.count() + micros.count());
}

std::string Trim(const char* text) {
    std::string s = text ? text : "";
    size_t first = 0;
    while (first < s.size() && std::isspace(static_cast<unsigned char>(s[first]))) ++first;
    size_t last = s.size();
    while (last > first && std::isspace(static_cast<unsigned char>(s[last - 1]))) --last;
    return s.substr(first, last - first);
}

std::string TwoDigits(long value) {
    char text[24];
    snprintf(text, sizeof(text), "%02ld", value);
    return text;
}

}  // namespace

CTrafficProcessor::CIntegrationOptions::CIntegrationOptions()
    : netAddress(Ipv4("172.30.0.0")),
      ownAddress{},
      ip6Template(Ipv6("fd0d:86fa:c3bc::4")),
      ownAddress6{},
      internalAddress{},
      internalAddress6(Ipv6("fd0d:86fa:c3bc:ff::0")),
      dnsAddress{},
      vpnNet(Ipv4("172.30.0.0")),
      vpnNet6(Ipv6("fd0d:86fa:c3bc::0")),
      vpnMask(Ipv4("255.255.0.0")),
      vpnMask6(Ipv6("ffff:ffff:ffff:ffff::0")) {
    internalAddress = InNet(netAddress, vpnMask, "0.0.255.253");
    dnsAddress = InNet(netAddress, vpnMask, "0.0.255.254");
}

in_addr CTrafficProcessor::CIntegrationOptions::AddressOfPeer(unsigned peerId) const {
    // The id is ORed over the network bits as it is, not masked.
    in_addr address{};
    address.s_addr = netAddress.s_addr | htonl(peerId);
    return address;
}

in6_addr CTrafficProcessor::CIntegrationOptions::Address6OfPeer(unsigned peerId) const {
    in6_addr address = ip6Template;
    uint32_t id = htonl(peerId);
    // The id takes the address's last four bytes.
    memcpy(address.s6_addr + sizeof(address.s6_addr) - sizeof(id), &id, sizeof(id));
    return address;
}

void CTrafficProcessor::CIntegrationOptions::UpdateAddrassesUsingId(unsigned peerId) {
    ownAddress = AddressOfPeer(peerId);
    ownAddress6 = Address6OfPeer(peerId);
}

void CTrafficProcessor::sessionInformationBase::StampCreation() {
    created = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    lastActivity = created;
    startTime = time(nullptr);
}

CTrafficProcessor::CTrafficProcessor(
    const this_is_private&, std::shared_ptr<CLogTransfer> log,
    SharedPtr::CSharedPtr<TaskProcessor::CTaskProcessor>& processor,
    const CRelayConnector::CAuthData& auth, const std::string& instanceKey)
    : mSeed(DrawSeed(mRandomDevice)),
      mRandomGenerator(static_cast<uint32_t>(mSeed)),
      mTaskProcessor(processor),
      mInstanceKey(instanceKey),
      mRelayDataTimeout(std::chrono::seconds(10)),
      mLastRelayData(Clock::now()),
      mLastDbRequest(mLastRelayData),
      mLastDbApplied(mLastRelayData),
      mLog(*log),
      mLogTransfer(log) {
    mStatusInfo.peerInfoRequest = CRelayConnector::CPeerInfoRequest(auth);
    // The bytes fd 00 69 6e in memory: the IPv6 prefix of fake addresses.
    const unsigned char fakePrefix[4] = {0xfd, 0x00, 0x69, 0x6e};
    uint32_t prefix;
    memcpy(&prefix, fakePrefix, sizeof(prefix));
    CNetTools::SetFakeIpSubnet("248.0.0.0", 5, prefix);
}

bool CTrafficProcessor::setSettings(bool fakeDnsAnswers, bool secondFlag, int screenLevel,
                                    int fileLevel) {
    mFakeDnsAnswers = fakeDnsAnswers;
    mSecondSettingsFlag = secondFlag;
    int screen = CLogEvent::LogLevelFromInt(screenLevel);
    int file = CLogEvent::LogLevelFromInt(fileLevel);
    if (mLog.GetScreenLevel() != screen) mLog.SetScreenLevel(screen);
    if (mLog.GetFileLevel() != file) mLog.SetFileLevel(file);
    return true;
}

void CTrafficProcessor::SetSelfPeerId(unsigned peerId) {
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatusInfo.peerId = peerId;
    }
    mOptions.UpdateAddrassesUsingId(peerId);
}

std::string CTrafficProcessor::TimeStringFormater(long seconds) {
    if (seconds == 0) return "<1 sec";
    long d = seconds / 86400, h = (seconds / 3600) % 24, m = (seconds / 60) % 60, c = seconds % 60;
    std::string tail = TwoDigits(m) + ":" + TwoDigits(c);
    if (d > 0) return TwoDigits(d) + "." + TwoDigits(h) + ":" + tail;
    if (h > 0) return TwoDigits(h) + ":" + tail;
    return tail;
}

std::string GetTrafficFormattedString(unsigned long bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    unsigned long u = bytes <= 0xFFFFF ? bytes : bytes <= 0x3FFFFFFF ? bytes >> 10 : bytes >> 20;
    unsigned long whole = u >> 10, rest = u % 1024;
    std::string number = std::to_string(whole);
    if (u < 10240) {
        number += "." + TwoDigits(static_cast<long>(rest * 100 / 1024));
    } else if (u <= 102399) {
        number += "." + std::to_string(rest * 10 / 1024);
    }
    const char* unit = bytes > 0x3FFFFFFF ? " GB" : bytes > 0xFFFFF ? " MB" : " KB";
    return number + unit;
}

void CTrafficProcessor::setProxyParam(const char* type, const char* host, int port,
                                      const char* user, const char* password) {
    std::string kind = type ? type : "";
    mProxyType = kind == "SOCKS" ? kProxySocks : kind == "HTTPS" ? kProxyHttps : kProxyNone;
    mProxyUser = user ? user : "";
    mProxyPassword = password ? password : "";
    mProxyPort = htons(static_cast<uint16_t>(port & 0xFFFF));
    std::string text = Trim(host);
    in6_addr address6{};
    in_addr address4{};
    if (CNetTools::StrToIpv6(text, address6) && CNetTools::Ipv6ToStr(address6) == text) {
        mProxyHost = address6;
    } else if (CNetTools::StrToIpv4(text, address4) && CNetTools::Ipv4ToStr(address4) == text) {
        mProxyHost = address4;
    } else {
        mProxyHost = text;
    }
}

bool CTrafficProcessor::protectSocketCallBack(int) {
    LoopPtr loop = taskProcessor();
    if (!loop) return false;
    return runOnLoop([] {});
}

bool protectSocketCallBackF(void* engine, int fd) {
    return static_cast<CTrafficProcessor*>(engine)->protectSocketCallBack(fd);
}

bool protectSocketCallBack(CTrafficProcessor* engine, int fd) {
    return engine->protectSocketCallBack(fd);
}

// The sum does not depend on byte order (RFC 1071 section 2), so the parser's sum of big-endian
// word values serves, given the initial value and taking the result in that order.
unsigned short CTrafficProcessor::checkSumm(unsigned short initial, const unsigned char* data,
                                            unsigned long length) {
    if (length == 0) return initial;
    return htons(IpParser::OnesComplementSum(ntohs(initial), data, length));
}
