#include "AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "CliTestSupport.h"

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

}  // namespace
