#include "AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SafePath.h"

namespace {

using CFd = CSafePath::CFd;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr int kTemporaryTries = 100;

CAtomicFile::SResult Failure(CAtomicFile::EStep step, int error) { return {step, error, {}, {}}; }

CAtomicFile::SResult FromWalk(const CSafePath::SResult& walked) {
    if (!walked.Failed()) return {};
    if (walked.failure == CSafePath::EFailure::kUntrusted) {
        return {CAtomicFile::EStep::kUntrusted, walked.systemError, walked.entry, walked.reason};
    }
    return {CAtomicFile::EStep::kCreate, walked.systemError, walked.entry, {}};
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The rename itself is only durable once the folder's entry is on the disk too. The new content
// is in place either way, so a folder that cannot be synced is not a failure.
void SyncFolder(const CFd& folder) {
    CFd fd(openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) fsync(fd.Get());
}

// "." + name + "." + six random letters or digits, created exclusively with mode 0600 in the
// folder: nobody else can read it or have slipped in a file of their own under that name.
int CreateTemporary(const CFd& folder, const std::string& name, std::string& temporary) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        temporary = "." + name + ".";
        for (unsigned char r : random) temporary += kLetters[r % (sizeof kLetters - 1)];
        int fd = openat(folder.Get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file replaced stays with whom it belonged to: an administrator editing another user's file
// must not take it over. The owner comes from the file that was checked, by its descriptor,
// never from whatever is at the path by now; a new file stays the caller's. Only root can give a
// file away; anyone else fails here, before anything is replaced, rather than silently changing
// who owns the file. The group is given at once (the file is its owner's alone, mode 0600), the
// owner only once the file stands in its place (GiveToOwner).
bool TakeGroup(int fd, const struct stat* old) {
    if (old == nullptr) return true;
    if (old->st_uid != geteuid() && geteuid() != 0) {
        errno = EPERM;
        return false;
    }
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    return made.st_gid == old->st_gid || fchown(fd, static_cast<uid_t>(-1), old->st_gid) == 0;
}

// Writes and flushes the temporary file, whose status ends in made. It stays open: it is the
// origin of the next save, and fsync has reported any error of the writes.
CAtomicFile::SResult FillTemporary(const CFd& file, const struct stat* old,
                                   std::string_view content, struct stat& made) {
    const int fd = file.Get();
    if (!TakeGroup(fd, old) || fchmod(fd, kOwnerOnly) != 0 || !WriteAll(fd, content) ||
        fstat(fd, &made) != 0) {
        return Failure(CAtomicFile::EStep::kWrite, errno);
    }
    if (fsync(fd) != 0) return Failure(CAtomicFile::EStep::kSync, errno);
    return {};
}

// The entry at the path as the save found it: its status when there is one, by a descriptor of
// that very entry, and whether it may be replaced.
CAtomicFile::SResult CheckOld(const CSafePath::SLocation& at, bool& exists, struct stat& old) {
    CFd entry(openat(at.folder.Get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    exists = entry.Get() >= 0;
    if (!exists)
        return errno == ENOENT ? CAtomicFile::SResult{}
                               : Failure(CAtomicFile::EStep::kCreate, errno);
    if (fstat(entry.Get(), &old) != 0) return Failure(CAtomicFile::EStep::kCreate, errno);
    // A link where the walk found none was planted since.
    if (S_ISLNK(old.st_mode)) return {CAtomicFile::EStep::kChanged, EEXIST, at.shown, {}};
    if (const char* refusal = CSafePath::FileRefusal(at.folderCheck, old)) {
        return {CAtomicFile::EStep::kUntrusted, EPERM, at.shown, refusal};
    }
    return {};
}

// Puts the temporary file in the checked entry's place, and only there: onto an empty name
// without replacing anything that has appeared there since, onto the old file only while that
// name still holds the very file that was checked.
CAtomicFile::SResult Install(const CSafePath::SLocation& at, const std::string& temporary,
                             const struct stat* old) {
    const int folder = at.folder.Get();
    const CAtomicFile::SResult changed{CAtomicFile::EStep::kChanged, EEXIST, at.shown, {}};
    if (old == nullptr) {
        if (renameat2(folder, temporary.c_str(), folder, at.name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST) return changed;
        if (errno != EINVAL) return Failure(CAtomicFile::EStep::kRename, errno);
        // A file system without that rename: a second name fails alike on an existing entry.
        if (linkat(folder, temporary.c_str(), folder, at.name.c_str(), 0) != 0)
            return errno == EEXIST ? changed : Failure(CAtomicFile::EStep::kRename, errno);
        unlinkat(folder, temporary.c_str(), 0);
        return {};
    }
    // The folder is root's, the caller's or that of the user who called sudo, and nobody else
    // can write it (or, shared and sticky, take away the old file). Should its owner swap the
    // file between this look and the rename, the new file does not end up under the name, and
    // GiveToOwner says so.
    struct stat now {};
    if (fstatat(folder, at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != old->st_dev || now.st_ino != old->st_ino) {
        return changed;
    }
    if (renameat(folder, temporary.c_str(), folder, at.name.c_str()) != 0)
        return Failure(CAtomicFile::EStep::kRename, errno);
    return {};
}

CAtomicFile::SResult Changed(const std::string& entry) {
    return {CAtomicFile::EStep::kChanged, EEXIST, entry, {}};
}

// The walk of a save that follows a read: the read's own walk went through, so a folder that is
// refused, gone or no folder by now was changed since. Any other failure is the system's (too
// many open files, an I/O error) and is told as such.
CAtomicFile::SResult FromWalkAfterRead(const CSafePath::SResult& walked,
                                       const CAtomicFile::SOrigin& origin,
                                       const std::string& path) {
    if (!walked.Failed()) return {};
    if (walked.failure == CSafePath::EFailure::kUntrusted) return Changed(path);
    if (!origin.FolderFound()) return FromWalk(walked);
    const bool gone = walked.systemError == ENOENT || walked.systemError == ENOTDIR;
    return gone ? Changed(path) : Failure(CAtomicFile::EStep::kWalk, walked.systemError);
}

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is open on the inode that status describes.
bool Holds(const std::shared_ptr<const CFd>& fd, const struct stat& status) {
    struct stat held {};
    return fd && fstat(fd->Get(), &held) == 0 && SameInode(held, status);
}

// Whether the walk has reached the folder and name that the read reached.
bool SameFolder(const CSafePath::SLocation& at, const CAtomicFile::SOrigin& origin) {
    if (!origin.FolderFound()) return true;
    // The folder as the walk checked it, by descriptor, against the one the read holds.
    return Holds(origin.folder, at.folderCheck.status) && at.name == origin.name;
}

// Whether the entry found now is what the read found: the very file it holds, or still nothing.
bool SameFile(bool exists, const struct stat& old, const CAtomicFile::SOrigin& origin) {
    if (exists != origin.FileFound()) return false;
    return !exists || Holds(origin.file, old);
}

// Whether the name holds the file that this save wrote: whoever else can write the folder may
// have put a file of their own under the temporary name before the rename, or moved the new file
// away since.
bool NameHolds(const CSafePath::SLocation& at, const struct stat& made) {
    struct stat now {};
    return fstatat(at.folder.Get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameInode(now, made);
}

// The new file, in its place, goes to the owner of the file it replaced, and only then: until
// now it was the caller's alone, so that what it holds reaches nobody else should the save fail
// on the way.
CAtomicFile::SResult GiveToOwner(const CSafePath::SLocation& at, const CFd& file,
                                 const struct stat& made, const struct stat* old) {
    if (!NameHolds(at, made)) return Changed(at.shown);
    if (old == nullptr || old->st_uid == made.st_uid) return {};
    if (fchown(file.Get(), old->st_uid, static_cast<gid_t>(-1)) != 0)
        return Failure(CAtomicFile::EStep::kWrite, errno);
    return NameHolds(at, made) ? CAtomicFile::SResult{} : Changed(at.shown);
}

}  // namespace

CAtomicFile::SOrigin CAtomicFile::SOrigin::Of(CSafePath::SLocation& at, CFd file) {
    SOrigin origin;
    origin.folder = std::make_shared<const CFd>(std::move(at.folder));
    origin.name = at.name;
    if (file.Get() >= 0) origin.file = std::make_shared<const CFd>(std::move(file));
    return origin;
}

CAtomicFile::SResult CAtomicFile::TrustedPath(const std::string& path, std::string& target) {
    CSafePath::SLocation at;
    const CSafePath::SResult walked = CSafePath::WalkToEntry(path, at);
    target = walked.Failed() ? walked.entry : at.shown;
    if (walked.Failed()) return FromWalk(walked);
    // What is not there (yet) or cannot be looked at is for the open or create to report.
    struct stat entry {};
    if (fstatat(at.folder.Get(), at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (const char* refusal = CSafePath::FileRefusal(at.folderCheck, entry)) {
        return {EStep::kUntrusted, EPERM, at.shown, refusal};
    }
    return {};
}

CAtomicFile::SResult CAtomicFile::Replace(const std::string& path, std::string_view content,
                                          SOrigin* origin) {
    CSafePath::SLocation at;
    const CSafePath::SResult walk = CSafePath::WalkToEntry(path, at);
    const SResult walked = origin ? FromWalkAfterRead(walk, *origin, path) : FromWalk(walk);
    if (walked.Failed()) return walked;
    // A path that names a folder has no file's place to take.
    if (at.name == ".") return Failure(EStep::kCreate, EISDIR);
    if (origin != nullptr && !SameFolder(at, *origin)) return Changed(at.shown);
    bool exists = false;
    struct stat old {};
    SResult checked = CheckOld(at, exists, old);
    // After a read, an entry refused now is one that was not there when it was read.
    if (origin != nullptr && checked.failedStep == EStep::kUntrusted) return Changed(at.shown);
    if (checked.Failed()) return checked;
    if (origin != nullptr && !SameFile(exists, old, *origin)) return Changed(at.shown);
    const struct stat* replaced = exists ? &old : nullptr;
    std::string temporary;
    CFd file(CreateTemporary(at.folder, at.name, temporary));
    if (file.Get() < 0) return Failure(EStep::kCreate, errno);
    struct stat made {};
    SResult result = FillTemporary(file, replaced, content, made);
    if (!result.Failed()) result = Install(at, temporary, replaced);
    if (result.Failed()) {
        unlinkat(at.folder.Get(), temporary.c_str(), 0);
        return result;
    }
    // Past the rename the temporary name is no longer this save's to remove.
    if (SResult given = GiveToOwner(at, file, made, replaced); given.Failed()) return given;
    SyncFolder(at.folder);
    // A later save replaces what this one wrote, and nothing else.
    if (origin != nullptr) *origin = SOrigin::Of(at, std::move(file));
    return {};
}
