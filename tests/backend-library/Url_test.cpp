#include "http_client/Url.h"

#include <gtest/gtest.h>

namespace {

TEST(BackendUrl, HostAndPortOfRequestUrls) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"https://backend.test/peer/1/auth/n/p", "backend.test", 443},
        {"https://backend.test:8443/peer/1/get/n/p", "backend.test", 8443},
        {"https://backend.test:/x", "backend.test", 443},
        {"http://backend.test/x", "backend.test", 443},  // the scheme does not pick the port
        {"https://127.0.0.1:9/x?y=1#z", "127.0.0.1", 9},
        {"https://[::1]:8443/x", "[::1]", 8443},
        {"https://user:pw@backend.test:7/x", "backend.test", 7},
        {"https://backend.test?q", "backend.test", 443},
        {"https://a%20b.test/x", "a%20b.test", 443},
        {"/peer/1/auth/n/p", "", 443},
        {"mailto:someone", "", 443},
    };
    for (const auto& c : cases) {
        http_client::ParsedUrl parsed;
        std::string error;
        EXPECT_TRUE(http_client::parseUrl(c.url, parsed, error)) << c.url << ": " << error;
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
    }
}

// Anything that could leave the request line or the Host field malformed is refused.
TEST(BackendUrl, RefusedUrls) {
    const char* cases[] = {
        "",
        "https://bad host/x",
        "https://backend.test/a b",
        "https://backend.test/x\r\nx-injected: 1",
        "https://backend.test/\xc3\xa4",
        "https://backend.test:65536/x",
        "https://backend.test:8a/x",
        "https://[::g]/x",
        "https://[::1/x",
        "https://back<end>.test/",
        "https://backend.test/%zz",
        "https://backend.test/%4",
        "backend.test/peer",
        "1https://backend.test/",
    };
    for (const char* url : cases) {
        http_client::ParsedUrl parsed;
        std::string error;
        EXPECT_FALSE(http_client::parseUrl(url, parsed, error)) << url;
        EXPECT_FALSE(error.empty()) << url;
    }
}

}  // namespace
