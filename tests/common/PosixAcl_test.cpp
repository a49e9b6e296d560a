// The access-control list as the kernel keeps it: values written by the tests' own encoder of the
// kernel's format, and lists the kernel itself stored, read back through an O_PATH descriptor.

#include "PosixAcl.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/AclTestSupport.h"

namespace {

namespace at = acl_test;

std::vector<PosixAcl::SEntry> Parsed(const std::string& value, bool& ok) {
    std::vector<PosixAcl::SEntry> entries;
    ok = PosixAcl::Parse(reinterpret_cast<const uint8_t*>(value.data()), value.size(), entries);
    return entries;
}

const std::vector<at::SEntry> kNamedUser = {{at::kUserObj, at::kRwx},
                                            {at::kUser, at::kRwx, 65534},
                                            {at::kGroupObj, at::kRwx},
                                            {at::kMask, at::kRx},
                                            {at::kOther, 02}};

TEST(PosixAcl, EntriesAreReadAsTheKernelWritesThem) {
    bool ok = false;
    const std::vector<PosixAcl::SEntry> entries = Parsed(at::Encode(kNamedUser), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), kNamedUser.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].tag, kNamedUser[i].tag) << i;
        EXPECT_EQ(entries[i].permissions, kNamedUser[i].permissions) << i;
    }
    EXPECT_EQ(entries[1].id, 65534u);
    // The mask (r-x) takes write from the named user and the owning group, not from the owner
    // or from everyone else.
    EXPECT_EQ(PosixAcl::Granted(entries[0], entries), at::kRwx);
    EXPECT_EQ(PosixAcl::Granted(entries[1], entries), at::kRx);
    EXPECT_EQ(PosixAcl::Granted(entries[2], entries), at::kRx);
    EXPECT_EQ(PosixAcl::Granted(entries[4], entries), 02);
}

TEST(PosixAcl, WhatIsNoListIsRefused) {
    std::string wrongVersion = at::Encode(kNamedUser);
    wrongVersion[0] = 1;
    // Lists of the kernel's shape but for one entry: only the entry's tag or bits can refuse
    // them.
    const at::SEntry owner{at::kUserObj, at::kRwx}, group{at::kGroupObj, at::kRx},
        other{at::kOther, at::kRx};
    std::string unknownTag = at::Encode({owner, group, other, {0x40, 0}});
    std::string twoTagsInOne = at::Encode({owner, group, other, {at::kUserObj | at::kOther, 0}});
    std::string unknownPermission =
        at::Encode({owner, {at::kUser, 010, 65534}, group, {at::kMask, at::kRwx}, other});
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"empty", ""},
        {"a cut header", at::Encode({}).substr(0, 3)},
        {"another version", wrongVersion},
        {"a cut entry", at::Encode(kNamedUser).substr(0, 4 + 8 + 7)},
        {"an unknown tag", unknownTag},
        {"two tags in one", twoTagsInOne},
        {"unknown permission bits", unknownPermission},
    };
    for (const auto& c : cases) {
        bool ok = true;
        Parsed(c.value, ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

// Only lists shaped as the kernel stores them are taken: anything else, such as a file system
// handing out unchecked attributes could give, says nothing about who may write and must count
// as unreadable rather than as a list that grants nobody anything.
TEST(PosixAcl, OnlyListsShapedAsTheKernelKeepsThemAreTaken) {
    const at::SEntry owner{at::kUserObj, at::kRwx}, group{at::kGroupObj, at::kRx},
        other{at::kOther, at::kRx}, mask{at::kMask, at::kRx}, named{at::kUser, at::kRwx, 65534},
        namedGroup{at::kGroup, at::kRwx, 65534};
    const struct {
        const char* name;
        std::vector<at::SEntry> entries;
        bool taken;
    } cases[] = {
        {"the three entries of a mode", {owner, group, other}, true},
        {"a mask without named entries", {owner, group, mask, other}, true},
        {"a named user with its mask", {owner, named, group, mask, other}, true},
        {"a named group with its mask", {owner, group, namedGroup, mask, other}, true},
        {"no entries at all", {}, false},
        {"no owner", {group, other}, false},
        {"no owning group", {owner, other}, false},
        {"no others", {owner, group}, false},
        {"two owners", {owner, owner, group, other}, false},
        {"two owning groups", {owner, group, group, other}, false},
        {"two others", {owner, group, other, other}, false},
        {"two masks", {owner, named, group, mask, mask, other}, false},
        {"a named user without a mask", {owner, named, group, other}, false},
        {"a named group without a mask", {owner, group, namedGroup, other}, false},
        {"named entries alone", {named, namedGroup, mask}, false},
    };
    for (const auto& c : cases) {
        bool ok = !c.taken;
        const std::vector<PosixAcl::SEntry> entries = Parsed(at::Encode(c.entries), ok);
        EXPECT_EQ(ok, c.taken) << c.name;
        if (!c.taken) {
            EXPECT_TRUE(entries.empty()) << c.name;
        }
    }
}

// A folder's list is read from a descriptor that can only name it (all a walk holds); one
// without a list has none to read.
TEST(PosixAcl, ListOfAnOpenFolderIsReadFromItsDescriptor) {
    char pattern[] = "/tmp/brenx-acl.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<PosixAcl::SEntry> entries;
    EXPECT_EQ(PosixAcl::Read(fd, entries), PosixAcl::ERead::kNone);
    EXPECT_TRUE(entries.empty());
    const int set = at::SetAccessAcl(folder, kNamedUser);
    if (set == 0) {
        EXPECT_EQ(PosixAcl::Read(fd, entries), PosixAcl::ERead::kRead);
        ASSERT_EQ(entries.size(), kNamedUser.size());
        EXPECT_EQ(entries[1].tag, at::kUser);
        EXPECT_EQ(entries[1].id, 65534u);
        EXPECT_EQ(entries[3].permissions, at::kRx);
    }
    close(fd);
    std::filesystem::remove_all(folder);
    if (set == ENOTSUP) GTEST_SKIP() << "the file system keeps no access-control lists";
    EXPECT_EQ(set, 0);
}

}  // namespace
