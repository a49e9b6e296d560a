// URL encoding of names and the request URLs of the peer API, against known answers.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>

#include "CRelayConnector.h"
#include "common/RelayConnectorVectors.h"

using relay_vectors::BytesText;
using relay_vectors::FromHex;
using relay_vectors::Load;

TEST(RelayConnectorUrls, UrlEncodeNameMatchesKnownAnswers) {
    for (const auto& c : Load("urlencode.json")["names"])
        EXPECT_EQ(UrlEncodeName(BytesText(FromHex(c["name_hex"].get<std::string>()))),
                  c["encoded"].get<std::string>())
            << c["note"];
}

TEST(RelayConnectorUrls, RequestUrlsFollowTheLoginKindAndExchange) {
    const std::string prefix = "https://";
    for (const auto& c : Load("urlencode.json")["paths"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        std::string url = c["url"].get<std::string>();
        std::string host = url.substr(prefix.size(), url.find("/peer/1/") - prefix.size());
        CRelayConnector connector(host, {});
        CRelayConnector::CPeerInfoRequest request;
        request.kind = c["kind"].get<int>();
        request.networkName = c["network_name"].get<std::string>();
        request.peerName = c["peer_name"].get<std::string>();
        request.urlDataId = c["data_id"].get<std::string>();
        std::string made = c["request"] == "auth"
                               ? connector.MakeAuthUrl(request)
                               : connector.MakeDataUrl(request, c["get"].get<bool>());
        EXPECT_EQ(made, url);
        EXPECT_EQ(made.substr(made.find("/peer/1/") + 8), c["path"].get<std::string>());
    }
}

// A data id goes into the path unencoded, so one that could change what the path names is refused
// before anything is sent. Nothing listens on the backend address: an id that got through would
// fail with a connect error instead.
TEST(RelayConnectorUrls, DataIdsThatWouldChangeThePathAreRefused) {
    setenv("BRENX_BACKEND_AUTH", "user:not-a-real-secret", 1);
    const std::string nulInside(
        "1\0"
        "2",
        3);
    const std::string refused[] = {"",           ".",    "..",       "../admin", "12/n",
                                   "12?x=1",     "12#x", "12;x",     "12%2Fn",   "1 2",
                                   "12\r\nX: y", "a@b",  "\xc3\xbc", nulInside};
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(CRelayConnector::IsPathSafeDataId(id));
        CRelayConnector connector("127.0.0.1:1", {});
        CRelayConnector::CPeerInfoRequest request;
        request.kind = CRelayConnector::kLoginServerLink;
        request.peerName = "n";
        request.urlDataId = id;
        sockaddr_storage address{};
        std::string errType = "kept";
        CProcessingResultCode result =
            connector.postPeerParams(nullptr, address, request, true, "i", errType, true, 1);
        EXPECT_TRUE(result.Failed());
        EXPECT_EQ(result.message, "Data id cannot be used in a request path");
        EXPECT_EQ(errType, "kept");
        EXPECT_EQ(address.ss_family, 0);
    }
    for (const auto& c : Load("urlencode.json")["paths"]) {
        if (c["kind"] == CRelayConnector::kLoginServerLink) {
            EXPECT_TRUE(CRelayConnector::IsPathSafeDataId(c["data_id"].get<std::string>()));
        }
    }
    // The backend's own data ids and Base64 texts of this system pass.
    for (const char* id : {"123456789", "aB3f", "Zm9v-_", "v1.2~x"})
        EXPECT_TRUE(CRelayConnector::IsPathSafeDataId(id)) << id;
}
