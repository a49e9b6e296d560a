#pragma once

#include <string>
#include <string_view>

// Replaces a file's content in one step: the new text goes to a temporary file in the same
// folder, which is flushed to the disk and then renamed over the old file. A crash, a full disk
// or a write error on the way leaves the old file as it was, never an emptied or half-written
// one. The new file is readable and writable by its owner only.
class CAtomicFile {
public:
    enum class EStep { kNone, kCreate, kWrite, kSync, kRename };

    struct SResult {
        EStep failedStep = EStep::kNone;
        int systemError = 0;  // errno of the failed step
        bool Failed() const { return failedStep != EStep::kNone; }
    };

    // A path that names a symbolic link has the link's target replaced, so that the link stays.
    static SResult Replace(const std::string& path, std::string_view content);
};
