#pragma once

#include <memory>
#include <string>

// The value that fallible operations return instead of throwing.
class CProcessingResultCode {
public:
    int code = 0;         // 0 success, 1 failure
    std::string message;  // failure text; empty on success
    int systemError = 0;  // errno behind the failure, 0 when none
    std::shared_ptr<void> payload;

    bool Failed() const { return code == 1; }

    static CProcessingResultCode CreateFail(std::string text);
    // Appends "error=" and the system's text for err, and keeps err in systemError.
    static CProcessingResultCode CreateFail(std::string text, int err);
    static std::string GetSystemErrorText(int err);
};
