// The login and peer records: construction from credentials, setData and the JSON form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CRelayConnector.h"

using nlohmann::json;
using Auth = CRelayConnector::CAuthData;
using Request = CRelayConnector::CPeerInfoRequest;
using Peer = CRelayConnector::CPeerInfoResponce;

namespace {

std::string Compact(const json& j) { return j.dump(); }

const std::vector<uint8_t> kPinHash(64, 0x5a);

}  // namespace

TEST(RelayConnectorAuthData, PinHashCredentialsKeepTheDataKeyOnlyOnAServer) {
    Auth server = Auth::CreateWithNetAndPinHash("net", kPinHash, true, "key", "salt");
    EXPECT_EQ(server.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(server.networkName, "net");
    EXPECT_EQ(server.pinHash, kPinHash);
    EXPECT_EQ(server.dataKey, "key");
    EXPECT_EQ(server.saltSrp, "salt");
    EXPECT_TRUE(server.isServer);
    Auth client = Auth::CreateWithNetAndPinHash("net", kPinHash, false, "key", "salt");
    EXPECT_EQ(client.dataKey, "");
    EXPECT_FALSE(client.isServer);
}

TEST(RelayConnectorRequest, IsMadeFromCredentialsWithAnEmptyPeerRecord) {
    Auth auth;
    auth.kind = CRelayConnector::kLoginServerLink;
    auth.networkName = "net";
    auth.saltSrp = "srp";
    auth.password = "pw";
    auth.pinHash = kPinHash;
    auth.dataId = "12";
    auth.dataKey = "key";
    auth.isServer = true;
    Request request(auth);
    EXPECT_EQ(request.kind, auth.kind);
    EXPECT_EQ(request.networkName, "net");
    EXPECT_EQ(request.saltSrp, "srp");
    EXPECT_EQ(request.password, "pw");
    EXPECT_EQ(request.cachedPinHash, kPinHash);
    EXPECT_EQ(request.urlDataId, "12");
    EXPECT_EQ(request.dataKey, "key");
    EXPECT_TRUE(request.mayCreateUrlData);
    EXPECT_TRUE(request.urlData.empty());
    EXPECT_TRUE(request.peerName.empty());
    EXPECT_EQ(request.peerId, 0u);
    EXPECT_TRUE(request.peerData.pinHash.empty());
    EXPECT_TRUE(request.peerData.secured.empty());
    EXPECT_FALSE(request.live);
}

TEST(RelayConnectorRequest, SetDataSecuresNewKeysOnlyWithAPinHashLogin) {
    Request request;
    request.password = "pw";
    request.cachedPinHash = kPinHash;
    request.peerData.stopped = true;
    request.setData("node", true, "KEY1");
    EXPECT_EQ(request.peerName, "node");
    EXPECT_TRUE(request.peerData.server);
    EXPECT_FALSE(request.peerData.stopped);
    EXPECT_EQ(request.peerData.publicKey, "KEY1");
    EXPECT_EQ(request.peerData.password, "pw");
    EXPECT_TRUE(request.peerData.secured.empty());

    request.kind = CRelayConnector::kLoginPinHash;
    request.setData("node", false, "KEY2");
    EXPECT_EQ(request.peerData.pinHash, kPinHash);
    EXPECT_EQ(request.peerData.secured, request.peerData.createKeyHash(kPinHash));
    EXPECT_TRUE(request.verifyData(request.cachedPinHash));
    request.setData("node", false, "KEY3");  // new keys: "secured" follows them
    EXPECT_TRUE(request.verifyData(request.cachedPinHash));
}

TEST(RelayConnectorResponce, SetDataTakesThePinHashFromKindOneCredentials) {
    Auth auth = Auth::CreateWithNetAndPinHash("net", kPinHash, false, "", "");
    Peer peer;
    peer.setData("node", false, "KEY", auth);
    EXPECT_EQ(peer.peerData.pinHash, kPinHash);
    EXPECT_TRUE(peer.verifyData(auth.pinHash));
    Auth byPassword;
    byPassword.password = "pw";
    Peer other;
    other.setData("node", true, "KEY", byPassword);
    EXPECT_EQ(other.peerData.password, "pw");
    EXPECT_TRUE(other.peerData.pinHash.empty());
}

TEST(RelayConnectorJson, EncodesThePeerRecordWithSortedKeys) {
    Request request;
    request.peerName = "p";
    request.networkName = "n";
    request.peerData.bOs = 7;  // never reported: always 0
    request.peerData.password = "not on the wire";
    json j;
    request.encodeToJson(j);
    EXPECT_EQ(
        Compact(j),
        R"({"network_name":"n","peer_data":{"b_os":0,"public_key":"","secured":"","server":false,)"
        R"("stopped":false},"peer_name":"p"})");
    request.peerId = 5;
    request.peerData.server = true;
    request.peerData.publicKey = "K";
    request.peerData.secured = "S";
    json k;
    request.encodeToJson(k);
    EXPECT_EQ(
        Compact(k),
        R"({"network_name":"n","peer_data":{"b_os":0,"public_key":"K","secured":"S","server":true,)"
        R"("stopped":false},"peer_id":5,"peer_name":"p"})");
    EXPECT_TRUE(k["peer_id"].is_number_unsigned());
}

TEST(RelayConnectorJson, EncodingReplacesOwnKeysAndKeepsOthers) {
    json j = {{"peer_name", "old"}, {"extra", 1}, {"peer_data", {{"stale", true}}}};
    Peer peer;
    peer.peerName = "new";
    peer.encodeToJson(j);
    EXPECT_EQ(j["peer_name"], "new");
    EXPECT_EQ(j["extra"], 1);
    EXPECT_FALSE(j["peer_data"].contains("stale"));  // written from a fresh value
}

TEST(RelayConnectorJson, DecodesNumbersBooleansAndIgnoresOtherTypes) {
    struct Case {
        const char* text;
        uint32_t peerId;
        uint8_t bOs;
        bool server;
    } cases[] = {
        {R"({"peer_id":7,"peer_data":{"b_os":3,"server":true}})", 7, 3, true},
        {R"({"peer_id":true,"peer_data":{"b_os":true}})", 1, 1, false},
        {R"({"peer_id":"5","peer_data":{"b_os":"3","server":1}})", 99, 9, false},
        {R"({"peer_id":4294967301,"peer_data":{"b_os":300}})", 5, 44, false},
        {R"({"peer_id":-1,"peer_data":{"b_os":-1}})", 4294967295u, 255, false},
        {R"({"peer_id":7.9,"peer_data":{"b_os":2.9}})", 7, 2, false},
        {R"({"peer_id":-2.5,"peer_data":{"b_os":258.7}})", 4294967294u, 2, false},
        {R"({"peer_id":null,"peer_data":[1,2]})", 99, 9, false},
        {R"([{"peer_id":3}])", 99, 9, false},
    };
    for (const Case& c : cases) {
        Peer peer;
        peer.peerId = 99;
        peer.peerData.bOs = 9;
        json j = json::parse(c.text);
        peer.decodeFromJson(j);
        EXPECT_EQ(peer.peerId, c.peerId) << c.text;
        EXPECT_EQ(peer.peerData.bOs, c.bOs) << c.text;
        EXPECT_EQ(peer.peerData.server, c.server) << c.text;
    }
}

TEST(RelayConnectorJson, DecodesAFullPeerAndLeavesLiveAlone) {
    json j = json::parse(R"({"peer_name":"srv","peer_id":3,"peer_data":{"server":true,
        "public_key":"PK","secured":"SEC","stopped":true,"b_os":1}})");
    Peer peer;
    peer.live = true;
    peer.decodeFromJson(j);
    EXPECT_EQ(peer.peerName, "srv");
    EXPECT_EQ(peer.peerId, 3u);
    EXPECT_TRUE(peer.peerData.server);
    EXPECT_EQ(peer.peerData.publicKey, "PK");
    EXPECT_EQ(peer.peerData.secured, "SEC");
    EXPECT_TRUE(peer.peerData.stopped);
    EXPECT_EQ(peer.peerData.bOs, 1);
    EXPECT_TRUE(peer.live);
}

TEST(RelayConnectorJson, RequestDecodingTakesTheLoginKeysAndRaisesOnWrongTypes) {
    Request request;
    request.cachedPinHash = kPinHash;
    request.mayCreateUrlData = true;
    json j =
        json::parse(R"({"network_name":"net","url_data_id":"77","peer_name":"me","peer_id":4})");
    request.decodeFromJson(j);
    EXPECT_EQ(request.networkName, "net");
    EXPECT_EQ(request.kind, CRelayConnector::kLoginPinHash);
    EXPECT_EQ(request.urlDataId, "77");
    EXPECT_FALSE(request.mayCreateUrlData);
    EXPECT_EQ(request.peerName, "me");
    EXPECT_EQ(request.peerId, 4u);

    for (const char* text :
         {R"({"network_name":5})", R"({"url_data_id":true})", R"({"url_data":null})"}) {
        Request other;
        json bad = json::parse(text);
        EXPECT_THROW(other.decodeFromJson(bad), json::type_error) << text;
    }
    Request untouched;
    json notObject = json::array();
    untouched.decodeFromJson(notObject);
    EXPECT_TRUE(untouched.networkName.empty());
}

TEST(RelayConnectorJson, ReadValueIfExistsAssignsOnlyMatchingTypes) {
    json j = json::parse(R"({"b":true,"s":"text","n":1})");
    bool b = false;
    std::string s = "keep";
    ReadValueIfExistsJson(j, "b", b);
    ReadValueIfExistsJson(j, "s", s);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "text");
    bool fromNumber = false;
    std::string fromBool = "keep";
    std::string missing = "keep";
    ReadValueIfExistsJson(j, "n", fromNumber);
    ReadValueIfExistsJson(j, "b", fromBool);
    ReadValueIfExistsJson(j, "x", missing);
    EXPECT_FALSE(fromNumber);
    EXPECT_EQ(fromBool, "keep");
    EXPECT_EQ(missing, "keep");
    json scalar = 5;
    ReadValueIfExistsJson(scalar, "b", b);
    EXPECT_TRUE(b);
}
