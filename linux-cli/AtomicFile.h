#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "SafePath.h"

// Replaces a file's content in one step: the new text goes to a temporary file in the same
// folder, which is flushed to the disk and then renamed over the old file. A crash, a full disk
// or a write error on the way leaves the old file as it was, never an emptied or half-written
// one. The new file is readable and writable by its owner only.
class CAtomicFile {
public:
    // kWalk: after a read, a folder on the way could not be opened for a reason of the system's
    // (too many open files, an I/O error), not because it changed.
    enum class EStep { kNone, kCreate, kWrite, kSync, kRename, kUntrusted, kChanged, kWalk };

    struct SResult {
        EStep failedStep = EStep::kNone;
        int systemError = 0;  // errno of the failed step
        std::string entry;    // kUntrusted: the entry refused; kChanged: the file's path
        std::string reason;   // kUntrusted: why
        bool Failed() const { return failedStep != EStep::kNone; }
    };

    // What an earlier read found at a path, so that a save after it replaces only that: the
    // folder that held the entry (unless a folder on the way did not exist yet), the entry's name
    // in it, and the very file that was read, or that there was none. The folder and the file are
    // held open until the save: an inode in use is never freed, so no other folder or file can
    // come to carry its number meanwhile and pass for it.
    struct SOrigin {
        std::shared_ptr<const CSafePath::CFd> folder;  // none: a folder on the way was missing
        std::string name;
        std::shared_ptr<const CSafePath::CFd> file;  // none: nothing was there

        bool FolderFound() const { return folder != nullptr; }
        bool FileFound() const { return file != nullptr; }

        // The folder a walk reached (taken from at), the name in it, and the file opened there
        // (none: no descriptor).
        static SOrigin Of(CSafePath::SLocation& at, CSafePath::CFd file);
    };

    // The path is walked with CSafePath::WalkToEntry: a refused folder, link or file (another
    // user's: CSafePath::OwnerRefusal) fails at kUntrusted before anything is written, a missing
    // folder at kCreate, and so does a path that names a folder ("x/", "x/.", "x/..": EISDIR). A
    // path that names a symbolic link has the link's target replaced, so that the link stays. A
    // file that exists keeps its owner and group, taken from that file as it was checked; a new
    // one is the caller's. The new file is given to another owner only once it holds its content
    // and stands under the name, and the save succeeds only while the name holds the file it
    // wrote. Should the entry change between the check and the rename (another user planting a
    // file where there was none), nothing is replaced and the result is kChanged.
    // With an origin, the save goes only where that read went: into the same folder, under the
    // same name, onto the very file that was read or, where there was none, onto an empty name.
    // Anything else (a folder or link swapped in on the way, a file replaced or planted since)
    // replaces nothing and is kChanged too. A save that succeeds leaves in origin the file it
    // wrote, held open, for the next save.
    static SResult Replace(const std::string& path, std::string_view content,
                           SOrigin* origin = nullptr);

    // Walks path as Replace does and gives in target the last entry it reaches (which need not
    // exist): the file at its end, a link at its end followed. On a refusal, kUntrusted with
    // target the entry refused; kCreate with the system's error where the walk cannot go on
    // (ELOOP for more links in a row than the kernel follows).
    static SResult TrustedPath(const std::string& path, std::string& target);
};
