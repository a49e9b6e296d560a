// The outbound proxy interface: the proxy's name in log lines, and the direct pass-through that
// is its only implementation.

#include <cstring>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"

namespace {

// The name is kind, host and port joined by colons. The host is trimmed and an IPv6 address is not
// bracketed. Without the port, the trailing colon stays. An unknown kind number such as 7 prints
// undef.
TEST(ProxyName, NamesKindHostAndPort) {
    struct Case {
        const char* type;  // as setProxyParam takes it; nullptr keeps the initial settings
        const char* host;
        int port;
        int forcedKind;  // -1: the kind setProxyParam gives
        const char* withPort;
        const char* withoutPort;
    } cases[] = {
        {nullptr, nullptr, 0, -1, "direct:0.0.0.0:0", "direct:0.0.0.0:"},
        {"HTTPS", " 10.0.0.1 ", 8080, -1, "HTTPS:10.0.0.1:8080", "HTTPS:10.0.0.1:"},
        {"SOCKS", "proxy.example", 1080, -1, "SOCKS:proxy.example:1080", "SOCKS:proxy.example:"},
        {"SOCKS", "2001:db8::1", 1080, -1, "SOCKS:2001:db8::1:1080", "SOCKS:2001:db8::1:"},
        {"SOCKS", "10.0.0.2", 1, 7, "undef:10.0.0.2:1", "undef:10.0.0.2:"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withPort);
        EngineHarness engine;
        if (c.type) (*engine).setProxyParam(c.type, c.host, c.port, "", "");
        if (c.forcedKind >= 0) Access::SetProxyType(*engine, c.forcedKind);
        EXPECT_EQ((*engine).GetProxyNameForLog(true), c.withPort);
        EXPECT_EQ((*engine).GetProxyNameForLog(false), c.withoutPort);
    }
}

// Both factory overloads are checked: the one taking an address and the one taking a host and
// port.
TEST(PseudoProxy, PassesTheTargetThroughAndRefusesData) {
    std::unique_ptr<CProxy> made[] = {
        CTrafficProcessor::CreateProxy(TaskProcessor::sockaddr_union{}, true),
        CTrafficProcessor::CreateProxy("proxy.example", 1080)};
    for (auto& proxy : made) {
        ASSERT_TRUE(proxy);
        EXPECT_FALSE(proxy->NeedAction());
        CProxy::socket_addr_type empty{}, target{};
        CProxy::socket_addr_type initial = proxy->getConnectionAddress();
        EXPECT_EQ(memcmp(&initial, &empty, sizeof(empty)), 0);
        target.address = Access::V4("192.0.2.9", 443);
        strcpy(target.hostName, "example.org");
        target.port = 443;
        std::vector<uint8_t> out{7}, up, down;
        // The handshake succeeds without touching out, which still holds only the 7 put there, and
        // stores the target as the connection address byte for byte.
        EXPECT_TRUE(proxy->StartHandshake(out, target));
        EXPECT_EQ(out, std::vector<uint8_t>{7});
        CProxy::socket_addr_type got = proxy->getConnectionAddress();
        EXPECT_EQ(memcmp(&got, &target, sizeof(target)), 0);
        // Both data directions fail with failed set to 1 and fixed texts that must match exactly,
        // spacing included.
        auto upstream = proxy->ProcessUpstreamData(out, up, down);
        EXPECT_EQ(upstream.message, "ProcessUpstreamData is not implemented");
        EXPECT_EQ(upstream.failed, 1);
        auto downstream = proxy->ProcessDownstreamData(out, up, down);
        EXPECT_EQ(downstream.message, "ProcessDownstreamData  is not implemented");
        EXPECT_EQ(downstream.failed, 1);
        EXPECT_EQ(proxy->getProxyErrorMessageInCaseOfSocketError(), "");
    }
}

}  // namespace
