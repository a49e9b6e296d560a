#pragma once

#include <string>
#include <string_view>

// Replaces a file's content in one step: the new text goes to a temporary file in the same
// folder, which is flushed to the disk and then renamed over the old file. A crash, a full disk
// or a write error on the way leaves the old file as it was, never an emptied or half-written
// one. The new file is readable and writable by its owner only.
class CAtomicFile {
public:
    enum class EStep { kNone, kCreate, kWrite, kSync, kRename, kUntrusted };

    struct SResult {
        EStep failedStep = EStep::kNone;
        int systemError = 0;  // errno of the failed step
        bool Failed() const { return failedStep != EStep::kNone; }
    };

    // A path that names a symbolic link has the link's target replaced, so that the link stays.
    // A file that exists keeps its owner and group. Fails at kUntrusted, before anything is
    // written, where TrustedPath refuses the path.
    static SResult Replace(const std::string& path, std::string_view content);

    // Follows the symbolic links at the end of path, one at a time, and gives in target what the
    // last one names (which need not exist). In a folder that is sticky and writable by everyone
    // (such as /tmp), where anybody may plant an entry, an entry (a link on the way or the file
    // at its end) is used only when it belongs to the user running the program or to the
    // folder's owner: another user's entry there could point a root program at any file of the
    // system. Anywhere else every entry is used. On a refusal, kUntrusted, with target the entry
    // refused; kCreate with ELOOP for more links in a row than the kernel follows. Links in the
    // folders above the last entry are left to the kernel.
    static SResult TrustedPath(const std::string& path, std::string& target);
};
