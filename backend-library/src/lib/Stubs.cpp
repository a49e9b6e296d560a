// Placeholders that refuse every call until the real functions land.
#include "brenx_backend.h"

extern "C" {
uint64_t Brenx_Base64Encode(const uint8_t*, uint64_t, uint8_t*, uint64_t) { return 0; }
uint64_t Brenx_Base64Decode(const uint8_t*, uint64_t, uint8_t*, uint64_t) { return 0; }
PasswordHashResult Brenx_CalculatePasswordHash(const uint8_t*, uint64_t, const uint8_t*, uint64_t) {
    return {};
}
Sha512Digest Brenx_Sha512(const uint8_t*, uint64_t) { return {}; }
UrlDataBlock Brenx_EncryptUrlData(const uint8_t*, uint64_t, UrlDataBlock b) { return b; }
UrlDataBlock Brenx_DecryptUrlData(const uint8_t*, uint64_t, UrlDataBlock b) { return b; }
SrpClientStep1Result Brenx_SrpClient1(void) { return {}; }
SrpClientStep2Result Brenx_SrpClient2(SrpClientStep2Input input) {
    SrpClientStep2Result r{};
    r.input = input;
    return r;
}
SrpServerStep1Result Brenx_SrpStep1(SrpServerStep1Input) { return {}; }
SrpServerStep2Result Brenx_SrpStep2(SrpServerStep2Input) {
    SrpServerStep2Result r{};
    r.failed = 1;
    return r;
}
DBRequest* Brenx_DBRequest(DBRequest*, void*, const char*, const char*, uint64_t,
                           struct sockaddr_storage, const char*) {
    return nullptr;
}
uint8_t Brenx_DBRequest_Success(const DBRequest*) { return 0; }
struct sockaddr_storage Brenx_DBRequest_Remote(const DBRequest*) { return {}; }
uint16_t Brenx_DBRequest_HTTPCode(const DBRequest*) { return 0; }
uint64_t Brenx_DBRequest_ResponceLen(const DBRequest*) { return 0; }
uint64_t Brenx_DBRequest_Responce(const DBRequest*, uint8_t*, uint64_t) { return 0; }
uint64_t Brenx_DBRequest_ErrorLen(const DBRequest*) { return 0; }
uint64_t Brenx_DBRequest_Error(const DBRequest*, uint8_t*, uint64_t) { return 0; }
void Brenx_DBRequest_Free(DBRequest*) {}
}
