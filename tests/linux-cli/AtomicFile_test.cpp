#include "AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "CliTestSupport.h"
#include "common/SudoCaller.h"

namespace {

using clitest::ScratchDir;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesContentAndKeepsItOwnerOnly) {
    ScratchDir dir;
    const std::string path = dir.Path("file");
    clitest::WriteFile(path, "old content that is longer than the new one");
    chmod(path.c_str(), 0644);
    const mode_t oldMask = umask(0);
    const CAtomicFile::SResult result = CAtomicFile::Replace(path, "new");
    umask(oldMask);
    ASSERT_FALSE(result.Failed());
    EXPECT_EQ(clitest::ReadFile(path), "new");
    EXPECT_EQ(clitest::FileMode(path), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, MissingFolderFailsAtCreation) {
    ScratchDir dir;
    const CAtomicFile::SResult result = CAtomicFile::Replace(dir.Path("no/file"), "x");
    EXPECT_EQ(result.failedStep, CAtomicFile::EStep::kCreate);
    EXPECT_EQ(result.systemError, ENOENT);
}

TEST(AtomicFile, RenameOntoAFolderFailsAndCleansUp) {
    ScratchDir dir;
    fs::create_directories(dir.Path("taken/inner"));
    const CAtomicFile::SResult result = CAtomicFile::Replace(dir.Path("taken"), "x");
    EXPECT_EQ(result.failedStep, CAtomicFile::EStep::kRename);
    EXPECT_TRUE(fs::is_directory(dir.Path("taken/inner")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
    ScratchDir dir;
    fs::create_directories(dir.Path("real"));
    clitest::WriteFile(dir.Path("real/node.conf"), "old");
    fs::create_symlink(dir.Path("real/node.conf"), dir.Path("link.conf"));
    ASSERT_FALSE(CAtomicFile::Replace(dir.Path("link.conf"), "new").Failed());
    EXPECT_TRUE(fs::is_symlink(dir.Path("link.conf")));
    EXPECT_EQ(clitest::ReadFile(dir.Path("real/node.conf")), "new");
}

// An administrator who edits the file of the user who called sudo leaves it that user's; mode
// stays 0600. The file of any other user is not written at all.
TEST(AtomicFile, ReplacedFileKeepsItsOwnerAndGroup) {
    for (const bool calledSudo : {true, false}) {
        SCOPED_TRACE(calledSudo ? "the owner called sudo" : "another user's file");
        sudo_test::ScopedSudoCaller caller(calledSudo ? std::optional<uid_t>(12345) : std::nullopt);
        ScratchDir dir;
        const std::string path = dir.Path("file");
        clitest::WriteFile(path, "old");
        ASSERT_EQ(chown(path.c_str(), 12345, 12346), 0);
        const CAtomicFile::SResult result = CAtomicFile::Replace(path, "new");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 12346u);
        if (!calledSudo) {
            EXPECT_EQ(result.failedStep, CAtomicFile::EStep::kUntrusted);
            EXPECT_EQ(result.entry, path);
            EXPECT_EQ(clitest::ReadFile(path), "old");
            continue;
        }
        ASSERT_FALSE(result.Failed());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(clitest::ReadFile(path), "new");
    }
}

// In a folder that everyone can write and that is sticky, another user may plant the entry at
// the path: a link to a file of root's, or a file of their own that would then keep root's
// secrets for them. Such an entry is refused; one of the user running the program, or of the
// folder's owner, is used, and so is every entry in folders that only root and the caller can
// write. A folder that others can write without the sticky bit, or that belongs to another
// user, is refused itself: whoever can write it can swap any entry in it.
TEST(AtomicFile, EntriesOfOthersInSharedStickyFoldersAreRefused) {
    constexpr uid_t kOther = 12345;
    enum ERefused { kNothing, kTheEntry, kTheFolder };
    struct SCase {
        const char* label;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t entryOwner;
        bool link;
        ERefused refused;
    };
    const SCase cases[] = {
        {"other's link, sticky world-writable", 01777, 0, kOther, true, kTheEntry},
        {"other's file, sticky world-writable", 01777, 0, kOther, false, kTheEntry},
        {"own link, sticky world-writable", 01777, 0, 0, true, kNothing},
        {"folder owner's link, sticky world-writable folder of another user", 01777, kOther, kOther,
         true, kTheFolder},
        {"other's link, world-writable, not sticky", 00777, 0, kOther, true, kTheFolder},
        {"other's link, sticky, not world-writable", 01775, 0, kOther, true, kNothing},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string secret = dir.Path("secret");
        clitest::WriteFile(secret, "root's own");
        const std::string shared = dir.Path("shared");
        ASSERT_TRUE(fs::create_directory(shared));
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
        const std::string entry = shared + "/brenx.conf";
        if (c.link) {
            fs::create_symlink(secret, entry);
        } else {
            clitest::WriteFile(entry, "planted");
        }
        ASSERT_EQ(lchown(entry.c_str(), c.entryOwner, c.entryOwner), 0);

        const bool used = c.refused == kNothing;
        std::string target;
        const CAtomicFile::SResult checked = CAtomicFile::TrustedPath(entry, target);
        EXPECT_EQ(checked.failedStep,
                  used ? CAtomicFile::EStep::kNone : CAtomicFile::EStep::kUntrusted);
        EXPECT_EQ(target,
                  used ? (c.link ? secret : entry) : (c.refused == kTheEntry ? entry : shared));
        const CAtomicFile::SResult replaced = CAtomicFile::Replace(entry, "new");
        EXPECT_EQ(replaced.failedStep, checked.failedStep);
        EXPECT_EQ(replaced.entry, used ? "" : target);
        EXPECT_EQ(clitest::ReadFile(c.link ? secret : entry),
                  used ? "new" : (c.link ? "root's own" : "planted"));
        EXPECT_EQ(fs::is_symlink(entry), c.link);
    }
}

// Each link of a chain is judged where it lies: a trusted link that leads to another user's
// link in a shared sticky folder is refused there.
TEST(AtomicFile, EveryLinkOfAChainIsJudged) {
    ScratchDir dir;
    const std::string secret = dir.Path("secret");
    clitest::WriteFile(secret, "root's own");
    const std::string shared = dir.Path("shared");
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_symlink(secret, shared + "/planted");
    ASSERT_EQ(lchown((shared + "/planted").c_str(), 12345, 12345), 0);
    fs::create_symlink(shared + "/planted", dir.Path("node.conf"));
    std::string target;
    EXPECT_EQ(CAtomicFile::TrustedPath(dir.Path("node.conf"), target).failedStep,
              CAtomicFile::EStep::kUntrusted);
    EXPECT_EQ(target, shared + "/planted");
    EXPECT_TRUE(CAtomicFile::Replace(dir.Path("node.conf"), "new").Failed());
    EXPECT_EQ(clitest::ReadFile(secret), "root's own");
}

}  // namespace
