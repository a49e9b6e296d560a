// Whole backend exchanges against the independent test backend (HTTPS on 127.0.0.1): first
// registration, re-login with a proof, password and server-link logins of clients, and the
// failures the node must tell apart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CRelayConnector.h"
#include "PerfTimeStorage.h"
#include "common/RelayConnectorVectors.h"
#include "fixtures/WorkerThreads.h"
#include "fixtures/backend/TestBackend.h"

using nlohmann::json;
using Request = CRelayConnector::CPeerInfoRequest;

namespace {

constexpr const char* kSeededNetwork = "seeded net";
constexpr const char* kSeededPassword = "correct horse battery";
constexpr const char* kSeededLinkKey = "Q7vK2mXp9LwT4sHd";
constexpr const char* kPublicKey = "S1MJxoFjChSr46WW60OE4CFR9Zu26rSOhq4WAcF84iE=";
constexpr int kVpnSessionId = 4242;
constexpr const char* kVpnSessionIdText = "khAAAA";  // 4242 as 4 little-endian bytes

Request MakeRequest(CRelayConnector::CAuthData auth, const std::string& peerName) {
    Request request(auth);
    request.setData(peerName, auth.isServer, kPublicKey);
    return request;
}

Request ServerByPassword(const std::string& network, const std::string& password,
                         const std::string& dataKey) {
    CRelayConnector::CAuthData auth;
    auth.networkName = network;
    auth.password = password;
    auth.isServer = true;
    auth.dataKey = dataKey;
    return MakeRequest(auth, "server-1");
}

Request ClientByPassword(const std::string& network, const std::string& password) {
    CRelayConnector::CAuthData auth;
    auth.networkName = network;
    auth.password = password;
    return MakeRequest(auth, "client 1");
}

Request ClientByLink(const std::string& dataId, const std::string& dataKey) {
    CRelayConnector::CAuthData auth;
    auth.kind = CRelayConnector::kLoginServerLink;
    auth.dataId = dataId;
    auth.dataKey = dataKey;
    return MakeRequest(auth, "link/client");
}

struct Outcome {
    CProcessingResultCode result;
    std::string errType = "caller's";
    uint16_t relayPort = 0;
    uint64_t relayToken = 0;
    std::string relayIp;
    std::vector<CRelayConnector::CPeerInfoResponce> peers;
    CRelayConnector::CPeerInfoResponce ownPeer;
    bool dataRequestDone = false;
};

class RelayExchange : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
        brenx_test::TestBackend::Options options;
        options.seedNetworks = {std::string(kSeededNetwork) + ":" + kSeededPassword + ":" +
                                kSeededLinkKey};
        std::string error;
        ASSERT_TRUE(mBackend.Start(options, error)) << error;
        setenv("SSL_CERT_FILE", mBackend.CaFile().c_str(), 1);
        mThreadsBefore = test_threads::Count();
    }

    void TearDown() override { test_threads::WaitUntilAtMost(mThreadsBefore); }

    Outcome Exchange(Request& request, bool get, bool client) {
        CRelayConnector connector(mBackend.Host(), {});
        Outcome out;
        out.result = connector.postPeerParams(nullptr, mBackendAddress, request, get, "instance-1",
                                              out.errType, client, kVpnSessionId);
        out.relayPort = connector.mRelayPort;
        out.relayToken = connector.mRelayToken;
        out.relayIp = connector.mRelayIp;
        out.peers = connector.mPeers;
        out.ownPeer = connector.mOwnPeer;
        out.dataRequestDone = connector.mDataRequestDone;
        return out;
    }

    json Control(const json& command) {
        std::string answer = mBackend.Control(command.dump());
        return answer.empty() ? json() : json::parse(answer);
    }
    json Requests() { return Control({{"op", "requests"}})["requests"]; }
    void Can(json answer) {
        ASSERT_EQ(Control({{"op", "canned"}, {"answer", std::move(answer)}})["ok"], true);
    }
    json Network(const std::string& name) { return Control({{"op", "state"}})["networks"][name]; }
    std::string SeededLinkId() { return Network(kSeededNetwork)["url_data_id"].get<std::string>(); }

    // Registers a new network as its server would on its first run.
    Request RegisterServer(const std::string& network) {
        Request server = ServerByPassword(network, "server password", "LinkKey-0001");
        Outcome out = Exchange(server, false, false);
        EXPECT_FALSE(out.result.Failed()) << out.result.message;
        Requests();
        return server;
    }

    brenx_test::TestBackend mBackend;
    sockaddr_storage mBackendAddress{};
    size_t mThreadsBefore = 0;
};

json Body(const json& recorded) { return json::parse(recorded["body"].get<std::string>()); }

}  // namespace

TEST_F(RelayExchange, ServerRegistersANetworkThenLogsInAgainWithAProof) {
    Request server = ServerByPassword("home net", "server password", "LinkKey-0001");
    size_t pointsBefore = CPerfTimeStorage::GetInstance().GetPointCount();
    Outcome first = Exchange(server, false, false);
    ASSERT_FALSE(first.result.Failed()) << first.result.message;
    // Eight points mark the exchange, two the pin-hash computation.
    EXPECT_EQ(CPerfTimeStorage::GetInstance().GetPointCount(), pointsBefore + 10);
    // The address reached is kept, so the next exchange connects without a name lookup.
    ASSERT_EQ(mBackendAddress.ss_family, AF_INET);
    const auto* reached = reinterpret_cast<const sockaddr_in*>(&mBackendAddress);
    EXPECT_EQ(ntohs(reached->sin_port), mBackend.Port());
    EXPECT_EQ(ntohl(reached->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_TRUE(first.dataRequestDone);
    EXPECT_EQ(first.relayIp, "127.0.0.1");
    EXPECT_EQ(first.relayPort, 7000);
    EXPECT_EQ(first.relayToken, 0x1f2e3d4c5b6a7980u);
    EXPECT_EQ(first.ownPeer.peerName, "server-1");
    EXPECT_NE(first.ownPeer.peerId, 0u);
    EXPECT_EQ(first.errType, "caller's");

    // The login state moved on: kind 1, salts cached, link data made and filed by the backend.
    json net = Network("home net");
    EXPECT_EQ(server.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(server.saltSrp, net["salt_srp"].get<std::string>());
    EXPECT_EQ(server.cachedPinHash.size(), 64u);
    EXPECT_EQ(server.urlData, net["url_data"].get<std::string>());
    EXPECT_EQ(server.urlData.size(), 107u);
    EXPECT_EQ(server.urlDataId, net["url_data_id"].get<std::string>());
    EXPECT_FALSE(server.mayCreateUrlData);
    EXPECT_EQ(server.peerData.secured, server.peerData.createKeyHash(server.cachedPinHash));

    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    json auth = Body(requests[0]);
    EXPECT_EQ(requests[0]["target"],
              "https://" + mBackend.Host() + "/peer/1/auth/home+net/server-1");
    // Compact, keys in byte order: the same bytes as another JSON writer makes of them.
    EXPECT_EQ(requests[0]["body"], requests[0]["canonical"]);
    EXPECT_FALSE(auth.contains("peer_id"));
    EXPECT_EQ(auth["peer_data"]["secured"], "");
    EXPECT_EQ(auth["peer_data"]["b_os"], 0);
    EXPECT_EQ(auth["con_id"].get<std::string>().size(), 6u);
    EXPECT_EQ(auth["vpn_s_id"], kVpnSessionIdText);
    EXPECT_FALSE(auth.contains("url_data_id"));
    json data = Body(requests[1]);
    EXPECT_EQ(requests[1]["target"],
              "https://" + mBackend.Host() + "/peer/1/set/home+net/server-1");
    EXPECT_EQ(requests[1]["body"], requests[1]["canonical"]);
    EXPECT_EQ(data["con_id"], auth["con_id"]);
    EXPECT_EQ(data["vpn_s_id"], kVpnSessionIdText);
    EXPECT_EQ(data["instance_key"], "instance-1");
    EXPECT_TRUE(data.contains("verifier"));
    EXPECT_FALSE(data.contains("client_proof"));
    EXPECT_EQ(data["url_data"], server.urlData);
    EXPECT_EQ(data["peer_data"]["secured"], server.peerData.secured);

    // Second run: the backend holds a verifier, so the node proves the password instead. The
    // engine keeps the peer id the backend gave; the record then carries it.
    server.peerId = first.ownPeer.peerId;
    Outcome second = Exchange(server, false, false);
    ASSERT_FALSE(second.result.Failed()) << second.result.message;
    requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    json again = Body(requests[1]);
    EXPECT_EQ(again["client_proof"].get<std::string>().size(), 86u);
    EXPECT_FALSE(again.contains("verifier"));
    EXPECT_FALSE(again.contains("url_data"));  // made once, already filed
    EXPECT_EQ(again["peer_id"], first.ownPeer.peerId);
}

TEST_F(RelayExchange, ClientJoinsByPasswordAndSeesTheLivePeers) {
    Request server = RegisterServer("office");
    Request client = ClientByPassword("office", "server password");
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(client.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(client.cachedPinHash, server.cachedPinHash);
    ASSERT_EQ(out.peers.size(), 1u);
    EXPECT_EQ(out.peers[0].peerName, "server-1");
    EXPECT_TRUE(out.peers[0].live);
    EXPECT_TRUE(out.peers[0].peerData.server);
    EXPECT_TRUE(out.peers[0].verifyData(client.cachedPinHash));

    // A stopped server is listed but no longer live.
    server.peerData.stopped = true;
    ASSERT_FALSE(Exchange(server, false, false).result.Failed());
    Outcome later = Exchange(client, true, true);
    ASSERT_FALSE(later.result.Failed()) << later.result.message;
    ASSERT_EQ(later.peers.size(), 1u);
    EXPECT_FALSE(later.peers[0].live);
    EXPECT_TRUE(later.peers[0].peerData.stopped);
}

// The seeded network's pin hash, verifier and URL data were made by the backend itself from the
// password, so these logins check the node's Argon2d, SRP and URL-data cipher against another
// implementation.
TEST_F(RelayExchange, LogsInToANetworkMadeByAnotherImplementation) {
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(client.networkName, kSeededNetwork);

    Request wrong = ClientByPassword(kSeededNetwork, "wrong password");
    Outcome refused = Exchange(wrong, true, true);
    EXPECT_TRUE(refused.result.Failed());
    EXPECT_EQ(refused.result.message, "Main request failed: Wrong password");
    EXPECT_EQ(refused.errType, "srp_failed");
    EXPECT_FALSE(refused.dataRequestDone);
    EXPECT_TRUE(wrong.saltSrp.empty());  // cached only once a data request succeeds
    EXPECT_EQ(client.saltSrp, Network(kSeededNetwork)["salt_srp"].get<std::string>());
}

// A backend that is away refuses the connection and the exchange fails; back on its address,
// it still knows what was registered before.
TEST_F(RelayExchange, BackendAwayFailsTheExchangeAndKnowsItsNetworksWhenBack) {
    RegisterServer("outage net");
    mBackend.Halt();
    Request client = ClientByPassword("outage net", "server password");
    Outcome away = Exchange(client, true, true);
    EXPECT_TRUE(away.result.Failed());
    EXPECT_FALSE(away.dataRequestDone);

    std::string error;
    ASSERT_TRUE(mBackend.Resume(error)) << error;
    Outcome back = Exchange(client, true, true);
    ASSERT_FALSE(back.result.Failed()) << back.result.message;
    ASSERT_EQ(back.peers.size(), 1u);
    EXPECT_EQ(back.peers[0].peerName, "server-1");
}

TEST_F(RelayExchange, ClientLogsInByServerLinkAndLearnsTheNetwork) {
    std::string linkId = SeededLinkId();
    Request client = ClientByLink(linkId, kSeededLinkKey);
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(client.networkName, kSeededNetwork);
    EXPECT_EQ(client.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(client.cachedPinHash.size(), 64u);

    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"],
              "https://" + mBackend.Host() + "/peer/1/authu/" + linkId + "/link%2Fclient");
    EXPECT_EQ(requests[1]["target"],
              "https://" + mBackend.Host() + "/peer/1/getu/" + linkId + "/link%2Fclient");
    json auth = Body(requests[0]);
    EXPECT_EQ(auth["url_data_id"], linkId);
    EXPECT_EQ(auth["network_name"], "");
    json data = Body(requests[1]);
    EXPECT_FALSE(data.contains("url_data"));  // consumed, never echoed
    EXPECT_EQ(data["url_data_id"], linkId);
    EXPECT_EQ(data["client_proof"].get<std::string>().size(), 86u);

    // From now on the client logs in by network name and pin hash.
    Outcome again = Exchange(client, true, true);
    ASSERT_FALSE(again.result.Failed()) << again.result.message;
    EXPECT_EQ(Requests()[0]["target"],
              "https://" + mBackend.Host() + "/peer/1/auth/seeded+net/link%2Fclient");
}

TEST_F(RelayExchange, LinkMadeByThisNodesServerLetsAClientIn) {
    Request server = RegisterServer("linked");
    Request client = ClientByLink(server.urlDataId, "LinkKey-0001");
    Outcome out = Exchange(client, false, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(client.networkName, "linked");
    EXPECT_EQ(client.cachedPinHash, server.cachedPinHash);

    // A wrong data key yields a wrong pin hash without any error until the backend refuses it.
    Request wrongKey = ClientByLink(server.urlDataId, "LinkKey-9999");
    Outcome refused = Exchange(wrongKey, false, true);
    EXPECT_EQ(refused.result.message, "Main request failed: Wrong password");
}

TEST_F(RelayExchange, ClientOfAMissingNetworkStopsAfterTheAuthRequest) {
    Request client = ClientByPassword("nowhere", "pw");
    Outcome out = Exchange(client, true, true);
    EXPECT_TRUE(out.result.Failed());
    EXPECT_EQ(out.result.message, "Server not found");
    EXPECT_EQ(out.errType, "no_net");
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(Network("nowhere").is_null());

    // A server's set exchange goes on with "old" 0 and creates the network.
    Request server = ServerByPassword("nowhere", "pw", "");
    Outcome created = Exchange(server, false, false);
    EXPECT_FALSE(created.result.Failed()) << created.result.message;
    EXPECT_FALSE(Network("nowhere").is_null());
}

TEST_F(RelayExchange, RefusedRequestsReportTheBackendsReasonOrTheStatus) {
    struct Case {
        const char* note;
        json canned;
        std::string message;
        std::string errType;
    } cases[] = {
        {"auth refused with a reason and a code",
         {{"request", "auth"},
          {"status", 403},
          {"body", R"({"err":"Blocked","err_type":"blocked"})"}},
         "Auth request failed: Blocked",
         "blocked"},
        {"auth refused with an HTML page",
         {{"request", "auth"}, {"status", 500}, {"body", "<html>oops</html>"}},
         "Auth requests return code 500",
         "caller's"},
        {"auth refused with a reason only",
         {{"request", "auth"}, {"status", 429}, {"body", R"({"err":"Slow down","err_type":7})"}},
         "Auth request failed: Slow down",
         "caller's"},
        {"auth reason that is not a string",
         {{"request", "auth"}, {"status", 400}, {"body", R"({"err":1})"}},
         "Auth requests return code 400",
         "caller's"},
        {"auth answered with an empty body",
         {{"request", "auth"}, {"status", 200}, {"body", ""}},
         "Auth responce is empty",
         "caller's"},
        {"data refused with a reason",
         {{"request", "data"},
          {"status", 409},
          {"body", R"({"err":"Name taken","err_type":"dup"})"}},
         "Main request failed: Name taken",
         "dup"},
        {"data refused without a body",
         {{"request", "data"}, {"status", 502}, {"body", ""}},
         "Main request return code 502",
         "caller's"},
        {"data answer that is not JSON",
         {{"request", "data"}, {"status", 200}, {"body", "relay is 1.2.3.4"}},
         "Data responce cannot be parsed",
         "caller's"},
        {"data answered with an empty body",
         {{"request", "data"}, {"status", 200}, {"body", ""}},
         "Data responce cannot be parsed",
         "caller's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Can(c.canned);
        Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
        Outcome out = Exchange(client, true, true);
        EXPECT_TRUE(out.result.Failed());
        EXPECT_EQ(out.result.message, c.message);
        EXPECT_EQ(out.errType, c.errType);
        EXPECT_FALSE(out.dataRequestDone);
    }
}

TEST_F(RelayExchange, AuthAnswersThatCannotBeUsed) {
    struct Case {
        const char* note;
        json canned;
        std::string cachedSaltSrp;
        std::string message;
    } cases[] = {
        {"no salt_pin",
         {{"request", "auth"}, {"remove", {"salt_pin"}}},
         "",
         "Auth responce cannot be processed"},
        {"no old",
         {{"request", "auth"}, {"remove", {"old"}}},
         "",
         "Auth responce cannot be processed"},
        {"old of another type",
         {{"request", "auth"}, {"merge", {{"old", "yes"}}}},
         "",
         "Auth responce cannot be processed"},
        {"salt_srp of another type",
         {{"request", "auth"}, {"merge", {{"salt_srp", 5}}}},
         "",
         "Auth responce cannot be processed"},
        {"b_pub one character too long",
         {{"request", "auth"}, {"merge", {{"b_pub", std::string(687, 'A')}}}},
         "",
         "Incorrect auth responce: b_pub too big"},
        {"cached salt of another network", json::object(), "AAAAAAAAAAAAAAAAAAAAAA",
         "Cached auth data is belongs to another server"},
        {"a salt_pin the hash refuses",
         {{"request", "auth"}, {"merge", {{"salt_pin", "0JT3fC1BgQ"}}}},
         "",
         "Auth responce cannot be processed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Requests();
        if (!c.canned.empty()) Can(c.canned);
        Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
        client.saltSrp = c.cachedSaltSrp;
        Outcome out = Exchange(client, true, true);
        EXPECT_EQ(out.result.message, c.message);
        EXPECT_EQ(Requests().size(), 1u);  // no data request
    }
}

TEST_F(RelayExchange, AuthAnswerKeysGoBackInTheDataRequest) {
    // Exactly 686 characters is accepted (the backend then refuses the proof made with it).
    Can({{"request", "auth"}, {"merge", {{"b_pub", std::string(686, 'A')}, {"note", "echo me"}}}});
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    Outcome out = Exchange(client, true, true);
    EXPECT_EQ(out.result.message, "Main request failed: Wrong password");
    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    json data = Body(requests[1]);
    EXPECT_EQ(data["note"], "echo me");
    EXPECT_EQ(data["b_pub"], std::string(686, 'A'));
    EXPECT_EQ(data["old"], 1);
}

// Whether the second SRP step makes a proof from a given "b_pub" text is a property of the text
// alone (the secret a is random here): no proof goes out as an empty "client_proof".
TEST_F(RelayExchange, ServerValueTextsDecideWhetherAProofIsSent) {
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    ASSERT_FALSE(Exchange(client, true, true).result.Failed());  // pin hash and SRP salt now held
    for (const auto& c : relay_vectors::Load("srp.json")["b_pub_cases"]) {
        SCOPED_TRACE(c["note"].get<std::string>());
        Requests();
        Can({{"request", "auth"}, {"merge", {{"b_pub", c["b_pub"]}}}});
        Request again = client;
        Outcome out = Exchange(again, true, true);
        json requests = Requests();
        if (c["refused_by_exchange"].get<bool>()) {
            EXPECT_EQ(out.result.message, "Incorrect auth responce: b_pub too big");
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        std::string proof = Body(requests[1])["client_proof"].get<std::string>();
        EXPECT_EQ(proof.size(), c["client_proof"].is_null() ? 0u : 86u);
    }
}

TEST_F(RelayExchange, EmptySrpSaltMakesNoSrpStep) {
    Can({{"request", "auth"}, {"merge", {{"salt_srp", ""}}}});
    Request server = ServerByPassword(kSeededNetwork, kSeededPassword, "LinkKey-0001");
    Exchange(server, false, false);  // the backend wants a proof; what matters is what was sent
    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    json data = Body(requests[1]);
    for (const char* key : {"client_proof", "verifier", "url_data", "url_data_id"})
        EXPECT_FALSE(data.contains(key)) << key;
    EXPECT_EQ(data["peer_data"]["secured"], server.peerData.secured);
    EXPECT_EQ(server.kind, CRelayConnector::kLoginPinHash);
}

TEST_F(RelayExchange, DataAnswersAreReadFieldByField) {
    struct Case {
        const char* note;
        json canned;
        bool ok;
        uint16_t port;
        uint64_t token;
    } cases[] = {
        {"port beyond 16 bits",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"}, {"relay_port", 70000}, {"relay_token", "1f"}}}}}},
         true,
         4464,
         31},
        {"port as a float, the largest token",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"},
              {"relay_port", 80.9},
              {"relay_token", "FFFFFFFFFFFFFFFF"}}}}}},
         true,
         80,
         0xFFFFFFFFFFFFFFFFu},
        {"token without hex digits",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"}, {"relay_port", 1}, {"relay_token", "xyz"}}}}}},
         false,
         0,
         0},
        {"token beyond 64 bits",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"},
              {"relay_port", 1},
              {"relay_token", "1FFFFFFFFFFFFFFFF"}}}}}},
         false,
         0,
         0},
        {"port as text",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"}, {"relay_port", "1"}, {"relay_token", "1"}}}}}},
         false,
         0,
         0},
        {"no relay data", {{"request", "data"}, {"remove", {"relay_data"}}}, false, 0, 0},
        {"live peer id of another type",
         {{"request", "data"},
          {"merge",
           {{"relay_data",
             {{"relay_ip", "10.0.0.1"},
              {"relay_port", 1},
              {"relay_token", "1"},
              {"live_peers", {"2"}}}}}}},
         false,
         0,
         0},
        {"url_data_id of another type",
         {{"request", "data"}, {"merge", {{"url_data_id", 12}}}},
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Can(c.canned);
        Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
        Outcome out = Exchange(client, true, true);
        if (!c.ok) {
            EXPECT_EQ(out.result.message, "Data request cannot be made");
            continue;
        }
        ASSERT_FALSE(out.result.Failed()) << out.result.message;
        EXPECT_EQ(out.relayIp, "10.0.0.1");
        EXPECT_EQ(out.relayPort, c.port);
        EXPECT_EQ(out.relayToken, c.token);
    }
}

TEST_F(RelayExchange, LiveFlagsFollowTheLivePeerList) {
    json peers = json::array({
        {{"peer_name", "a"}, {"peer_id", 2}, {"peer_data", {{"server", true}}}},
        {{"peer_name", "b"}, {"peer_id", 3}},
        {{"peer_name", "c"}, {"peer_id", 4}},
    });
    json relay = {{"relay_ip", "10.0.0.1"},
                  {"relay_port", 1},
                  {"relay_token", "1"},
                  {"live_peers", {2, 4.5, true}}};
    Can({{"request", "data"}, {"merge", {{"peers", peers}, {"relay_data", relay}}}});
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    ASSERT_EQ(out.peers.size(), 3u);
    EXPECT_EQ(out.peers[0].peerName, "a");
    EXPECT_TRUE(out.peers[0].live);
    EXPECT_FALSE(out.peers[1].live);
    EXPECT_TRUE(out.peers[2].live);  // 4.5 truncates to 4
    EXPECT_TRUE(out.peers[0].peerData.server);
}

TEST_F(RelayExchange, ControlAndNonAsciiBytesReachTheParserAsBlanks) {
    // A raw line feed inside a JSON string would not parse; as a blank it does.
    Can({{"request", "data"},
         {"status", 200},
         {"body",
          "{\"relay_data\":{\"relay_ip\":\"10.0.0.\n1\",\"relay_port\":9,\"relay_token\":\"a\"},"
          "\"peers\":[{\"peer_name\":\"\xc3\xbc\",\"peer_id\":2}]}"}});
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(out.relayIp, "10.0.0. 1");
    ASSERT_EQ(out.peers.size(), 1u);
    EXPECT_EQ(out.peers[0].peerName, "  ");
}

TEST_F(RelayExchange, CredentialComesFromTheEnvironment) {
    unsetenv("BRENX_BACKEND_AUTH");
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    Outcome missing = Exchange(client, true, true);
    EXPECT_TRUE(missing.result.Failed());
    EXPECT_NE(missing.result.message.find("BRENX_BACKEND_AUTH"), std::string::npos);
    EXPECT_TRUE(Requests().empty());

    setenv("BRENX_BACKEND_AUTH", "brenx-fixture:wrong", 1);
    Outcome wrong = Exchange(client, true, true);
    EXPECT_EQ(wrong.result.message, "Auth request failed: Unauthorized");
    EXPECT_EQ(wrong.errType, "unauthorized");
    EXPECT_EQ(wrong.result.message.find("wrong"), std::string::npos);
}

TEST_F(RelayExchange, TextThatIsNotUtf8NeverLeavesTheNode) {
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    client.peerData.publicKey = "\xff\xfe";
    Outcome out = Exchange(client, true, true);
    EXPECT_EQ(out.result.message, "Data request cannot be made");
    EXPECT_TRUE(Requests().empty());
}

// Copying and dumping JSON recurse once per nesting level: an answer nested deeply enough to
// overflow the stack is refused, one nested moderately still goes through.
TEST_F(RelayExchange, DeeplyNestedAnswersAreRefused) {
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    json net = Network(kSeededNetwork);
    std::string authHead = R"({"old":1,"salt_pin":")" + net["salt_pin"].get<std::string>() +
                           R"(","salt_srp":"","deep":)";
    struct Case {
        const char* note;
        const char* request;
        std::string body;
        std::string message;
        size_t requestsSent;
    } cases[] = {
        {"auth answer", "auth", authHead + nested(200000) + "}",
         "Auth responce cannot be processed", 1},
        {"data answer", "data",
         R"({"relay_data":{"relay_ip":"10.0.0.1","relay_port":1,"relay_token":"1"},"peers":)" +
             nested(200000) + "}",
         "Data responce cannot be parsed", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        Requests();
        Can({{"request", c.request}, {"status", 200}, {"body", c.body}});
        Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
        Outcome out = Exchange(client, true, true);
        EXPECT_EQ(out.result.message, c.message);
        EXPECT_EQ(Requests().size(), c.requestsSent);
    }

    Requests();
    Can({{"request", "auth"}, {"status", 200}, {"body", authHead + nested(100) + "}"}});
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    // No SRP step, so the backend refuses the login; what was sent is what counts.
    Exchange(client, true, true);
    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Body(requests[1])["deep"].dump(), nested(100));
}

// Names outside ASCII: URL-encoded in the path, and in the bodies as raw UTF-8, not escaped.
TEST_F(RelayExchange, NonAsciiNamesTravelAsUtf8) {
    const std::string name = "Zo\xc3\xab \xe6\x97\xa5";  // "Zoë 日"
    Request client = ClientByPassword(kSeededNetwork, kSeededPassword);
    client.setData(name, false, kPublicKey);
    Outcome out = Exchange(client, true, true);
    ASSERT_FALSE(out.result.Failed()) << out.result.message;
    EXPECT_EQ(out.ownPeer.peerName, name);
    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"],
              "https://" + mBackend.Host() + "/peer/1/auth/seeded+net/Zo%C3%AB+%E6%97%A5");
    for (const json& r : requests) {
        std::string body = r["body"].get<std::string>();
        EXPECT_EQ(r["body"], r["canonical"]);
        EXPECT_NE(body.find("\"peer_name\":\"" + name + "\""), std::string::npos) << body;
    }
}
