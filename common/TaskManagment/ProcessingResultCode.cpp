#include "ProcessingResultCode.h"

#include <string.h>

#include <utility>

CProcessingResultCode CProcessingResultCode::CreateFail(std::string text) {
    CProcessingResultCode result;
    result.code = 1;
    result.message = std::move(text);
    return result;
}

CProcessingResultCode CProcessingResultCode::CreateFail(std::string text, int err) {
    CProcessingResultCode result = CreateFail(std::move(text));
    result.message += "error=" + GetSystemErrorText(err);
    result.systemError = err;
    return result;
}

std::string CProcessingResultCode::GetSystemErrorText(int err) {
    char buffer[1024];
    // GNU strerror_r may return a static string instead of filling the buffer.
    return std::string(strerror_r(err, buffer, sizeof(buffer)));
}
