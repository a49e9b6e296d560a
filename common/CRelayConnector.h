#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <random>
#include <string>
#include <vector>

#include "TaskManagment/ProcessingResultCode.h"

// The client of one exchange with the backend's peer API, and the records that carry a node's
// login and peer data between the command line, the engine and the backend.
class CRelayConnector {
public:
    // Login kinds of CAuthData::kind and CPeerInfoRequest::kind.
    static constexpr int kLoginPassword = 0;
    static constexpr int kLoginPinHash = 1;
    static constexpr int kLoginServerLink = 2;

    // A response body larger than this is refused by the backend library.
    static constexpr uint64_t kResponseBodyLimit = 52428800;

    class CAuthData {
    public:
        int kind = kLoginPassword;
        std::string networkName;
        std::string saltSrp;  // Base64 text as the backend sent it; empty until then
        std::string password;
        std::vector<uint8_t> pinHash;
        std::string dataId;
        std::string dataKey;
        bool isServer = false;

        static CAuthData CreateWithNetAndPinHash(std::string networkName,
                                                 std::vector<unsigned char> pinHash, bool isServer,
                                                 std::string dataKey, std::string saltSrp);
    };

    // The public part of a peer record, plus the password and pin hash it is secured with.
    class CPeerData {
    public:
        bool server = false;
        std::string publicKey;  // the WireGuard engine's Base64 text, compared as text
        std::string secured;    // key hash: binds publicKey to the pin hash
        uint8_t bOs = 0;
        bool stopped = false;
        std::string password;
        std::vector<uint8_t> pinSalt;
        std::vector<uint8_t> pinHash;

        bool createPinHash(const std::string& password, const std::string& saltPin);
        std::string createKeyHash(const std::vector<unsigned char>& pinHash);
        void encodeToJson(nlohmann::json& j);
        void decodeFromJson(nlohmann::json& j);
    };

    class CPeerInfoResponce {
    public:
        std::string peerName;
        uint32_t peerId = 0;  // 0 until the backend has given one
        CPeerData peerData;
        bool live = false;

        bool verifyData(std::vector<unsigned char>& pinHash);
        void setData(const std::string& name, bool server, const std::string& publicKey,
                     const CAuthData& auth);
        void encodeToJson(nlohmann::json& j);
        void decodeFromJson(nlohmann::json& j);
    };

    // The node's own peer record together with its login state; every exchange updates it.
    class CPeerInfoRequest : public CPeerInfoResponce {
    public:
        std::string urlData;
        int kind = kLoginPassword;  // only ever moves to kLoginPinHash
        std::string networkName;
        std::string saltSrp;
        std::string password;
        std::vector<uint8_t> cachedPinHash;
        std::string urlDataId;
        std::string dataKey;
        bool mayCreateUrlData = false;

        CPeerInfoRequest() = default;
        explicit CPeerInfoRequest(const CAuthData& auth);

        void setData(const std::string& name, bool server, const std::string& publicKey);
        void setSalt(std::string& saltPin);
        bool createUrlData();
        bool decodeUrlData();
        std::string createPinHash(std::string& password, std::string salt);
        void encodeToJson(nlohmann::json& j);
        void decodeFromJson(nlohmann::json& j);

        // A login holds a network name and a pin hash from then on: kind 1.
        void applyKindRule();
    };

    static std::string EncodeB64(const unsigned char* data, size_t len);
    static std::vector<unsigned char> DecodeB64(const char* text, size_t len);
    static bool verifyName(const std::string& name);

    // True for a data id that may go into a request path as it is (see the URL builders).
    static bool IsPathSafeDataId(const std::string& dataId);
    // The two URLs of an exchange, for the request's login kind at the time of the call.
    std::string MakeAuthUrl(const CPeerInfoRequest& request) const;
    std::string MakeDataUrl(const CPeerInfoRequest& request, bool get) const;

    CRelayConnector(const std::string& host, std::function<bool(int)> protectSocket);

    CProcessingResultCode postPeerParams(void* context, sockaddr_storage& backendAddress,
                                         CPeerInfoRequest& request, bool get,
                                         std::string instanceKey, std::string& errType, bool client,
                                         int vpnSessionId);
    CProcessingResultCode sendApiRequest(void* context, sockaddr_storage& backendAddress,
                                         CPeerInfoRequest& request, bool get,
                                         std::string instanceKey, std::string& errType, bool client,
                                         int vpnSessionId);
    CProcessingResultCode dbRequestWithAuth(void** handle, void* context,
                                            sockaddr_storage& backendAddress,
                                            CPeerInfoRequest& request, bool get,
                                            nlohmann::json& dataResponse, std::string instanceKey,
                                            std::string& errType, bool client, int vpnSessionId);
    CProcessingResultCode dbRequestWrapper(void** handle, void* context, sockaddr_storage& address,
                                           std::string url, std::string body,
                                           unsigned short& httpCode, std::vector<char>& response);

    std::string mScheme = "https://";
    std::string mHost;
    std::string mApiPath = "/peer/1/";
    bool mDataRequestDone = false;
    uint16_t mRelayPort = 0;
    uint64_t mRelayToken = 0;
    std::string mRelayIp;
    std::vector<CPeerInfoResponce> mPeers;
    CPeerInfoResponce mOwnPeer;
    std::function<bool(int)> mProtectSocket;  // kept for the caller; the library makes its sockets
    std::random_device mRandomDevice;
    uint64_t mSeed = 0;
    std::mt19937 mRandomGenerator;

private:
    // The backend's Basic credential "user:password", from BRENX_BACKEND_AUTH; never logged.
    std::string mCredential;

    // Reads relay data, peers and the own record; updates the request's network name and data id.
    CProcessingResultCode readDataResponse(nlohmann::json& dataResponse, CPeerInfoRequest& request);
};

std::string UrlEncodeName(const std::string& name);

// Assigns out only when j is an object holding key with a value of T's JSON type; never throws.
template <typename T>
void ReadValueIfExistsJson(nlohmann::json& j, const char* key, T& out);
extern template void ReadValueIfExistsJson<bool>(nlohmann::json&, const char*, bool&);
extern template void ReadValueIfExistsJson<std::string>(nlohmann::json&, const char*, std::string&);
