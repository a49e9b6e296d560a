#pragma once

// Access-control lists for the tests' folders, written as setfacl would write them, straight into
// the kernel's extended attribute (setfacl itself may be missing): the version 2, then per entry a
// 16-bit tag, 16-bit permissions and a 32-bit id, every field little-endian. The values are the
// kernel's own (its posix_acl.h and posix_acl_xattr.h), not those of the reader under test.

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace acl_test {

enum : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};
enum : uint16_t { kRx = 05, kRwx = 07 };
constexpr uint32_t kNoId = 0xFFFFFFFF;  // the entries that name nobody in particular

struct SEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id = kNoId;
};

// The attribute's value for these entries, which must come in the kernel's order (by tag, then
// by id).
inline std::string Encode(const std::vector<SEntry>& entries) {
    std::string value;
    auto put = [&value](uint32_t field, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(field >> (8 * i) & 0xFF));
    };
    put(2, 4);
    for (const SEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

// 0 when the list is set (the mode's group bits then show its mask); ENOTSUP (EOPNOTSUPP) where
// the file system keeps no lists, another errno otherwise.
inline int SetAccessAcl(const std::string& path, const std::vector<SEntry>& entries) {
    const std::string value = Encode(entries);
    return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0
               ? 0
               : errno;
}

}  // namespace acl_test
