// The login and peer records: construction, setData and their JSON form on the peer API.

#include <cmath>

#include "CRelayConnector.h"
#include "CRelayConnectorJson.h"

using nlohmann::json;

namespace RelayConnectorJson {

bool LowBits(const json& value, unsigned bits, uint64_t& out) {
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    switch (value.type()) {
        case json::value_t::boolean:
            out = value.get<bool>() ? 1 : 0;
            return true;
        case json::value_t::number_integer:
            out = static_cast<uint64_t>(value.get<int64_t>()) & mask;
            return true;
        case json::value_t::number_unsigned:
            out = value.get<uint64_t>() & mask;
            return true;
        case json::value_t::number_float: {
            double d = std::trunc(value.get<double>());
            if (!std::isfinite(d)) return false;
            // fmod is exact, so this is the truncated value modulo 2^64 even beyond int64's range.
            uint64_t magnitude =
                static_cast<uint64_t>(std::fmod(std::fabs(d), 18446744073709551616.0));
            out = (d < 0 ? uint64_t{0} - magnitude : magnitude) & mask;
            return true;
        }
        default:
            return false;
    }
}

namespace {
struct TooDeep {};
}  // namespace

json ParseAnswer(const std::vector<char>& body) {
    auto limit = [](int depth, json::parse_event_t event, json&) {
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxAnswerDepth) throw TooDeep{};
        return true;
    };
    try {
        return json::parse(body.begin(), body.end(), limit, false);
    } catch (const TooDeep&) {
        return json(json::value_t::discarded);
    }
}

std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace RelayConnectorJson

template <typename T>
void ReadValueIfExistsJson(json& j, const char* key, T& out) {
    try {
        if (!j.is_object()) return;
        auto it = j.find(key);
        if (it == j.end()) return;
        if constexpr (std::is_same_v<T, bool>) {
            if (it->is_boolean()) out = it->template get<bool>();
        } else {
            if (it->is_string()) out = it->template get<std::string>();
        }
    } catch (const json::exception&) {
        // A value of another type leaves out as it was.
    }
}

template void ReadValueIfExistsJson<bool>(json&, const char*, bool&);
template void ReadValueIfExistsJson<std::string>(json&, const char*, std::string&);

CRelayConnector::CAuthData CRelayConnector::CAuthData::CreateWithNetAndPinHash(
    std::string networkName, std::vector<unsigned char> pinHash, bool isServer, std::string dataKey,
    std::string saltSrp) {
    CAuthData auth;
    auth.kind = kLoginPinHash;
    auth.networkName = std::move(networkName);
    auth.pinHash = std::move(pinHash);
    auth.isServer = isServer;
    if (isServer) auth.dataKey = std::move(dataKey);
    auth.saltSrp = std::move(saltSrp);
    return auth;
}

CRelayConnector::CPeerInfoRequest::CPeerInfoRequest(const CAuthData& auth)
    : kind(auth.kind),
      networkName(auth.networkName),
      saltSrp(auth.saltSrp),
      password(auth.password),
      cachedPinHash(auth.pinHash),
      urlDataId(auth.dataId),
      dataKey(auth.dataKey),
      mayCreateUrlData(auth.isServer) {}

void CRelayConnector::CPeerInfoResponce::setData(const std::string& name, bool server,
                                                 const std::string& publicKey,
                                                 const CAuthData& auth) {
    peerName = name;
    peerData.stopped = false;
    peerData.server = server;
    peerData.publicKey = publicKey;
    if (auth.kind == kLoginPinHash) {
        peerData.pinHash = auth.pinHash;
        peerData.secured = peerData.createKeyHash(peerData.pinHash);
    } else {
        peerData.password = auth.password;
    }
}

void CRelayConnector::CPeerInfoRequest::setData(const std::string& name, bool server,
                                                const std::string& publicKey) {
    peerName = name;
    peerData.stopped = false;
    peerData.server = server;
    peerData.publicKey = publicKey;
    if (kind == kLoginPinHash) {
        // New keys need a new "secured", bound to the same pin hash.
        peerData.pinHash = cachedPinHash;
        peerData.secured = peerData.createKeyHash(peerData.pinHash);
    } else {
        peerData.password = password;
    }
}

void CRelayConnector::CPeerInfoRequest::applyKindRule() {
    if (!networkName.empty() && !cachedPinHash.empty()) kind = kLoginPinHash;
}

void CRelayConnector::CPeerData::encodeToJson(json& j) {
    j["server"] = server;
    j["public_key"] = publicKey;
    j["secured"] = secured;
    j["stopped"] = stopped;
    j["b_os"] = 0;  // the backend keeps a field for it; this node never reports one
}

void CRelayConnector::CPeerData::decodeFromJson(json& j) {
    if (!j.is_object()) return;
    ReadValueIfExistsJson(j, "server", server);
    ReadValueIfExistsJson(j, "public_key", publicKey);
    ReadValueIfExistsJson(j, "secured", secured);
    auto it = j.find("b_os");
    uint64_t value = 0;
    if (it != j.end() && RelayConnectorJson::LowBits(*it, 8, value))
        bOs = static_cast<uint8_t>(value);
    ReadValueIfExistsJson(j, "stopped", stopped);
}

void CRelayConnector::CPeerInfoResponce::encodeToJson(json& j) {
    j["peer_name"] = peerName;
    if (peerId != 0) j["peer_id"] = peerId;
    json data;
    peerData.encodeToJson(data);
    j["peer_data"] = std::move(data);
}

void CRelayConnector::CPeerInfoResponce::decodeFromJson(json& j) {
    if (!j.is_object()) return;
    ReadValueIfExistsJson(j, "peer_name", peerName);
    auto id = j.find("peer_id");
    uint64_t value = 0;
    if (id != j.end() && RelayConnectorJson::LowBits(*id, 32, value))
        peerId = static_cast<uint32_t>(value);
    auto data = j.find("peer_data");
    if (data != j.end()) peerData.decodeFromJson(*data);
}

void CRelayConnector::CPeerInfoRequest::encodeToJson(json& j) {
    CPeerInfoResponce::encodeToJson(j);
    j["network_name"] = networkName;
}

// Unlike the other decoders, a login key of the wrong type is an error for the caller: the JSON
// library's type error passes through.
void CRelayConnector::CPeerInfoRequest::decodeFromJson(json& j) {
    if (j.is_object()) {
        if (j.contains("network_name")) {
            networkName = j.at("network_name").get<std::string>();
            applyKindRule();
        }
        if (j.contains("url_data_id")) {
            std::string id = j.at("url_data_id").get<std::string>();
            mayCreateUrlData = false;
            urlDataId = std::move(id);
        }
        if (j.contains("url_data")) {
            urlData = j.at("url_data").get<std::string>();
            decodeUrlData();
        }
    }
    CPeerInfoResponce::decodeFromJson(j);
}
