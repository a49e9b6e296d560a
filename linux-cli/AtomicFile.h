#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// Replaces a file's content in one step: the new text goes to a temporary file in the same
// folder, which is flushed to the disk and then renamed over the old file. A crash, a full disk
// or a write error on the way leaves the old file as it was, never an emptied or half-written
// one. The new file is readable and writable by its owner only.
class CAtomicFile {
public:
    enum class EStep { kNone, kCreate, kWrite, kSync, kRename, kUntrusted, kChanged };

    struct SResult {
        EStep failedStep = EStep::kNone;
        int systemError = 0;  // errno of the failed step
        std::string entry;    // kUntrusted: the entry refused; kChanged: the file's path
        std::string reason;   // kUntrusted: why
        bool Failed() const { return failedStep != EStep::kNone; }
    };

    // What an earlier read found at a path, so that a save after it replaces only that: the
    // folder that held the entry (unless a folder on the way did not exist yet), the entry's name
    // in it, and the very file that was read, or that there was none.
    struct SOrigin {
        bool folderFound = false;
        dev_t folderDevice = 0;
        ino_t folderInode = 0;
        std::string name;
        bool fileFound = false;
        dev_t fileDevice = 0;
        ino_t fileInode = 0;

        // The folder as a walk checked it, the name in it, and the file there (null: none).
        static SOrigin Of(const struct stat& folder, const std::string& name,
                          const struct stat* file);
    };

    // The path is walked with CSafePath::WalkToEntry: a refused folder, link or file fails at
    // kUntrusted before anything is written, a missing folder at kCreate, and so does a path
    // that names a folder ("x/", "x/.", "x/..": EISDIR). A path that names a symbolic link has the
    // link's target replaced, so that the link stays. A file that exists keeps its owner and group,
    // taken from that file as it was checked; a new one is the caller's. Should the entry change
    // between the check and the rename (another user planting a file where there was none), nothing
    // is replaced and the result is kChanged.
    // With an origin, the save goes only where that read went: into the same folder, under the
    // same name, onto the very file that was read or, where there was none, onto an empty name.
    // Anything else (a folder or link swapped in on the way, a file replaced or planted since)
    // replaces nothing and is kChanged too. A save that succeeds leaves in origin the file it
    // wrote, for the next save.
    static SResult Replace(const std::string& path, std::string_view content,
                           SOrigin* origin = nullptr);

    // Walks path as Replace does and gives in target the last entry it reaches (which need not
    // exist): the file at its end, a link at its end followed. On a refusal, kUntrusted with
    // target the entry refused; kCreate with the system's error where the walk cannot go on
    // (ELOOP for more links in a row than the kernel follows).
    static SResult TrustedPath(const std::string& path, std::string& target);
};
