#include "AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

CAtomicFile::SResult Failure(CAtomicFile::EStep step, int error) { return {step, error}; }

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's links

fs::path FolderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The rule of the kernel's fs.protected_symlinks, which is off on many hosts: an entry in a
// sticky, world-writable folder counts only when its owner is the user running the program or
// the folder's owner.
bool EntryTrusted(const fs::path& entry, const struct stat& entryStat) {
    struct stat folder {};
    if (stat(FolderOf(entry).c_str(), &folder) != 0) return false;
    const mode_t sharedSticky = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & sharedSticky) != sharedSticky) return true;
    return entryStat.st_uid == geteuid() || entryStat.st_uid == folder.st_uid;
}

bool ReadLink(const fs::path& link, fs::path& target) {
    std::vector<char> buffer(PATH_MAX);
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
    const fs::path content(std::string(buffer.data(), static_cast<std::size_t>(n)));
    target = content.is_absolute() ? content : FolderOf(link) / content;
    return true;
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
void SyncFolder(const fs::path& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The file replaced stays with whom it belonged to: an administrator editing another user's file
// must not take it over. Only root or the owner can give it to the owner; anyone else fails here
// rather than silently changing who owns the file.
bool TakeOwner(int fd, const fs::path& target) {
    struct stat old {};
    if (lstat(target.c_str(), &old) != 0) return errno == ENOENT;
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return true;
    return fchown(fd, old.st_uid, old.st_gid) == 0;
}

// Writes and flushes the temporary file; the descriptor is closed in every case.
CAtomicFile::SResult FillTemporary(int fd, const fs::path& target, std::string_view content) {
    if (!TakeOwner(fd, target) || fchmod(fd, kOwnerOnly) != 0 || !WriteAll(fd, content)) {
        int error = errno;
        close(fd);
        return Failure(CAtomicFile::EStep::kWrite, error);
    }
    if (fsync(fd) != 0) {
        int error = errno;
        close(fd);
        return Failure(CAtomicFile::EStep::kSync, error);
    }
    // Some file systems report a delayed write error only at close.
    if (close(fd) != 0) return Failure(CAtomicFile::EStep::kWrite, errno);
    return {};
}

}  // namespace

CAtomicFile::SResult CAtomicFile::TrustedPath(const std::string& path, std::string& target) {
    fs::path entry = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        target = entry.string();
        struct stat st {};
        // What is not there (yet) or cannot be looked at is for the open or create to report.
        if (lstat(entry.c_str(), &st) != 0) return {};
        if (!EntryTrusted(entry, st)) return Failure(EStep::kUntrusted, EPERM);
        if (!S_ISLNK(st.st_mode)) return {};
        if (!ReadLink(entry, entry)) return {};
    }
    // Links without end: nothing can be opened or created there.
    return Failure(EStep::kCreate, ELOOP);
}

CAtomicFile::SResult CAtomicFile::Replace(const std::string& path, std::string_view content) {
    std::string resolved;
    if (SResult trusted = TrustedPath(path, resolved); trusted.Failed()) return trusted;
    const fs::path target = resolved;
    const fs::path folder = FolderOf(target);
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file exclusively with mode 0600: nobody else can read it or have
    // slipped in a file of their own under that name.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Failure(EStep::kCreate, errno);
    SResult result = FillTemporary(fd, target, content);
    if (!result.Failed() && rename(name.data(), target.c_str()) != 0) {
        result = Failure(EStep::kRename, errno);
    }
    if (result.Failed()) {
        unlink(name.data());
        return result;
    }
    SyncFolder(folder);
    return result;
}
