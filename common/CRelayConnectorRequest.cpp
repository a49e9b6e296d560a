// One POST to the backend through the backend library's request handle.

#include <algorithm>

#include "CRelayConnector.h"
#include "brenx_backend.h"

namespace {

std::string RequestError(const DBRequest* handle) {
    std::string text(Brenx_DBRequest_ErrorLen(handle), '\0');
    text.resize(
        Brenx_DBRequest_Error(handle, reinterpret_cast<uint8_t*>(text.data()), text.size()));
    return text;
}

// Control bytes and everything outside ASCII reach the JSON reader as blanks.
void BlankOutNonPrintable(std::vector<char>& body) {
    std::replace_if(
        body.begin(), body.end(), [](char c) { return static_cast<signed char>(c) <= 31; }, ' ');
}

}  // namespace

CProcessingResultCode CRelayConnector::dbRequestWrapper(void** handle, void* context,
                                                        sockaddr_storage& address, std::string url,
                                                        std::string body, unsigned short& httpCode,
                                                        std::vector<char>& response) {
    DBRequest* request =
        Brenx_DBRequest(static_cast<DBRequest*>(*handle), context, url.c_str(), body.c_str(),
                        kResponseBodyLimit, address, mCredential.c_str());
    if (request == nullptr) return CProcessingResultCode::CreateFail("Input data cannot be parsed");
    // The library has taken the previous handle over; the new one carries its connection on.
    *handle = request;
    if (Brenx_DBRequest_Success(request) == 0)
        return CProcessingResultCode::CreateFail(RequestError(request));
    // Later exchanges connect to this address again without a name lookup.
    address = Brenx_DBRequest_Remote(request);
    httpCode = Brenx_DBRequest_HTTPCode(request);
    uint64_t length = Brenx_DBRequest_ResponceLen(request);
    if (length != 0) {
        response.resize(length);
        response.resize(Brenx_DBRequest_Responce(
            request, reinterpret_cast<uint8_t*>(response.data()), response.size()));
        BlankOutNonPrintable(response);
    }
    return {};
}
