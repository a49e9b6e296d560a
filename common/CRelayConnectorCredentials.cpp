// The values a login rests on: Base64 texts, the pin hash, the key hash ("secured") and the URL
// data that lets a server link carry the pin hash.

#include <algorithm>
#include <cstring>

#include "CRelayConnector.h"
#include "PerfTimeStorage.h"
#include "brenx_backend.h"

namespace {

constexpr size_t kUrlDataSaltSize = sizeof(UrlDataBlock::salt);
constexpr size_t kUrlDataPayloadSize = sizeof(UrlDataBlock::payload);

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string CRelayConnector::EncodeB64(const unsigned char* data, size_t len) {
    if (len == 0) return {};
    std::string text(len * 4 / 3 + 4, '\0');
    uint64_t written =
        Brenx_Base64Encode(data, len, reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.resize(written);
    return text;
}

std::vector<unsigned char> CRelayConnector::DecodeB64(const char* text, size_t len) {
    if (len == 0) return {};
    std::vector<unsigned char> bytes(len, 0);
    uint64_t written =
        Brenx_Base64Decode(reinterpret_cast<const uint8_t*>(text), len, bytes.data(), bytes.size());
    bytes.resize(written);
    return bytes;
}

bool CRelayConnector::verifyName(const std::string& name) {
    static constexpr const char kAllowedMarks[] = " .-_~!+,*:@";
    return std::all_of(name.begin(), name.end(), [](char c) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return alnum || (c != '\0' && std::strchr(kAllowedMarks, c) != nullptr);
    });
}

bool CRelayConnector::CPeerData::createPinHash(const std::string& password,
                                               const std::string& saltPin) {
    pinSalt = DecodeB64(saltPin.data(), saltPin.size());
    CPerfTimeStorage::GetInstance().AddTimePoint("Pin hash calculation prepared");
    PasswordHashResult result = Brenx_CalculatePasswordHash(Bytes(password), password.size(),
                                                            pinSalt.data(), pinSalt.size());
    CPerfTimeStorage::GetInstance().AddTimePoint("Pin hash calculation done");
    if (result.ok == 0) return false;
    pinHash.assign(std::begin(result.hash), std::end(result.hash));
    return true;
}

std::string CRelayConnector::CPeerData::createKeyHash(const std::vector<unsigned char>& pinHash) {
    std::vector<uint8_t> buffer(pinHash);
    buffer.insert(buffer.end(), publicKey.begin(), publicKey.end());
    Sha512Digest digest = Brenx_Sha512(buffer.data(), buffer.size());
    return EncodeB64(digest.digest, sizeof(digest.digest));
}

bool CRelayConnector::CPeerInfoResponce::verifyData(std::vector<unsigned char>& pinHash) {
    return peerData.createKeyHash(pinHash) == peerData.secured;
}

void CRelayConnector::CPeerInfoRequest::setSalt(std::string& saltPin) {
    if (peerData.pinHash.empty()) {
        // A held pin hash is never recomputed: the Argon2d run is the costly part of a login.
        peerData.createPinHash(peerData.password, saltPin);
        peerData.secured = peerData.createKeyHash(peerData.pinHash);
    }
    if (peerData.pinHash.empty()) return;
    cachedPinHash = peerData.pinHash;
    applyKindRule();
}

bool CRelayConnector::CPeerInfoRequest::createUrlData() {
    if (!urlData.empty()) return true;
    if (!mayCreateUrlData || dataKey.empty()) return false;
    UrlDataBlock block{};
    std::copy_n(peerData.pinHash.begin(), std::min(peerData.pinHash.size(), kUrlDataPayloadSize),
                block.payload);
    UrlDataBlock sealed = Brenx_EncryptUrlData(Bytes(dataKey), dataKey.size(), block);
    uint8_t raw[kUrlDataSaltSize + kUrlDataPayloadSize];
    std::memcpy(raw, sealed.salt, kUrlDataSaltSize);
    std::memcpy(raw + kUrlDataSaltSize, sealed.payload, kUrlDataPayloadSize);
    urlData = EncodeB64(raw, sizeof(raw));
    return true;
}

bool CRelayConnector::CPeerInfoRequest::decodeUrlData() {
    if (urlData.empty()) return false;
    std::vector<unsigned char> bytes = DecodeB64(urlData.data(), urlData.size());
    // Short or undecodable data leaves zeros; there is no integrity check, a wrong key or damaged
    // data only shows when the backend refuses the login.
    UrlDataBlock block{};
    size_t saltBytes = std::min(bytes.size(), kUrlDataSaltSize);
    std::copy_n(bytes.begin(), saltBytes, block.salt);
    size_t payloadBytes = std::min(bytes.size() - saltBytes, kUrlDataPayloadSize);
    std::copy_n(bytes.begin() + saltBytes, payloadBytes, block.payload);
    UrlDataBlock opened = Brenx_DecryptUrlData(Bytes(dataKey), dataKey.size(), block);
    std::vector<uint8_t> pinHash(std::begin(opened.payload), std::end(opened.payload));
    cachedPinHash = pinHash;
    applyKindRule();
    peerData.pinHash = std::move(pinHash);
    peerData.secured = peerData.createKeyHash(peerData.pinHash);
    return true;
}

std::string CRelayConnector::CPeerInfoRequest::createPinHash(std::string& password,
                                                             std::string salt) {
    std::vector<unsigned char> saltBytes = DecodeB64(salt.data(), salt.size());
    PasswordHashResult result = Brenx_CalculatePasswordHash(Bytes(password), password.size(),
                                                            saltBytes.data(), saltBytes.size());
    if (result.ok == 0) return {};
    Sha512Digest digest = Brenx_Sha512(result.hash, sizeof(result.hash));
    return EncodeB64(digest.digest, sizeof(digest.digest));
}
