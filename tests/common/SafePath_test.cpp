// How the walker reads a path: links on the way (relative and absolute), "..", ".", repeated and
// trailing slashes, and where it stops. Which owners and modes it refuses is shown where the
// refusals matter, in the configuration file's and the capture folder's tests.

#include "SafePath.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/SudoCaller.h"

namespace {

namespace fs = std::filesystem;
using EFailure = CSafePath::EFailure;

constexpr uid_t kNobody = 65534;

// T/real/{f,sub/}, T/rel -> real, T/abs -> T/real, T/loop -> loop, a shared sticky folder
// holding another user's link to T/real, and another user's private folder holding a link to
// T/real (made by root, but the folder's owner may swap it at any moment).
class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/brenx-safepath.XXXXXX";
        mRoot = mkdtemp(pattern);
        fs::create_directories(Path("real/sub"));
        std::ofstream(Path("real/f")) << "f";
        fs::create_symlink("real", Path("rel"));
        fs::create_symlink(Path("real"), Path("abs"));
        fs::create_symlink("loop", Path("loop"));
        fs::create_directory(Path("shared"));
        fs::permissions(Path("shared"), static_cast<fs::perms>(01777));
        fs::create_symlink(Path("real"), Path("shared/theirs"));
        lchown(Path("shared/theirs").c_str(), kNobody, kNobody);
        fs::create_directory(Path("home"));
        fs::create_symlink(Path("real"), Path("home/l"));
        chown(Path("home").c_str(), kNobody, kNobody);
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }
    std::string Path(const std::string& name) const { return mRoot + "/" + name; }
    const std::string& Root() const { return mRoot; }

private:
    std::string mRoot;
};

ino_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SafePath, WalkToEntryFollowsTheWayAsTheKernelWouldWhereItMay) {
    ASSERT_EQ(geteuid(), 0u) << "another user's link needs root to make";
    Tree t;
    struct SCase {
        std::string path;
        EFailure failure;
        int error;
        std::string folder;  // the folder holding the last entry, or the entry that failed
        std::string name;
        std::optional<uid_t> sudoCaller = std::nullopt;  // SUDO_UID
    };
    const SCase cases[] = {
        {t.Path("rel/f"), EFailure::kNone, 0, t.Path("real"), "f"},
        {t.Path("abs//sub/../f"), EFailure::kNone, 0, t.Path("real"), "f"},
        {t.Path("rel/./sub/"), EFailure::kNone, 0, t.Path("real/sub"), "."},
        {t.Path("rel/sub/."), EFailure::kNone, 0, t.Path("real/sub"), "."},
        {t.Path("real/sub/.."), EFailure::kNone, 0, t.Path("real"), "."},
        {t.Path("new.conf"), EFailure::kNone, 0, t.Root(), "new.conf"},
        {"/", EFailure::kNone, 0, "/", "."},
        {t.Path("loop"), EFailure::kSystem, ELOOP, t.Path("loop"), ""},
        {t.Path("missing/f"), EFailure::kSystem, ENOENT, t.Path("missing"), ""},
        {t.Path("real/f/x"), EFailure::kSystem, ENOTDIR, t.Path("real/f"), ""},
        {t.Path("shared/theirs/f"), EFailure::kUntrusted, EPERM, t.Path("shared/theirs"), ""},
        // Another user's folder is theirs to swap: only that of the user who called sudo is
        // looked into, and even there that user's links are not followed.
        {t.Path("home/l"), EFailure::kUntrusted, EPERM, t.Path("home/l"), "", kNobody},
        {t.Path("home/l/f"), EFailure::kUntrusted, EPERM, t.Path("home/l"), "", kNobody},
        {t.Path("home/new.conf"), EFailure::kUntrusted, EPERM, t.Path("home"), ""},
        {t.Path("home/new.conf"), EFailure::kNone, 0, t.Path("home"), "new.conf", kNobody},
        {t.Path("home/new.conf"), EFailure::kUntrusted, EPERM, t.Path("home"), "", kNobody + 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path + (c.sudoCaller ? ", SUDO_UID " + std::to_string(*c.sudoCaller) : ""));
        sudo_test::ScopedSudoCaller caller(c.sudoCaller);
        CSafePath::SLocation at;
        const CSafePath::SResult walked = CSafePath::WalkToEntry(c.path, at);
        EXPECT_EQ(walked.failure, c.failure);
        EXPECT_EQ(walked.systemError, c.error);
        if (walked.Failed()) {
            EXPECT_EQ(walked.entry, c.folder);
            continue;
        }
        EXPECT_EQ(InodeOf(at.folder.Get()), InodeOf(c.folder));
        EXPECT_EQ(at.name, c.name);
    }
}

TEST(SafePath, RelativePathsStartAtTheCurrentFolder) {
    Tree t;
    const fs::path before = fs::current_path();
    fs::current_path(t.Root());
    CSafePath::SLocation at;
    const CSafePath::SResult walked = CSafePath::WalkToEntry("rel/../real//f", at);
    fs::current_path(before);
    ASSERT_FALSE(walked.Failed()) << walked.entry;
    EXPECT_EQ(InodeOf(at.folder.Get()), InodeOf(t.Path("real")));
    EXPECT_EQ(at.name, "f");
    EXPECT_EQ(at.shown, "real/../real/f");  // as walked: the link replaced by its target
}

// The folder asked for is never a link, however the path ends; links above it are followed by
// the same rule as for a file.
TEST(SafePath, WalkToFolderNeverFollowsTheLastEntry) {
    ASSERT_EQ(geteuid(), 0u) << "another user's folder needs root to make";
    Tree t;
    struct SCase {
        std::string path;
        EFailure failure;
        std::string folder;
    };
    const SCase cases[] = {
        {t.Path("rel"), EFailure::kLink, ""},
        {t.Path("rel/"), EFailure::kLink, ""},
        {t.Path("rel/."), EFailure::kLink, ""},
        {t.Path("abs//./"), EFailure::kLink, ""},
        {t.Path("rel/sub"), EFailure::kNone, t.Path("real/sub")},
        {t.Path("real/sub/"), EFailure::kNone, t.Path("real/sub")},
        {t.Path("real/sub/.."), EFailure::kNone, t.Path("real")},
        {t.Path("home/l/sub"), EFailure::kUntrusted, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        CSafePath::CFd folder;
        const CSafePath::SResult walked = CSafePath::WalkToFolder(c.path, folder);
        EXPECT_EQ(walked.failure, c.failure);
        if (!walked.Failed()) {
            EXPECT_EQ(InodeOf(folder.Get()), InodeOf(c.folder));
        }
    }
}

// Only a plain decimal user id in SUDO_UID names the user who called sudo; anything else, which
// sudo never leaves, names nobody rather than whatever number a lax reading would make of it.
TEST(SafePath, OnlyAPlainUserIdNamesTheSudoCaller) {
    ASSERT_EQ(geteuid(), 0u) << "the user who called sudo counts only for root";
    struct SCase {
        const char* text;
        bool accepted;
    };
    const SCase cases[] = {
        {"65534", true},
        {"065534", true},
        {"", false},
        {" 65534", false},
        {"65534 ", false},
        {"+65534", false},
        {"65534x", false},
        {"0x fffe", false},
        {"-1", false},
        {"4294967295", false},
        {"4294967296065534", false},
        {"65533", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string("SUDO_UID=\"") + c.text + "\"");
        sudo_test::ScopedSudoCaller caller(std::nullopt);
        setenv("SUDO_UID", c.text, 1);
        EXPECT_EQ(CSafePath::AcceptedOwner(kNobody), c.accepted);
        EXPECT_TRUE(CSafePath::AcceptedOwner(0));
    }
    sudo_test::ScopedSudoCaller none(std::nullopt);
    EXPECT_FALSE(CSafePath::AcceptedOwner(kNobody));
}

}  // namespace
