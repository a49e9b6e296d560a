#include "SafePath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "PosixAcl.h"

namespace {

using CFd = CSafePath::CFd;
using SResult = CSafePath::SResult;

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's links
// A folder is only looked into and named by its descriptor, which needs no read permission.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewFolderMode = 0777;  // less the umask, as mkdir -p makes them

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The user whose id sudo left in SUDO_UID, when the program runs as root: "sudo brenx edit
// my.conf" edits a file in that user's home. Only a plain decimal number counts; anything else
// names nobody, and a program that does not run as root has no caller to trust but itself.
bool SudoCaller(uid_t uid) {
    if (geteuid() != 0) return false;
    const char* text = getenv("SUDO_UID");
    if (text == nullptr || *text == '\0') return false;
    uintmax_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<uintmax_t>(*c - '0');
        if (value >= static_cast<uid_t>(-1)) return false;
    }
    return value == uid;
}

bool TrustedGroup(gid_t gid) { return gid == 0 || gid == getegid(); }

// Group write counts as others' unless the group is root's or the caller's own.
bool ModeLetsOthersWrite(const struct stat& folder) {
    const bool foreignGroup = !TrustedGroup(folder.st_gid);
    return (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && foreignGroup);
}

// With a list, the mode's group bits are only its mask: what counts is what each entry grants
// within it. A grant to root, the caller or the folder's owner lets nobody new in; the groups
// are judged as the mode's group is.
bool AclLetsOthersWrite(const struct stat& folder, const std::vector<PosixAcl::SEntry>& entries) {
    for (const PosixAcl::SEntry& entry : entries) {
        if ((PosixAcl::Granted(entry, entries) & PosixAcl::kWrite) == 0) continue;
        switch (entry.tag) {
            case PosixAcl::kUser:
                if (!TrustedOwner(entry.id) && entry.id != folder.st_uid) return true;
                break;
            case PosixAcl::kGroupObj:
                if (!TrustedGroup(folder.st_gid)) return true;
                break;
            case PosixAcl::kGroup:
                if (!TrustedGroup(entry.id)) return true;
                break;
            case PosixAcl::kOther:
                return true;
            default:
                break;
        }
    }
    return false;
}

bool OthersCanWrite(int fd, const struct stat& folder) {
    std::vector<PosixAcl::SEntry> entries;
    switch (PosixAcl::Read(fd, entries)) {
        case PosixAcl::ERead::kNone:
            return ModeLetsOthersWrite(folder);
        case PosixAcl::ERead::kRead:
            return AclLetsOthersWrite(folder, entries);
        case PosixAcl::ERead::kFailed:
            break;
    }
    // A list that cannot be read may grant anyone anything.
    return true;
}

bool Shared(const CSafePath::SFolder& folder) {
    return (folder.status.st_mode & S_ISVTX) != 0 && folder.othersCanWrite;
}

// Why a folder that users other than root, the caller and its owner can write may not be looked
// into.
const char* WriteRefusal(const CSafePath::SFolder& folder) {
    if (!folder.othersCanWrite) return nullptr;
    // Whoever can write a folder can swap what it holds, unless the sticky bit keeps them to
    // their own entries.
    if ((folder.status.st_mode & S_ISVTX) == 0) return CSafePath::kOpenFolder;
    // The owner of a sticky folder can still take away any entry of others in it.
    if (!TrustedOwner(folder.status.st_uid)) return CSafePath::kOthersFolder;
    return nullptr;
}

// "a", "b/", "/x" → components without the empty ones and ".", which change nothing; ".." is
// kept, as it leads to the parent of the folder actually reached (a link's target's parent).
std::deque<std::string> Split(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string Join(const std::string& shown, const std::string& name) {
    if (shown.empty()) return name;
    return shown.back() == '/' ? shown + name : shown + "/" + name;
}

SResult System(int error, const std::string& entry) {
    return {CSafePath::EFailure::kSystem, error, entry, {}, false};
}

SResult Untrusted(const std::string& entry, const char* reason) {
    return {CSafePath::EFailure::kUntrusted, EPERM, entry, reason, false};
}

enum class EMode { kEntry, kFolder };

// One walk in progress: the folder reached, as checked, and what is left of the path.
class CWalk {
public:
    CWalk(EMode mode, bool createFolders) : mMode(mode), mCreate(createFolders) {}

    SResult Run(const std::string& path, CFd& folder, CSafePath::SFolder& checked,
                std::string& name, std::string& shown);

private:
    bool Start(bool absolute);
    SResult Step(const std::string& part, bool last, bool& done, std::string& name);
    SResult FollowLink(const std::string& part, const struct stat& link);
    int OpenFolder(const std::string& part);

    EMode mMode;
    bool mCreate;
    bool mNamesFolder = false;
    std::deque<std::string> mRest;
    CFd mFd;
    CSafePath::SFolder mFolder;
    std::string mShown;
    int mHops = 0;
};

bool CWalk::Start(bool absolute) {
    mFd.Reset(open(absolute ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
    mShown = absolute ? "/" : "";
    return mFd.Get() >= 0;
}

SResult CWalk::Run(const std::string& path, CFd& folder, CSafePath::SFolder& checked,
                   std::string& name, std::string& shown) {
    if (path.empty()) return System(ENOENT, path);
    mRest = Split(path);
    mNamesFolder = CSafePath::NamesFolder(path);
    if (!Start(path[0] == '/')) return System(errno, path.substr(0, 1));
    bool done = false;
    while (!mRest.empty() && !done) {
        std::string part = std::move(mRest.front());
        mRest.pop_front();
        if (SResult step = Step(part, mRest.empty(), done, name); step.Failed()) return step;
    }
    if (!done) {
        // The path names a folder: its own entry, ".", is what the caller gets.
        if (!CSafePath::CheckFolder(mFd.Get(), mFolder)) return System(errno, mShown);
        if (mMode == EMode::kEntry) {
            if (const char* refusal = CSafePath::FolderRefusal(mFolder)) {
                return Untrusted(mShown.empty() ? "." : mShown, refusal);
            }
        }
        name = ".";
    }
    folder = std::move(mFd);
    checked = mFolder;
    shown = mShown.empty() ? "." : mShown;
    return {};
}

int CWalk::OpenFolder(const std::string& part) {
    int fd = openat(mFd.Get(), part.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && mCreate) {
        // Made here, then opened and checked like any other: someone who slips in an entry of
        // their own between the two is judged as if it had been there all along.
        if (mkdirat(mFd.Get(), part.c_str(), kNewFolderMode) != 0 && errno != EEXIST) return -1;
        fd = openat(mFd.Get(), part.c_str(), kFolderFlags);
    }
    return fd;
}

// Looks up one entry in the folder reached so far; done when it is the last entry of a file.
SResult CWalk::Step(const std::string& part, bool last, bool& done, std::string& name) {
    if (!CSafePath::CheckFolder(mFd.Get(), mFolder)) return System(errno, mShown);
    if (const char* refusal = CSafePath::FolderRefusal(mFolder)) {
        return Untrusted(mShown.empty() ? "." : mShown, refusal);
    }
    const std::string here = Join(mShown, part);
    struct stat entry {};
    if (last && mMode == EMode::kEntry && !mNamesFolder && part != "..") {
        if (fstatat(mFd.Get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
            return FollowLink(part, entry);
        }
        // What is there (if anything) is the caller's to open and judge.
        name = part;
        mShown = here;
        done = true;
        return {};
    }
    CFd next(OpenFolder(part));
    if (next.Get() < 0) {
        const int error = errno;
        // A link in a folder's place opens as no folder at all.
        const bool link = (error == ENOTDIR || error == ELOOP) &&
                          fstatat(mFd.Get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(entry.st_mode);
        if (!link) {
            SResult failed = System(error, here);
            struct stat there {};
            failed.atLastFolder =
                mMode == EMode::kEntry && !mNamesFolder && mRest.size() == 1 &&
                fstatat(mFd.Get(), part.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
            return failed;
        }
        if (last && mMode == EMode::kFolder) {
            return {CSafePath::EFailure::kLink, ELOOP, here, "a symbolic link", false};
        }
        return FollowLink(part, entry);
    }
    if (fstat(next.Get(), &entry) != 0) return System(errno, here);
    // Nobody plants a "..": it is the parent of what was reached, and is checked as a folder
    // when a name is looked up in it. The folder asked for by WalkToFolder is its caller's to
    // judge, by rules of its own.
    const bool judged = part != ".." && !(last && mMode == EMode::kFolder);
    const char* refusal = judged ? CSafePath::EntryRefusal(mFolder, entry) : nullptr;
    if (refusal != nullptr) return Untrusted(here, refusal);
    mFd = std::move(next);
    mShown = here;
    return {};
}

// The link's target takes the link's place in what is left of the path: a relative one from the
// folder that holds the link, an absolute one from the root.
SResult CWalk::FollowLink(const std::string& part, const struct stat& link) {
    const std::string here = Join(mShown, part);
    if (const char* refusal = CSafePath::EntryRefusal(mFolder, link)) {
        return Untrusted(here, refusal);
    }
    // Whoever owns the folder chose where its links lead, and can change that at any moment:
    // another user's link is no way to a file of root's, however private that user's folder is.
    if (!TrustedOwner(mFolder.status.st_uid))
        return Untrusted(here, CSafePath::kLinkInOthersFolder);
    if (++mHops > kMaxLinkHops) return System(ELOOP, here);
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = readlinkat(mFd.Get(), part.c_str(), buffer.data(), buffer.size());
    if (n < 0) return System(errno, here);
    if (n == 0 || static_cast<std::size_t>(n) >= buffer.size()) return System(ENOENT, here);
    const std::string target(buffer.data(), static_cast<std::size_t>(n));
    std::deque<std::string> parts = Split(target);
    mRest.insert(mRest.begin(), parts.begin(), parts.end());
    if (target[0] == '/' && !Start(true)) return System(errno, "/");
    return {};
}

}  // namespace

CSafePath::CFd& CSafePath::CFd::operator=(CFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int CSafePath::CFd::Release() { return std::exchange(mFd, -1); }

void CSafePath::CFd::Reset(int fd) {
    if (mFd >= 0) close(mFd);
    mFd = fd;
}

bool CSafePath::CheckFolder(int fd, SFolder& folder) {
    if (fstat(fd, &folder.status) != 0) return false;
    folder.othersCanWrite = OthersCanWrite(fd, folder.status);
    return true;
}

const char* CSafePath::FolderRefusal(const SFolder& folder) {
    if (const char* refusal = WriteRefusal(folder)) return refusal;
    // Whoever owns a folder can swap what it holds, whatever its mode: only the users that the
    // program acts for may own the folders it reads its settings from.
    return OwnerRefusal(folder.status);
}

bool CSafePath::AcceptedOwner(uid_t uid) { return TrustedOwner(uid) || SudoCaller(uid); }

const char* CSafePath::OwnerRefusal(const struct stat& entry) {
    if (AcceptedOwner(entry.st_uid)) return nullptr;
    return geteuid() == 0 ? kOthersEntryAsRoot : kOthersEntry;
}

const char* CSafePath::FileRefusal(const SFolder& folder, const struct stat& file) {
    if (const char* refusal = EntryRefusal(folder, file)) return refusal;
    return OwnerRefusal(file);
}

const char* CSafePath::EntryRefusal(const SFolder& folder, const struct stat& entry) {
    // The rule of the kernel's fs.protected_symlinks (off on many hosts), for every kind of
    // entry: in a shared sticky folder anybody may plant one, and only its owner can take it
    // away again.
    if (!Shared(folder)) return nullptr;
    if (entry.st_uid == geteuid() || entry.st_uid == folder.status.st_uid) return nullptr;
    return kInSharedFolder;
}

bool CSafePath::NamesFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string tail = slash == std::string::npos ? path : path.substr(slash + 1);
    return tail.empty() || tail == "." || tail == "..";
}

CSafePath::SResult CSafePath::WalkToEntry(const std::string& path, SLocation& location,
                                          bool createFolders) {
    CWalk walk(EMode::kEntry, createFolders);
    return walk.Run(path, location.folder, location.folderCheck, location.name, location.shown);
}

CSafePath::SResult CSafePath::WalkToFolder(const std::string& path, CFd& folder) {
    CWalk walk(EMode::kFolder, false);
    SFolder checked;
    std::string name, shown;
    return walk.Run(path, folder, checked, name, shown);
}
