// URL encoding of names and the request URLs of the peer API, against known answers.

#include <gtest/gtest.h>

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
