// Backend exchanges of the engine against the test backend on 127.0.0.1: what a result changes,
// the status texts of the failures, answers of the wrong shape, the limit on running exchanges
// and the rule that a stale result is never applied.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "fixtures/backend/TestBackend.h"
#include "fixtures/vpn/MemoryVpn.h"

namespace {

using Status = CTrafficProcessor::StatusInfo;
constexpr const char* kNetwork = "lab";
constexpr const char* kPassword = "a long and private pass phrase";

CRelayConnector::CAuthData Login(bool isServer, const char* password = kPassword) {
    CRelayConnector::CAuthData auth;
    auth.networkName = kNetwork;
    auth.password = password;
    auth.isServer = isServer;
    return auth;
}

class BackendExchange : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("BRENX_BACKEND_AUTH", brenx_test::TestBackend::kCredential, 1);
        brenx_test::TestBackend::Options options;
        options.relay = "127.0.0.1:7000";
        std::string error;
        ASSERT_TRUE(mBackend.Start(options, error)) << error;
        setenv("SSL_CERT_FILE", mBackend.CaFile().c_str(), 1);
    }
    // An engine ready for exchanges, as startVPN leaves it (name, role, keys, backend host).
    void Prepare(EngineHarness& engine, const std::string& name, bool isServer) {
        Access::SetName(*engine, name, isServer);
        Access::RegenerateKeys(*engine);
        Access::SetBackendHost(*engine, mBackend.Host());
    }
    Access::DbRequestResult Exchange(EngineHarness& engine, bool get = false) {
        return Access::DbRequest(*engine, get, CTrafficProcessor::ReinitNever);
    }
    std::string StatusText(EngineHarness& engine) {
        return (*engine).getStatusInfoCopy()->statusText;
    }
    void Canned(const std::string& request, int status, const std::string& body) {
        std::string escaped;
        for (char c : body) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        mBackend.Control(R"({"op":"canned","answer":{"request":")" + request + R"(","status":)" +
                         std::to_string(status) + R"(,"body":")" + escaped + R"("}})");
    }

    brenx_test::TestBackend mBackend;
};

TEST_F(BackendExchange, SuccessSetsPeerIdAddressesRelayAndPeers) {
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone) << server.Log().All();
    EngineHarness client(Login(false));
    Prepare(client, "client-1", false);
    ASSERT_EQ(Exchange(client), Access::kDbRequestDone) << client.Log().All();

    auto status = (*client).getStatusInfoCopy();
    EXPECT_EQ(status->peerId, 2u);
    TaskProcessor::sockaddr_union relay = Access::RelayAddress(*client);
    EXPECT_EQ(relay.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(relay.sin.sin_port), 7000);
    EXPECT_EQ(relay.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The server is verified against the network's pin hash, live, and keeps its server flag.
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] { return Access::PeerCount(*client) == 1; }));
    auto peer = Access::Peer(*client, 1);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->server && peer->verified && peer->live);
}

TEST_F(BackendExchange, RelayAddressTextsBecomeSocketAddresses) {
    struct Case {
        const char* ip;
        int family;
        const char* address;
    } cases[] = {{"::ffff:10.1.2.3", AF_INET, "10.1.2.3"},
                 {"10.1.2.3", AF_INET, "10.1.2.3"},
                 {"2001:db8::7", AF_INET6, "2001:db8::7"}};
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        mBackend.Control(
            std::string(R"({"op":"canned","answer":{"request":"data","merge":{"relay_data":)") +
            R"({"relay_ip":")" + c.ip + R"(","relay_port":3478,"relay_token":"1f"}}}})");
        ASSERT_EQ(Exchange(server), Access::kDbRequestDone) << server.Log().All();
        TaskProcessor::sockaddr_union relay = Access::RelayAddress(*server);
        ASSERT_EQ(relay.sa.sa_family, c.family);
        char text[INET6_ADDRSTRLEN];
        if (c.family == AF_INET) {
            inet_ntop(AF_INET, &relay.sin.sin_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(relay.sin.sin_port), 3478);
        } else {
            inet_ntop(AF_INET6, &relay.sin6.sin6_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(relay.sin6.sin6_port), 3478);
        }
        EXPECT_STREQ(text, c.address);
    }
}

TEST_F(BackendExchange, FailureKindsBecomeStatusTexts) {
    struct Case {
        const char* errType;
        bool isServer;
        const char* text;
        bool alsoLogged;
    } cases[] = {
        {"srp_failed", false,
         "Authentication failed. Please make sure that the provided credentials are correct.",
         true},
        {"no_net", false,
         "Server not found. Please make sure that the provided credentials are correct.", true},
        {"no_url", false, "URL data not found.", true},
        {"name_reuse", false, "Client with this name already exists.", true},
        {"name_reuse", true, "Server with this name already exists.", true},
        {"something_new", false, "Backend request failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.errType) + (c.isServer ? " server" : " client"));
        EngineHarness engine(Login(c.isServer));
        Prepare(engine, c.isServer ? kNetwork : "client-1", c.isServer);
        Canned("auth", 403, std::string(R"({"err":"refused","err_type":")") + c.errType + "\"}");
        EXPECT_EQ(Exchange(engine), Access::kDbRequestFailed);
        auto status = (*engine).getStatusInfoCopy();
        EXPECT_EQ(status->connectionStatus, Status::Initializing);
        EXPECT_EQ(status->statusText, c.text);
        EXPECT_EQ(engine.Log().Count("Could not connect to backend"), 1u);
        EXPECT_EQ(engine.Log().Count(c.text), c.alsoLogged ? 1u : 0u);
        EXPECT_EQ(status->peerId, 0xFFFFFFFFu);
    }
}

TEST_F(BackendExchange, ClientOfAnUnknownNetworkIsToldTheServerIsNotFound) {
    EngineHarness client(Login(false));
    Prepare(client, "client-1", false);
    EXPECT_EQ(Exchange(client), Access::kDbRequestFailed);
    EXPECT_EQ(StatusText(client),
              "Server not found. Please make sure that the provided credentials are correct.");
}

TEST_F(BackendExchange, WrongPasswordIsRefusedAndNothingApplied) {
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone);
    EngineHarness client(Login(false, "not the password"));
    client.Log().Transfer()->SetScreenLevel(CLogEvent::kVerbose);
    Prepare(client, "client-1", false);
    EXPECT_EQ(Exchange(client), Access::kDbRequestFailed);
    EXPECT_EQ(client.Log().Count("Could not connect to backend: "), 1u);
    EXPECT_EQ(client.Log().Count("Wrong password"), 1u);
    auto status = (*client).getStatusInfoCopy();
    EXPECT_EQ(status->connectionStatus, Status::Initializing);
    EXPECT_EQ(status->peerId, 0xFFFFFFFFu);
    EXPECT_TRUE(status->peers.empty());
}

TEST_F(BackendExchange, AnswersOfTheWrongShapeFailWithoutChangingAnything) {
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone);
    const char* bodies[] = {"not json", "[]", R"({"relay_data":5})",
                            R"({"relay_data":{"relay_ip":7},"peer_data":{}})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        Canned("data", 200, body);
        EXPECT_EQ(Exchange(server), Access::kDbRequestFailed);
        EXPECT_EQ(StatusText(server), "Backend request failed");
        EXPECT_EQ((*server).getStatusInfoCopy()->peerId, 1u);
    }
    // The auth answer may be malformed as well.
    Canned("auth", 200, "{}");
    EXPECT_EQ(Exchange(server), Access::kDbRequestFailed);
    EXPECT_EQ(Exchange(server), Access::kDbRequestDone);
}

TEST_F(BackendExchange, AtMostTwentyExchangesRunAtOnce) {
    EngineHarness engine(Login(true));
    Prepare(engine, kNetwork, true);
    Access::HoldActiveDbRequests(*engine, 20);
    EXPECT_EQ(Exchange(engine), Access::kDbRequestFailed);
    EXPECT_EQ(engine.Log().Count("DB request failed: too many active connections"), 1u);
    EXPECT_EQ(Access::ActiveDbRequests(*engine), 20u);
    EXPECT_EQ(mBackend.Control(R"({"op":"requests"})").find("/peer/1/"), std::string::npos);
    Access::HoldActiveDbRequests(*engine, 19);
    EXPECT_EQ(Exchange(engine), Access::kDbRequestDone);
    EXPECT_EQ(Access::ActiveDbRequests(*engine), 19u);
    Access::HoldActiveDbRequests(*engine, 0);
}

TEST_F(BackendExchange, ResultOfAnExchangeOlderThanTheLastAppliedIsDropped) {
    EngineHarness engine(Login(true));
    Prepare(engine, kNetwork, true);
    engine.Log().Transfer()->SetScreenLevel(CLogEvent::kDebug);
    Access::MarkAppliedLater(*engine);
    Access::DbRequestResult result = Exchange(engine);
    EXPECT_EQ(result, Access::kDbRequestDone);
    EXPECT_EQ(engine.Log().Count("Backend request failed: the newer request applyed"), 1u);
    EXPECT_EQ((*engine).getStatusInfoCopy()->peerId, 0xFFFFFFFFu);
    EXPECT_EQ(Access::RelayAddress(*engine).sa.sa_family, 0);
}

TEST_F(BackendExchange, BackendDownAtStartIsRetriedWithItsStatusText) {
    EngineHarness engine(Login(false));
    auto vpn = std::make_shared<brenx_test::MemoryVpn>();
    ASSERT_TRUE((*engine).startVPN("127.0.0.1:9", "client-1", false, false, vpn, ".", false));
    ASSERT_TRUE(engine.Log().WaitFor("Could not connect to backend", 2));
    EXPECT_EQ(StatusText(engine), "Backend request failed");
    EXPECT_FALSE((*engine).IsInitialRequestDone());
    EXPECT_EQ(vpn->StartCount(), 0);
    EXPECT_TRUE(engine.Stop());
    EXPECT_TRUE(engine.Log().WaitFor("Stop VPN: backend notification skipped"));
}

// A backend that takes the request and never answers costs the first exchange the connection's
// deadline (30 s in the program), then the usual failure line and the retry that reaches it.
TEST_F(BackendExchange, StalledBackendAtStartIsRetriedAfterTheDeadline) {
    mBackend.Control(R"({"op":"stall","mode":"silent","count":1})");
    EngineHarness engine(Login(true));
    auto vpn = std::make_shared<brenx_test::MemoryVpn>();
    // A registration run: it ends once an exchange has succeeded, with no relay to reach.
    ASSERT_TRUE((*engine).startVPN(mBackend.Host(), kNetwork, true, true, vpn, ".", true));
    ASSERT_TRUE(LoopTestSupport::WaitFor(
        [&] { return engine.Log().Count("Could not connect to backend") >= 1; },
        std::chrono::seconds(90)));
    EXPECT_TRUE(LoopTestSupport::WaitFor([&] { return (*engine).IsInitialRequestDone(); }));
    EXPECT_EQ(engine.Log().Count("Could not connect to backend"), 1u);
    EXPECT_TRUE(engine.Stop());
}

// The failure line names its cause only in its verbose detail: at the default level it is the
// bare line, at the verbose level the result's message follows it. A failure whose kind has no
// status text of its own (an unreachable backend, a refused credential) adds no error line.
TEST_F(BackendExchange, FailureLineNamesItsCauseOnlyAtTheVerboseLevel) {
    const std::string unauthorized = R"({"err":"Unauthorized","err_type":"unauthorized"})";
    struct Level {
        const char* what;
        CLogEvent::logLevelType level;
        bool withCause;
    } levels[] = {{"default level", CLogEvent::kNormal, false},
                  {"verbose level", CLogEvent::kVerbose, true}};
    for (const Level& level : levels) {
        SCOPED_TRACE(level.what);
        EngineHarness engine(Login(true));
        engine.Log().Transfer()->SetScreenLevel(level.level);
        Prepare(engine, kNetwork, true);
        mBackend.Halt();
        EXPECT_EQ(Exchange(engine), Access::kDbRequestFailed);
        std::string error;
        ASSERT_TRUE(mBackend.Resume(error)) << error;
        Canned("auth", 401, unauthorized);
        EXPECT_EQ(Exchange(engine), Access::kDbRequestFailed);

        auto lines = engine.Log().Lines("");
        ASSERT_EQ(lines.size(), 2u) << engine.Log().All();
        if (level.withCause) {
            const std::string refused = "Could not connect to backend: ";
            EXPECT_EQ(lines[0].compare(0, refused.size(), refused), 0) << lines[0];
            EXPECT_GT(lines[0].size(), refused.size()) << lines[0];
            EXPECT_EQ(lines[1], "Could not connect to backend: Auth request failed: Unauthorized");
        } else {
            EXPECT_EQ(lines[0], "Could not connect to backend");
            EXPECT_EQ(lines[1], "Could not connect to backend");
        }
        EXPECT_EQ(StatusText(engine), "Backend request failed");
    }
}

// A client routes all of its host's traffic to its server: when the backend does not list that
// server as online, the client says that it waits for it, once, and once more when it comes.
TEST_F(BackendExchange, ClientTellsOnceThatItWaitsForItsServerAndWhenItComes) {
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone);
    EngineHarness client(Login(false));
    client.Log().Transfer()->SetScreenLevel(CLogEvent::kNormal);
    Prepare(client, "client-1", false);
    auto noPeers = [&] {
        mBackend.Control(R"({"op":"canned","answer":{"request":"data","merge":{"peers":[]}}})");
    };
    const std::string waiting = "Waiting for the server lab to come online";
    const std::string online = "The server lab is online";
    struct Step {
        bool serverListed;
        size_t waitingLines, onlineLines;
    } steps[] = {{false, 1, 0}, {false, 1, 0}, {true, 1, 1}, {true, 1, 1}, {false, 2, 1}};
    for (const Step& step : steps) {
        if (!step.serverListed) noPeers();
        ASSERT_EQ(Exchange(client), Access::kDbRequestDone) << client.Log().All();
        EXPECT_EQ(client.Log().Count(waiting), step.waitingLines) << client.Log().All();
        EXPECT_EQ(client.Log().Count(online), step.onlineLines) << client.Log().All();
    }
    // A server waits for nobody.
    noPeers();
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone);
    EXPECT_EQ(server.Log().Count("Waiting for the server"), 0u);
}

// The backend holding another key under our name (another node published it) is told once, and
// our own key is published again without waiting for a restart.
TEST_F(BackendExchange, AnotherKeyUnderOurNameIsToldOnceAndOursPublishedAgain) {
    EngineHarness server(Login(true));
    Prepare(server, kNetwork, true);
    ASSERT_EQ(Exchange(server), Access::kDbRequestDone);
    EngineHarness client(Login(false));
    client.Log().Transfer()->SetScreenLevel(CLogEvent::kNormal);
    Prepare(client, "client-1", false);
    ASSERT_EQ(Exchange(client), Access::kDbRequestDone);
    mBackend.Control(R"({"op":"requests"})");  // forget those of the first exchange
    const std::string ours = Access::PublicKey(*client);
    const std::string theirs = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    const std::string taken = "Another node uses the name client-1";
    EXPECT_EQ(client.Log().Count(taken), 0u);
    auto backendKey = [&] {
        nlohmann::json state = nlohmann::json::parse(mBackend.Control(R"({"op":"state"})"));
        return state["networks"][kNetwork]["peers"]["client-1"]["peer_data"].value("public_key",
                                                                                   "");
    };
    for (int i = 0; i < 2; ++i) {
        // The answer as the backend gives it once another node has published under our name.
        mBackend.Control(std::string(R"({"op":"canned","answer":{"request":"data","merge":)") +
                         R"({"peer_data":{"peer_name":"client-1","peer_id":2,"peer_data":)" +
                         R"({"b_os":0,"public_key":")" + theirs +
                         R"(","secured":"","server":false,"stopped":false}}}}})");
        ASSERT_EQ(Exchange(client, true), Access::kDbRequestDone) << client.Log().All();
    }
    EXPECT_EQ(client.Log().Count(taken), 1u) << client.Log().All();
    EXPECT_EQ(client.Log().Count("(the backend holds another key for it)"), 1u);
    // The claim is a "set" exchange of its own that publishes our key under the name.
    ASSERT_TRUE(LoopTestSupport::WaitFor([&] {
        auto requests = mBackend.Control(R"({"op":"requests"})");
        return requests.find("/peer/1/set/lab/client-1") != std::string::npos;
    })) << client.Log().All();
    EXPECT_TRUE(LoopTestSupport::WaitFor([&] { return backendKey() == ours; }));
}

}  // namespace
