#include "PosixAcl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace PosixAcl {

namespace {

constexpr uint16_t kAllTags = kUserObj | kUser | kGroupObj | kGroup | kMask | kOther;
constexpr uint16_t kAllPermissions = kRead | kWrite | kExecute;
constexpr int kSizeTries = 3;  // the list may grow between asking its size and reading it

uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool KnownTag(uint16_t tag) { return tag != 0 && (tag & (tag - 1)) == 0 && (tag & kAllTags); }

// The shape of every list the kernel stores: one entry each for the owner, the owning group and
// everyone else, at most one mask, and a mask as soon as anyone is named. Only a file system that
// hands out attributes unchecked could give anything else, and such a list says nothing reliable
// about who may write.
bool KernelShape(const std::vector<SEntry>& entries) {
    int owners = 0, groups = 0, others = 0, masks = 0, named = 0;
    for (const SEntry& entry : entries) {
        owners += entry.tag == kUserObj;
        groups += entry.tag == kGroupObj;
        others += entry.tag == kOther;
        masks += entry.tag == kMask;
        named += entry.tag == kUser || entry.tag == kGroup;
    }
    return owners == 1 && groups == 1 && others == 1 && masks <= 1 && (named == 0 || masks == 1);
}

// An O_PATH descriptor, which is all a walk holds of a folder, has no attribute calls of its own
// on most kernels. Its /proc name is a link to the very folder it holds, not a new look-up by
// path; without /proc, the folder's own "." opened from the descriptor is that folder too.
ssize_t Get(int fd, void* buffer, std::size_t size) {
    ssize_t n = fgetxattr(fd, kAttribute, buffer, size);
    if (n >= 0 || errno != EBADF) return n;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    n = getxattr(self.c_str(), kAttribute, buffer, size);
    if (n >= 0 || errno != ENOENT) return n;
    const int opened = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return -1;
    n = fgetxattr(opened, kAttribute, buffer, size);
    const int error = errno;
    close(opened);
    errno = error;
    return n;
}

}  // namespace

bool Parse(const uint8_t* data, std::size_t length, std::vector<SEntry>& entries) {
    entries.clear();
    if (length < kHeaderLength || (length - kHeaderLength) % kEntryLength != 0) return false;
    if (Le32(data) != kVersion) return false;
    for (std::size_t at = kHeaderLength; at < length; at += kEntryLength) {
        SEntry entry{Le16(data + at), Le16(data + at + 2), Le32(data + at + 4)};
        if (!KnownTag(entry.tag) || (entry.permissions & ~kAllPermissions) != 0) return false;
        entries.push_back(entry);
    }
    if (KernelShape(entries)) return true;
    entries.clear();
    return false;
}

uint16_t Granted(const SEntry& entry, const std::vector<SEntry>& entries) {
    if (entry.tag != kUser && entry.tag != kGroupObj && entry.tag != kGroup)
        return entry.permissions;
    uint16_t mask = kAllPermissions;  // a list without named entries needs no mask
    for (const SEntry& other : entries)
        if (other.tag == kMask) mask = other.permissions;
    return entry.permissions & mask;
}

ERead Read(int fd, std::vector<SEntry>& entries) {
    entries.clear();
    for (int attempt = 0; attempt < kSizeTries; ++attempt) {
        const ssize_t size = Get(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENODATA || errno == ENOTSUP ? ERead::kNone : ERead::kFailed;
        }
        std::vector<uint8_t> value(static_cast<std::size_t>(size));
        const ssize_t n = Get(fd, value.data(), value.size());
        if (n < 0 && errno == ERANGE) continue;
        if (n < 0) return errno == ENODATA ? ERead::kNone : ERead::kFailed;
        if (Parse(value.data(), static_cast<std::size_t>(n), entries)) return ERead::kRead;
        errno = EINVAL;
        return ERead::kFailed;
    }
    errno = ERANGE;
    return ERead::kFailed;
}

}  // namespace PosixAcl
