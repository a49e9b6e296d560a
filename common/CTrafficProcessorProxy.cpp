// The engine's side of the outbound proxy: the factory and the proxy's name in log lines.

#include <arpa/inet.h>

#include "CTrafficProcessor.h"
#include "NetTools.h"

std::unique_ptr<CProxy> CTrafficProcessor::CreateProxy(TaskProcessor::sockaddr_union, bool) {
    return std::make_unique<CPseudoProxy>();
}

std::unique_ptr<CProxy> CTrafficProcessor::CreateProxy(const std::string&, unsigned short) {
    return std::make_unique<CPseudoProxy>();
}

std::string CTrafficProcessor::GetProxyNameForLog(bool withPort) {
    const char* kind = mProxyType == kProxyNone    ? "direct"
                       : mProxyType == kProxySocks ? "SOCKS"
                       : mProxyType == kProxyHttps ? "HTTPS"
                                                   : "undef";
    std::string host;
    if (const auto* name = std::get_if<std::string>(&mProxyHost))
        host = *name;
    else if (const auto* address4 = std::get_if<in_addr>(&mProxyHost))
        host = CNetTools::Ipv4ToStr(*address4);
    else
        host = CNetTools::Ipv6ToStr(std::get<in6_addr>(mProxyHost));
    std::string text = std::string(kind) + ":" + host + ":";
    if (withPort) text += std::to_string(ntohs(mProxyPort));
    return text;
}

void CTrafficProcessor::markViaProxy(sessionInformationTcp& session) const {
    if (mProxyPort == 0 || mProxyType == kProxyNone) return;
    session.viaProxy = 1;
    session.proxyText = mProxyType == kProxySocks   ? "SOCKS:"
                        : mProxyType == kProxyHttps ? "HTTPS:"
                                                    : "";
}

bool CTrafficProcessor::resolveProxyHost(sessionInformationTcp* session) {
    const auto* name = std::get_if<std::string>(&mProxyHost);
    if (name == nullptr) return true;
    DnsRecordPtr record = GetDnsPtrForName(*name, true);
    if (!record || !record->realIp4.empty()) return true;
    logSession(session, CLogEvent::kVerbose, "proxy hostname resolution " + *name);
    // No session waits on this answer: it only fills the cache for the proxy. A waiting flow
    // would be connected a second time, to the proxy's address, when the answer came in, while
    // its remote connection goes to its own connect address.
    std::string error;
    if (startResolveForSession(error, "proxy hostname", record, 0, session->logTag))
        return true;
    logSession(session, CLogEvent::kError,
               session->targetText + " - proxy hostname cannot be resolved: " + error);
    return false;
}
