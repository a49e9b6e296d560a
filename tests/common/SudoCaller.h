// SUDO_UID as sudo leaves it for the program it starts, for one scope of a test: the user whose
// folders and files a program run as root accepts besides root's. The value before is put back.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace sudo_test {

class ScopedSudoCaller {
public:
    // No uid: the program was not started through sudo.
    explicit ScopedSudoCaller(std::optional<uid_t> uid) {
        if (const char* before = getenv(kName)) mBefore = before;
        if (uid) {
            setenv(kName, std::to_string(*uid).c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    ~ScopedSudoCaller() {
        if (mBefore) {
            setenv(kName, mBefore->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    ScopedSudoCaller(const ScopedSudoCaller&) = delete;
    ScopedSudoCaller& operator=(const ScopedSudoCaller&) = delete;

private:
    static constexpr const char* kName = "SUDO_UID";
    std::optional<std::string> mBefore;
};

}  // namespace sudo_test
