// The exported functions that stand alone: Base64, SHA-512, the password hash, the URL-data
// cipher and the SRP steps. Records go in and out by value; nothing here throws.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brenx_backend.h"
#include "lib/Argon2Derivation.h"
#include "lib/Base64.h"
#include "lib/SecureRandom.h"
#include "lib/Sha512.h"
#include "lib/SrpSteps.h"
#include "lib/UrlDataCipher.h"

using namespace backend_lib;

namespace {

uint64_t copyOut(const uint8_t* data, size_t len, uint8_t* out, uint64_t capacity) {
    uint64_t count = std::min<uint64_t>(len, capacity);
    if (count > 0) std::memcpy(out, data, count);
    return count;
}

}  // namespace

extern "C" {

uint64_t Brenx_Base64Encode(const uint8_t* data, uint64_t data_len, uint8_t* out,
                            uint64_t out_capacity) {
    if (data == nullptr || data_len == 0 || out == nullptr) return 0;
    std::string text = encodeBase64Url(data, data_len);
    return copyOut(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, out_capacity);
}

uint64_t Brenx_Base64Decode(const uint8_t* text, uint64_t text_len, uint8_t* out,
                            uint64_t out_capacity) {
    if (text == nullptr || text_len == 0 || out == nullptr) return 0;
    std::vector<uint8_t> bytes;
    if (!decodeBase64Url(text, text_len, bytes)) return 0;
    return copyOut(bytes.data(), bytes.size(), out, out_capacity);
}

PasswordHashResult Brenx_CalculatePasswordHash(const uint8_t* password, uint64_t password_len,
                                               const uint8_t* salt, uint64_t salt_len) {
    PasswordHashResult result{};
    if ((password == nullptr && password_len > 0) || salt == nullptr) return result;
    auto hash = deriveArgon2d(password, password_len, salt, salt_len);
    if (!hash) return result;
    result.ok = 1;
    std::memcpy(result.hash, hash->data(), hash->size());
    return result;
}

Sha512Digest Brenx_Sha512(const uint8_t* data, uint64_t data_len) {
    Sha512Digest result{};
    if (data == nullptr) data_len = 0;
    Digest512 digest = sha512({{data, data_len}});
    std::memcpy(result.digest, digest.data(), digest.size());
    return result;
}

UrlDataBlock Brenx_EncryptUrlData(const uint8_t* key, uint64_t key_len, UrlDataBlock block) {
    fillRandom(block.salt, sizeof block.salt);
    return Brenx_DecryptUrlData(key, key_len, block);
}

UrlDataBlock Brenx_DecryptUrlData(const uint8_t* key, uint64_t key_len, UrlDataBlock block) {
    if (key == nullptr) key_len = 0;
    return transformUrlData(key, key_len, block);
}

SrpClientStep1Result Brenx_SrpClient1(void) {
    uint8_t a[BRENX_SRP_SECRET_SIZE];
    fillRandom(a, sizeof a);
    SrpClientStep1Result result = srpClientStep1(a);
    std::memset(a, 0, sizeof a);
    return result;
}

SrpClientStep2Result Brenx_SrpClient2(SrpClientStep2Input input) { return srpClientStep2(input); }

SrpServerStep1Result Brenx_SrpStep1(SrpServerStep1Input input) {
    uint8_t b[BRENX_SRP_SECRET_SIZE];
    fillRandom(b, sizeof b);
    SrpServerStep1Result result = srpServerStep1(input, b);
    std::memset(b, 0, sizeof b);
    return result;
}

SrpServerStep2Result Brenx_SrpStep2(SrpServerStep2Input input) { return srpServerStep2(input); }

}  // extern "C"
