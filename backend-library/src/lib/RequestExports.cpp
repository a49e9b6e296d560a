// The exported request functions: a flat face on http_client::db_request and its record.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brenx_backend.h"
#include "http_client/DBRequest.h"
#include "lib/Utf8.h"

// The C handle is the client's own record; the C side only ever sees the pointer.
struct DBRequest : http_client::DBRequest {
    explicit DBRequest(http_client::DBRequest&& request)
        : http_client::DBRequest(std::move(request)) {}
};

namespace {

bool isUtf8Text(const char* text) {
    return text != nullptr &&
           backend_lib::isValidUtf8(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// Reading a handle that does not exist is a broken caller; there is nothing to return.
const DBRequest& requireHandle(const DBRequest* request) {
    if (request == nullptr) std::abort();
    return *request;
}

uint64_t copyOut(const void* data, size_t len, uint8_t* out, uint64_t capacity) {
    uint64_t count = std::min<uint64_t>(len, capacity);
    if (out == nullptr || count == 0) return 0;
    std::memcpy(out, data, count);
    return count;
}

}  // namespace

extern "C" {

DBRequest* Brenx_DBRequest(DBRequest* previous, void* context, const char* url, const char* body,
                           uint64_t body_limit, struct sockaddr_storage remote,
                           const char* credential) {
    (void)context;  // belongs to the caller; the client never reads it
    if (!isUtf8Text(url) || !isUtf8Text(body)) return nullptr;
    http_client::RequestArguments args;
    try {
        args.url = url;
        args.body = body;
        args.credential = credential ? credential : "";
    } catch (...) {
        return nullptr;
    }
    args.previous.reset(previous);
    args.bodyLimit = body_limit;
    args.remote = remote;
    std::unique_ptr<http_client::DBRequest> result = http_client::db_request(std::move(args));
    // The previous handle is gone by now: a null result would tell the caller it still owns
    // it. Only exhausted memory gets here, which the process does not survive anyway.
    if (!result) std::abort();
    try {
        return new DBRequest(std::move(*result));
    } catch (...) {
        std::abort();
    }
}

uint8_t Brenx_DBRequest_Success(const DBRequest* request) { return requireHandle(request).success; }

struct sockaddr_storage Brenx_DBRequest_Remote(const DBRequest* request) {
    return requireHandle(request).remote;
}

uint16_t Brenx_DBRequest_HTTPCode(const DBRequest* request) {
    return requireHandle(request).status;
}

uint64_t Brenx_DBRequest_ResponceLen(const DBRequest* request) {
    return requireHandle(request).body.size();
}

uint64_t Brenx_DBRequest_Responce(const DBRequest* request, uint8_t* out, uint64_t out_capacity) {
    const auto& body = requireHandle(request).body;
    return copyOut(body.data(), body.size(), out, out_capacity);
}

uint64_t Brenx_DBRequest_ErrorLen(const DBRequest* request) {
    return requireHandle(request).error.size();
}

uint64_t Brenx_DBRequest_Error(const DBRequest* request, uint8_t* out, uint64_t out_capacity) {
    const auto& error = requireHandle(request).error;
    return copyOut(error.data(), error.size(), out, out_capacity);
}

void Brenx_DBRequest_Free(DBRequest* request) {
    if (request == nullptr) std::abort();
    delete request;
}

}  // extern "C"
