#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A file's access-control list as the kernel hands it out in the extended attribute
// "system.posix_acl_access": a 4-byte version, then one 8-byte entry per grant, every field
// little-endian. Where a list exists, the group bits of the file's mode are only its mask, so
// the mode alone does not say who may write.
namespace PosixAcl {

constexpr const char* kAttribute = "system.posix_acl_access";
constexpr uint32_t kVersion = 2;
constexpr std::size_t kHeaderLength = 4;
constexpr std::size_t kEntryLength = 8;  // u16 tag, u16 permissions, u32 user or group id

// Entry tags.
constexpr uint16_t kUserObj = 0x01;   // the file's owner
constexpr uint16_t kUser = 0x02;      // a named user
constexpr uint16_t kGroupObj = 0x04;  // the file's group
constexpr uint16_t kGroup = 0x08;     // a named group
constexpr uint16_t kMask = 0x10;      // the most that kUser, kGroupObj and kGroup entries grant
constexpr uint16_t kOther = 0x20;     // everyone else

constexpr uint16_t kRead = 0x04;
constexpr uint16_t kWrite = 0x02;
constexpr uint16_t kExecute = 0x01;

struct SEntry {
    uint16_t tag = 0;
    uint16_t permissions = 0;
    uint32_t id = 0;  // kUser and kGroup only
};

// The entries of an attribute's value; false when it is not a list of this version, holds a tag
// or permission bits that no list has, or is not shaped as the kernel keeps every list (one
// owner, one owning-group and one others entry, at most one mask, a mask with any named entry).
bool Parse(const uint8_t* data, std::size_t length, std::vector<SEntry>& entries);

// What an entry grants in effect: the mask limits named users and every group.
uint16_t Granted(const SEntry& entry, const std::vector<SEntry>& entries);

enum class ERead {
    kNone,    // no list (or a file system that keeps none): the mode says all
    kRead,    // entries holds the list
    kFailed,  // a list that could not be read or parsed: errno tells why, EINVAL when unparsed
};

// The access list of an open file, from its descriptor (an O_PATH one too): what is read is the
// very file that was opened, never whatever its path leads to by now.
ERead Read(int fd, std::vector<SEntry>& entries);

}  // namespace PosixAcl
