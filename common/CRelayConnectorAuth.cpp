// The two requests of an exchange: the auth request starts the SRP-6a login and brings the salts,
// the data request finishes it (proof or new verifier) and publishes the node's peer record.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CRelayConnector.h"
#include "CRelayConnectorJson.h"
#include "PerfTimeStorage.h"
#include "brenx_backend.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxBPubText = BRENX_SRP_NUMBER_TEXT_CAPACITY;

CProcessingResultCode Fail(std::string text) {
    return CProcessingResultCode::CreateFail(std::move(text));
}

// "con_id" and "vpn_s_id": Base64 of the id's 4 little-endian bytes.
std::string IdText(uint32_t id) {
    unsigned char bytes[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                              static_cast<unsigned char>(id >> 16),
                              static_cast<unsigned char>(id >> 24)};
    return CRelayConnector::EncodeB64(bytes, sizeof(bytes));
}

// A refused request: the backend's own reason when its body says one, else the status.
CProcessingResultCode StatusFailure(unsigned short status, const std::vector<char>& body,
                                    const char* reasonPrefix, const char* statusPrefix,
                                    std::string& errType) {
    json answer = RelayConnectorJson::ParseAnswer(body);
    if (answer.is_object()) {
        auto err = answer.find("err");
        if (err != answer.end() && err->is_string()) {
            auto type = answer.find("err_type");
            if (type != answer.end() && type->is_string()) errType = type->get<std::string>();
            return Fail(reasonPrefix + err->get<std::string>());
        }
    }
    return Fail(statusPrefix + std::to_string(status));
}

// "old" is a number or a boolean; zero means the backend has no such network yet.
bool NetworkIsNew(const json& old) {
    if (old.is_boolean()) return !old.get<bool>();
    if (old.is_number_float()) return std::trunc(old.get<double>()) == 0;
    if (old.is_number()) return old.get<int64_t>() == 0;
    throw std::invalid_argument("old is not a number");
}

void CopyText(const std::string& text, uint8_t* field, size_t capacity) {
    std::memcpy(field, text.data(), std::min(text.size(), capacity));
}

SrpClientStep2Input MakeSrpStep2Input(const SrpClientStep1Result& step1,
                                      const std::vector<uint8_t>& pinHash,
                                      const std::string& saltSrp) {
    SrpClientStep2Input in{};
    in.step1 = step1;
    in.user_len = 0;
    std::copy_n(pinHash.begin(), std::min(pinHash.size(), sizeof(in.password)), in.password);
    std::vector<unsigned char> salt = CRelayConnector::DecodeB64(saltSrp.data(), saltSrp.size());
    std::copy_n(salt.begin(), std::min(salt.size(), sizeof(in.salt)), in.salt);
    return in;
}

struct ExchangeIds {
    std::string conId;
    std::string vpnSessionId;
};

// The SRP answer (a proof when the backend sent B, else a new verifier) and the link data.
CProcessingResultCode AddSrpAnswer(json& response, CRelayConnector::CPeerInfoRequest& request,
                                   const SrpClientStep1Result& step1, const std::string& saltSrp) {
    // Without a pin hash the SRP password would be all zeros: a verifier anyone can satisfy.
    if (request.peerData.pinHash.empty()) return Fail("Auth responce cannot be processed");
    SrpClientStep2Input in = MakeSrpStep2Input(step1, request.peerData.pinHash, saltSrp);
    auto bPub = response.find("b_pub");
    if (bPub != response.end() && bPub->is_string() &&
        !bPub->get_ref<const std::string&>().empty()) {
        const std::string& text = bPub->get_ref<const std::string&>();
        if (text.size() > kMaxBPubText) return Fail("Incorrect auth responce: b_pub too big");
        in.has_b_pub = 1;
        in.b_pub_len = text.size();
        CopyText(text, in.b_pub, sizeof(in.b_pub));
    }
    CPerfTimeStorage::GetInstance().AddTimePoint("SRP2 request prepared");
    SrpClientStep2Result out = Brenx_SrpClient2(in);
    CPerfTimeStorage::GetInstance().AddTimePoint("SRP2 request calculated");
    const char* proof = reinterpret_cast<const char*>(out.client_proof);
    const char* verifier = reinterpret_cast<const char*>(out.verifier);
    if (in.has_b_pub)
        response["client_proof"] =
            std::string(proof, std::min<uint64_t>(out.client_proof_len, sizeof(out.client_proof)));
    else
        response["verifier"] =
            std::string(verifier, std::min<uint64_t>(out.verifier_len, sizeof(out.verifier)));
    if (request.kind == CRelayConnector::kLoginServerLink)
        response["url_data_id"] = request.urlDataId;
    else if (request.mayCreateUrlData && request.createUrlData())
        response["url_data"] = request.urlData;
    return {};
}

// Reads the auth answer and turns it into the data body. The answer object itself,
// minus "url_data", goes back with the node's additions, so keys the backend added return to it.
CProcessingResultCode MakeDataBody(json& response, CRelayConnector::CPeerInfoRequest& request,
                                   bool get, bool client, const SrpClientStep1Result& step1,
                                   const std::string& instanceKey, const ExchangeIds& ids,
                                   std::string& errType, std::string& saltSrpOut,
                                   std::string& body) {
    if (NetworkIsNew(response["old"]) && (get || client)) {
        errType = "no_net";
        return Fail("Server not found");
    }
    if (response.is_object() && response.contains("url_data")) {
        request.urlData = response["url_data"].get<std::string>();
        request.decodeUrlData();
        response.erase("url_data");
    }
    std::string saltPin = response["salt_pin"].get<std::string>();
    std::string saltSrp = response["salt_srp"].get<std::string>();
    if (!request.saltSrp.empty() && request.saltSrp != saltSrp)
        return Fail("Cached auth data is belongs to another server");
    request.setSalt(saltPin);
    if (!saltSrp.empty()) {
        CProcessingResultCode srp = AddSrpAnswer(response, request, step1, saltSrp);
        if (srp.Failed()) return srp;
    }
    response["instance_key"] = instanceKey;
    response["con_id"] = ids.conId;
    response["vpn_s_id"] = ids.vpnSessionId;
    request.encodeToJson(response);
    body = RelayConnectorJson::Dump(response);
    saltSrpOut = std::move(saltSrp);
    return {};
}

}  // namespace

CProcessingResultCode CRelayConnector::dbRequestWithAuth(
    void** handle, void* context, sockaddr_storage& backendAddress, CPeerInfoRequest& request,
    bool get, nlohmann::json& dataResponse, std::string instanceKey, std::string& errType,
    bool client, int vpnSessionId) {
    // The auth request. A text that is not UTF-8 raises in the dump, for the caller.
    if (request.kind == kLoginServerLink && !IsPathSafeDataId(request.urlDataId))
        return Fail("Data id cannot be used in a request path");
    std::string authUrl = MakeAuthUrl(request);
    ExchangeIds ids;
    ids.conId = IdText(std::uniform_int_distribution<uint32_t>(1, 0x7fffffff)(mRandomGenerator));
    ids.vpnSessionId = IdText(static_cast<uint32_t>(vpnSessionId));
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request auth step 1");
    SrpClientStep1Result step1 = Brenx_SrpClient1();
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request auth SRP step 1 done");
    json authBody;
    request.encodeToJson(authBody);
    authBody["a_pub"] = std::string(reinterpret_cast<const char*>(step1.a_pub),
                                    std::min<uint64_t>(step1.a_pub_len, sizeof(step1.a_pub)));
    authBody["con_id"] = ids.conId;
    authBody["vpn_s_id"] = ids.vpnSessionId;
    if (request.kind == kLoginServerLink) authBody["url_data_id"] = request.urlDataId;
    std::string authText = RelayConnectorJson::Dump(authBody);

    // Sent; a refusal ends the exchange with the backend's reason.
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request auth request prepared");
    unsigned short status = 0;
    std::vector<char> answer;
    CProcessingResultCode sent =
        dbRequestWrapper(handle, context, backendAddress, authUrl, authText, status, answer);
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request auth request done");
    if (sent.Failed()) return sent;
    if (status != 200)
        return StatusFailure(status, answer, "Auth request failed: ", "Auth requests return code ",
                             errType);
    if (answer.empty()) return Fail("Auth responce is empty");

    // Any fault in the answer past this point is one failure for the caller.
    std::string dataText;
    std::string saltSrp;
    try {
        json response = RelayConnectorJson::ParseAnswer(answer);
        if (response.is_discarded()) return Fail("Auth responce cannot be processed");
        CProcessingResultCode made = MakeDataBody(response, request, get, client, step1,
                                                  instanceKey, ids, errType, saltSrp, dataText);
        if (made.Failed()) return made;
    } catch (const std::exception&) {
        return Fail("Auth responce cannot be processed");
    }

    // The data request, on the same connection.
    std::string dataUrl = MakeDataUrl(request, get);
    answer.clear();
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request data prepared");
    sent = dbRequestWrapper(handle, context, backendAddress, dataUrl, dataText, status, answer);
    CPerfTimeStorage::GetInstance().AddTimePoint("DB request data done");
    if (sent.Failed()) return sent;
    if (status != 200)
        return StatusFailure(status, answer, "Main request failed: ", "Main request return code ",
                             errType);
    dataResponse = RelayConnectorJson::ParseAnswer(answer);
    if (answer.empty() || dataResponse.is_discarded())
        return Fail("Data responce cannot be parsed");

    // An SRP salt learned now is checked against on every later login.
    if (request.saltSrp.empty()) request.saltSrp = saltSrp;
    mDataRequestDone = true;
    return {};
}
