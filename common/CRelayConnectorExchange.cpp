// One backend exchange: runs both requests, releases the request handle and reads the relay
// data and the peer list out of the data response.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CRelayConnector.h"
#include "CRelayConnectorJson.h"
#include "brenx_backend.h"

using nlohmann::json;

namespace {

CProcessingResultCode Fail(std::string text) {
    return CProcessingResultCode::CreateFail(std::move(text));
}

uint64_t ClockSeed() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return static_cast<uint64_t>(seconds) + static_cast<uint64_t>(micros);
}

// The backend's Basic credential is a setting, never built in; without it every request would be
// refused, so the exchange stops early with a reason the operator can act on.
bool ReadBackendCredential(std::string& credential) {
    const char* value = std::getenv("BRENX_BACKEND_AUTH");
    if (value == nullptr || std::strchr(value, ':') == nullptr) return false;
    credential = value;
    return true;
}

uint64_t RequiredLowBits(const json& value, unsigned bits) {
    uint64_t out = 0;
    if (!RelayConnectorJson::LowBits(value, bits, out)) throw std::invalid_argument("not a number");
    return out;
}

// An optional array: missing or null gives nothing, another type is a fault.
const json& OptionalArray(const json& object, const char* key) {
    static const json kEmpty = json::array();
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return kEmpty;
    if (!it->is_array()) throw std::invalid_argument("not an array");
    return *it;
}

std::set<uint64_t> LivePeerIds(const json& relay) {
    std::set<uint64_t> live;
    for (const json& id : OptionalArray(relay, "live_peers")) live.insert(RequiredLowBits(id, 64));
    return live;
}

}  // namespace

CRelayConnector::CRelayConnector(const std::string& host, std::function<bool(int)> protectSocket)
    : mHost(host), mProtectSocket(std::move(protectSocket)) {
    uint64_t drawn = mRandomDevice();
    mSeed = drawn ^ ClockSeed();
    mRandomGenerator.seed(static_cast<uint32_t>(mSeed));
}

CProcessingResultCode CRelayConnector::postPeerParams(void* context,
                                                      sockaddr_storage& backendAddress,
                                                      CPeerInfoRequest& request, bool get,
                                                      std::string instanceKey, std::string& errType,
                                                      bool client, int vpnSessionId) {
    if (!ReadBackendCredential(mCredential))
        return Fail("Backend credential is not set: BRENX_BACKEND_AUTH must hold user:password");
    std::string ownInstanceKey = instanceKey;
    return sendApiRequest(context, backendAddress, request, get, ownInstanceKey, errType, client,
                          vpnSessionId);
}

CProcessingResultCode CRelayConnector::sendApiRequest(void* context,
                                                      sockaddr_storage& backendAddress,
                                                      CPeerInfoRequest& request, bool get,
                                                      std::string instanceKey, std::string& errType,
                                                      bool client, int vpnSessionId) {
    void* handle = nullptr;
    json dataResponse;
    CProcessingResultCode result;
    try {
        result = dbRequestWithAuth(&handle, context, backendAddress, request, get, dataResponse,
                                   instanceKey, errType, client, vpnSessionId);
    } catch (const std::exception&) {
        result = Fail("Data request cannot be made");
    }
    // The handle holds the connection and its runtime: released after every exchange.
    if (handle != nullptr) Brenx_DBRequest_Free(static_cast<DBRequest*>(handle));
    if (result.Failed()) return result;
    return readDataResponse(dataResponse, request);
}

CProcessingResultCode CRelayConnector::readDataResponse(json& dataResponse,
                                                        CPeerInfoRequest& request) {
    try {
        json relay = dataResponse["relay_data"];
        mRelayIp = relay["relay_ip"].get<std::string>();
        mRelayPort = static_cast<uint16_t>(RequiredLowBits(relay["relay_port"], 16));
        mRelayToken = std::stoull(relay["relay_token"].get<std::string>(), nullptr, 16);
        if (request.kind == kLoginServerLink) {
            // The link's pin hash and the network's name make every later login a kind-1 login.
            request.networkName = dataResponse["network_name"].get<std::string>();
            request.applyKindRule();
        }
        if (dataResponse.contains("url_data_id")) {
            std::string id = dataResponse["url_data_id"].get<std::string>();
            request.mayCreateUrlData = false;
            request.urlDataId = std::move(id);
        }
        std::set<uint64_t> live = LivePeerIds(relay);
        for (json peerJson : OptionalArray(dataResponse, "peers")) {
            CPeerInfoResponce peer;
            peer.decodeFromJson(peerJson);
            peer.live = live.count(peer.peerId) != 0;
            mPeers.push_back(std::move(peer));
        }
        if (dataResponse.contains("peer_data")) mOwnPeer.decodeFromJson(dataResponse["peer_data"]);
    } catch (const std::exception&) {
        return Fail("Data request cannot be made");
    }
    return {};
}
