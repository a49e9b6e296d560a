// Where the configuration file may be read from and written to when root runs the program: not
// through a folder or link that another user controls, and never into or out of an entry that
// another user swaps in while the program is at it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CliTestSupport.h"
#include "ConfigParser.h"
#include "common/AclTestSupport.h"
#include "common/SudoCaller.h"

namespace {

using clitest::Args;
using clitest::AsNobody;
using clitest::kNobody;
using clitest::kPinHashText;
using clitest::kRootConfig;
using clitest::kSalt;
using clitest::ParserConsole;
using clitest::ScratchDir;
namespace fs = std::filesystem;

const std::string kPlantedConfig =
    R"({"brenx_config": {"isServer": true, "serverName": "Planted Net"}})";
const std::string kInShared =
    "it is in a folder that everyone can write and belongs neither to you nor to the folder's "
    "owner";
const std::string kOpenFolder =
    "it is a folder that users other than root and you can write, and it is not sticky";
const std::string kOthersStickyFolder = "it is a folder of another user that others can write too";

void SetUpNode(CConfigParser& parser, const std::string& path) {
    parser.confFilePath = path;
    parser.isServer = false;
    parser.serverName = "Home Server";
    parser.clientName = "laptop-1";
    parser.instanceKey = "inst1";
    parser.logLevel = 2;
}

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A scratch folder that the other user can reach, with a shared sticky folder in it as /tmp is,
// and a folder of root's that holds a configuration the other user must not get at.
class SharedTree {
public:
    SharedTree() {
        chmod(mDir.Path().c_str(), 0755);
        fs::create_directory(Shared());
        chmod(Shared().c_str(), 01777);
        fs::create_directory(RootFolder());
        chmod(RootFolder().c_str(), 0700);
        clitest::WriteFile(RootFolder() + "/x.conf", kRootConfig);
    }
    std::string Path(const std::string& name) const { return mDir.Path(name); }
    std::string Shared() const { return mDir.Path("shared"); }
    std::string RootFolder() const { return mDir.Path("root-only"); }

private:
    ScratchDir mDir;
};

struct SPathCase {
    const char* label;
    // Builds the tree's entries and gives the path to use.
    std::function<std::string(const SharedTree&)> make;
    // What a run and an edit refuse, "Refusing <entry>: <reason>."; empty: the path is used.
    std::function<std::string(const SharedTree&)> refusal;
};

// Every folder and link on the way is judged, not only the last entry: another user's link one
// level up in a shared sticky folder, a folder of another user's, a folder that everyone can
// write without the sticky bit. Root's own folders and links keep working, and so do relative
// paths with "..", "." and repeated slashes.
TEST(ConfigFilePaths, FoldersAndLinksOnTheWayAreJudged) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    const SPathCase cases[] = {
        {"another user's link one level up in a shared sticky folder",
         [](const SharedTree& t) {
             EXPECT_EQ(std::system(
                           AsNobody("ln -s " + t.RootFolder() + " " + t.Shared() + "/a.d").c_str()),
                       0);
             return t.Shared() + "/a.d/x.conf";
         },
         [](const SharedTree& t) { return "Refusing " + t.Shared() + "/a.d: " + kInShared; }},
        {"a folder another user made in a shared sticky folder",
         [](const SharedTree& t) {
             EXPECT_EQ(std::system(AsNobody("mkdir -p " + t.Shared() + "/N.p/brenx").c_str()), 0);
             return t.Shared() + "/N.p/brenx/x.conf";
         },
         [](const SharedTree& t) { return "Refusing " + t.Shared() + "/N.p: " + kInShared; }},
        {"a folder of another user that a third user's group can write",
         [](const SharedTree& t) {
             fs::create_directory(t.Path("theirs"));
             EXPECT_EQ(chown(t.Path("theirs").c_str(), kNobody, kNobody), 0);
             EXPECT_EQ(chmod(t.Path("theirs").c_str(), 0775), 0);
             return t.Path("theirs/x.conf");
         },
         [](const SharedTree& t) { return "Refusing " + t.Path("theirs") + ": " + kOpenFolder; }},
        {"a folder everyone can write, not sticky",
         [](const SharedTree& t) {
             fs::create_directory(t.Path("open"));
             EXPECT_EQ(chmod(t.Path("open").c_str(), 0777), 0);
             return t.Path("open/x.conf");
         },
         [](const SharedTree& t) {
             return "Refusing " + t.Path("open") +
                    ": it is a folder that users other than root and you can write, and it is "
                    "not sticky";
         }},
        {"root's own link in the shared sticky folder",
         [](const SharedTree& t) {
             fs::create_directory_symlink(t.RootFolder(), t.Shared() + "/root.d");
             return t.Shared() + "/root.d/x.conf";
         },
         nullptr},
        {"a relative path with .., . and repeated slashes",
         [](const SharedTree& t) {
             fs::current_path(t.Path(""));
             return std::string("root-only//./../root-only/x.conf");
         },
         nullptr},
    };
    const fs::path before = fs::current_path();
    for (const SPathCase& c : cases) {
        SCOPED_TRACE(c.label);
        SharedTree tree;
        const std::string path = c.make(tree);
        const std::string refusal = c.refusal ? c.refusal(tree) + ".\n" : "";

        ParserConsole runConsole;
        CConfigParser run(runConsole.Console());
        Args args{"run", path};
        const bool ran = run.Load(args.argc(), args.argv());
        EXPECT_EQ(ran, refusal.empty()) << runConsole.Err();
        EXPECT_EQ(runConsole.Err(), refusal);
        if (ran) {
            EXPECT_EQ(run.serverName, "Root Net");
        }

        ParserConsole editConsole;
        CConfigParser edit(editConsole.Console());
        SetUpNode(edit, path);
        const bool saved = edit.UpdateDataAndSaveToFile("Edited Net", kPinHashText, kSalt, "");
        EXPECT_EQ(saved, refusal.empty()) << editConsole.Err();
        EXPECT_EQ(editConsole.Err(), refusal);
        const std::string rootFile = clitest::ReadFile(tree.RootFolder() + "/x.conf");
        EXPECT_EQ(rootFile.find("Edited Net") != std::string::npos, saved);
        fs::current_path(before);
    }
}

// Root edits a file in the home folder of the user who called sudo ("sudo brenx edit my.conf"):
// that user's folder, when nobody else can write it, is used as root's own would be, with the
// relative path as with the full one. One that a third user can write is refused, and so is a
// sticky one of theirs that others can write: its owner can take away what others put there.
TEST(ConfigFilePaths, FolderOfAnotherUserIsUsedWhileNoThirdUserCanWriteIt) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    sudo_test::ScopedSudoCaller caller(kNobody);
    struct SCase {
        const char* label;
        mode_t mode;
        gid_t group;
        const std::string* refusal;  // nullptr: the folder is used
    };
    const SCase cases[] = {
        {"0755, the user's own group", 0755, kNobody, nullptr},
        {"0700", 0700, kNobody, nullptr},
        {"0775, root's group", 0775, 0, nullptr},
        {"0775, the user's group", 0775, kNobody, &kOpenFolder},
        {"0757", 0757, kNobody, &kOpenFolder},
        {"1777", 01777, kNobody, &kOthersStickyFolder},
    };
    const fs::path before = fs::current_path();
    for (const SCase& c : cases) {
        for (const bool relative : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (relative ? ", my.conf" : ", full path"));
            SharedTree tree;
            const std::string home = tree.Path("home");
            ASSERT_TRUE(fs::create_directory(home));
            ASSERT_EQ(chown(home.c_str(), kNobody, c.group), 0);
            ASSERT_EQ(chmod(home.c_str(), c.mode), 0);
            fs::current_path(home);
            const std::string path = relative ? "my.conf" : home + "/my.conf";
            const std::string refusal =
                c.refusal ? "Refusing " + (relative ? "." : home) + ": " + *c.refusal + ".\n" : "";

            ParserConsole editConsole;
            CConfigParser edit(editConsole.Console());
            SetUpNode(edit, path);
            EXPECT_EQ(edit.UpdateDataAndSaveToFile("Edited Net", kPinHashText, kSalt, ""),
                      c.refusal == nullptr);
            EXPECT_EQ(editConsole.Err(), refusal);

            ParserConsole runConsole;
            CConfigParser run(runConsole.Console());
            Args args{"run", path};
            EXPECT_EQ(run.Load(args.argc(), args.argv()), c.refusal == nullptr);
            if (c.refusal == nullptr) {
                EXPECT_EQ(run.serverName, "Edited Net");
                struct stat st {};
                ASSERT_EQ(stat((home + "/my.conf").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            } else {
                EXPECT_EQ(runConsole.Err(), refusal);
                EXPECT_FALSE(fs::exists(home + "/my.conf"));
            }
            fs::current_path(before);
        }
    }
}

// Whose folders and files a run or an edit takes: root's, the program's own user's and, for a
// program run as root, those of the user who called sudo (SUDO_UID). Anything of a third user's,
// the folder that holds the file or the file itself, is refused before any question, whatever its
// mode: its owner can swap it, or its content, at any moment. The program runs as a process of
// its own, as root or as another user, with SUDO_UID as sudo would leave it or without it.
TEST(ConfigFilePaths, OnlyRootTheProgramsUserAndTheSudoCallerMayOwnTheWay) {
    ASSERT_EQ(geteuid(), 0u) << "playing other users needs root";
    constexpr uid_t kCaller = 12001, kThird = 12002;
    enum ERefused { kAccepted, kFolder, kFile };
    struct SCase {
        const char* label;
        uid_t program;                 // the user the program runs as
        std::optional<uid_t> sudoUid;  // SUDO_UID, when set
        uid_t folderOwner, fileOwner;
        ERefused refused;
    };
    const SCase cases[] = {
        {"root's folder and file", 0, std::nullopt, 0, 0, kAccepted},
        {"root's folder and file, through sudo", 0, kCaller, 0, 0, kAccepted},
        {"the sudo caller's folder and file", 0, kCaller, kCaller, kCaller, kAccepted},
        {"root's file in the sudo caller's folder", 0, kCaller, kCaller, 0, kAccepted},
        {"the sudo caller's file in root's folder", 0, kCaller, 0, kCaller, kAccepted},
        {"a user's folder, not through sudo", 0, std::nullopt, kCaller, kCaller, kFolder},
        {"a user's file, not through sudo", 0, std::nullopt, 0, kCaller, kFile},
        {"a third user's folder", 0, kCaller, kThird, 0, kFolder},
        {"a third user's file in the sudo caller's folder", 0, kCaller, kCaller, kThird, kFile},
        {"the program's user's folder and file", kCaller, std::nullopt, kCaller, kCaller,
         kAccepted},
        {"root's file in the program's user's folder", kCaller, std::nullopt, kCaller, 0,
         kAccepted},
        // SUDO_UID speaks only for a program that sudo made root.
        {"a third user's folder, named by SUDO_UID", kCaller, kThird, kThird, kThird, kFolder},
        {"a third user's file, named by SUDO_UID", kCaller, kThird, 0, kThird, kFile},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir, errors;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        // A copy that any user can run, wherever the build lies.
        const std::string driver = dir.Path("driver");
        ASSERT_TRUE(fs::copy_file(BRENX_CONFIG_DRIVER, driver));
        ASSERT_EQ(chmod(driver.c_str(), 0755), 0);
        const std::string folder = dir.Path("home");
        const std::string path = folder + "/x.conf";
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        clitest::WriteFile(path, kRootConfig);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        const std::string reason =
            c.program == 0 ? "it belongs to another user, neither root nor the user who called sudo"
                           : "it belongs to another user, neither root nor you";
        const std::string refusal =
            c.refused == kAccepted
                ? ""
                : "Refusing " + (c.refused == kFolder ? folder : path) + ": " + reason + ".\n";
        std::string prefix = "cd / && env -u SUDO_UID ";
        if (c.sudoUid) prefix += "SUDO_UID=" + std::to_string(*c.sudoUid) + " ";
        if (c.program != 0) {
            const std::string id = std::to_string(c.program);
            prefix += "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
        }
        for (const std::string mode : {"run", "edit"}) {
            SCOPED_TRACE(mode);
            const std::string errFile = errors.Path("err");
            int status = 0;
            const std::string out =
                clitest::RunCommand(prefix + driver + " " + mode + " " + clitest::Quote(path) +
                                        " </dev/null 2>" + errFile,
                                    status);
            const std::string err = clitest::ReadFile(errFile);
            if (c.refused != kAccepted) {
                EXPECT_EQ(status, 255);
                EXPECT_EQ(out, "") << "no question is asked";
                const std::string unchanged =
                    mode == "edit" ? "The file " + path + " was left unchanged.\n" : "";
                EXPECT_EQ(err, refusal + unchanged);
            } else if (mode == "run") {
                EXPECT_EQ(status, 0) << err;
                EXPECT_NE(out.find("serverName=[Root Net]"), std::string::npos) << out << err;
            } else {
                // The setup starts; standard input ends at its first question.
                EXPECT_EQ(out.rfind("Editing " + path + "\n", 0), 0u) << out << err;
                EXPECT_EQ(err.find("Refusing"), std::string::npos) << err;
            }
        }
        EXPECT_EQ(clitest::ReadFile(path), kRootConfig);
    }
}

// An access-control list can let another user write a folder whose mode looks like root's alone
// (drwxrwxr-x+: the group bits are only the list's mask). That user could plant the configuration
// that root runs, or a link that root's save follows to write the file where they chose. Such a
// grant counts as the mode's would; one to root, to root's group or to the folder's owner, or
// one that the mask takes away, does not. Whether the user can write is the kernel's answer:
// the user tries to plant the link, and root plants it where they cannot.
TEST(ConfigFilePaths, WriteGrantedByAnAccessListCounts) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    // The folder of the user named is that of the user who called sudo, so that what is judged
    // there is the list and the link, not the owner.
    sudo_test::ScopedSudoCaller caller(kNobody);
    using namespace acl_test;
    struct SCase {
        const char* label;
        uid_t owner;
        gid_t group;
        mode_t sticky;
        std::vector<SEntry> acl;
        bool userCanWrite;
        enum { kUsed, kFolderRefused, kLinkRefused, kOwnersLinkRefused } outcome;
    };
    const SEntry owner{kUserObj, kRwx}, group{kGroupObj, kRx}, other{kOther, kRx};
    const SEntry mask{kMask, kRwx};
    const SCase cases[] = {
        {"another user named",
         0,
         0,
         0,
         {owner, {kUser, kRwx, kNobody}, group, mask, other},
         true,
         SCase::kFolderRefused},
        {"another user named, write masked",
         0,
         0,
         0,
         {owner, {kUser, kRwx, kNobody}, group, {kMask, kRx}, other},
         false,
         SCase::kUsed},
        {"another group named",
         0,
         0,
         0,
         {owner, group, {kGroup, kRwx, kNobody}, mask, other},
         true,
         SCase::kFolderRefused},
        {"the folder's own group, not root's",
         0,
         kNobody,
         0,
         {owner, {kUser, kRwx, 0}, {kGroupObj, kRwx}, mask, other},
         true,
         SCase::kFolderRefused},
        {"root named", 0, 0, 0, {owner, {kUser, kRwx, 0}, group, mask, other}, false, SCase::kUsed},
        {"root's group named",
         0,
         0,
         0,
         {owner, group, {kGroup, kRwx, 0}, mask, other},
         false,
         SCase::kUsed},
        // The folder is trusted as far as its owner is, and that owner's link leads wherever
        // they chose: it is not followed.
        {"the owner named, a folder of that user",
         kNobody,
         0,
         0,
         {owner, {kUser, kRwx, kNobody}, group, mask, other},
         true,
         SCase::kOwnersLinkRefused},
        {"another user named, sticky",
         0,
         0,
         S_ISVTX,
         {owner, {kUser, kRwx, kNobody}, group, mask, other},
         true,
         SCase::kLinkRefused},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        SharedTree tree;
        const std::string folder = tree.Path("listed");
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0755 | c.sticky), 0);
        const int set = SetAccessAcl(folder, c.acl);
        if (set == ENOTSUP) GTEST_SKIP() << "the file system keeps no access-control lists";
        ASSERT_EQ(set, 0) << std::strerror(set);
        const std::string path = folder + "/x.conf";
        const std::string target = tree.RootFolder() + "/x.conf";
        const bool planted = std::system(AsNobody("ln -s " + target + " " + path).c_str()) == 0;
        EXPECT_EQ(planted, c.userCanWrite);
        if (!planted) fs::create_symlink(target, path);
        std::string refusal;
        if (c.outcome == SCase::kFolderRefused) refusal = "Refusing " + folder + ": " + kOpenFolder;
        if (c.outcome == SCase::kLinkRefused) refusal = "Refusing " + path + ": " + kInShared;
        if (c.outcome == SCase::kOwnersLinkRefused)
            refusal = "Refusing " + path + ": it is a symbolic link in a folder of another user";
        if (!refusal.empty()) refusal += ".\n";

        ParserConsole runConsole;
        CConfigParser run(runConsole.Console());
        Args args{"run", path};
        EXPECT_EQ(run.Load(args.argc(), args.argv()), refusal.empty());
        EXPECT_EQ(runConsole.Err(), refusal);

        ParserConsole editConsole;
        CConfigParser edit(editConsole.Console());
        SetUpNode(edit, path);
        EXPECT_EQ(edit.UpdateDataAndSaveToFile("Edited Net", kPinHashText, kSalt, ""),
                  refusal.empty());
        EXPECT_EQ(editConsole.Err(), refusal);
        EXPECT_EQ(clitest::ReadFile(target).find(kPinHashText) != std::string::npos,
                  refusal.empty());
    }
}

// A path that names a folder can never hold the file: it is refused before the setup asks
// anything, as an existing folder is, so that nothing is registered for a file that cannot be
// saved; and a save never makes the folder.
TEST(ConfigFilePaths, PathThatNamesAFolderIsRefusedBeforeTheSetup) {
    ScratchDir dir;
    const std::string newDir = dir.Path("NEWDIR");
    for (const std::string& path : {newDir + "/", newDir + "/.", newDir + "/..", newDir + "/sub/..",
                                    newDir + "//", dir.Path() + "/."}) {
        SCOPED_TRACE(path);
        for (const char* mode : {"edit", "run"}) {
            ParserConsole console("S\nLab Server\nsecret1\n2\n");
            CConfigParser parser(console.Console());
            Args args{mode, path};
            EXPECT_FALSE(parser.Load(args.argc(), args.argv())) << mode;
            const std::string unchanged =
                std::string(mode) == "edit" ? "The file " + path + " was left unchanged.\n" : "";
            EXPECT_EQ(console.Err(), "Error parsing config file: Is a directory\n" + unchanged);
            EXPECT_EQ(console.Out(), "") << "no setup is started";
        }
        ParserConsole console;
        CConfigParser parser(console.Console());
        SetUpNode(parser, path);
        EXPECT_FALSE(parser.SaveToFile());
        EXPECT_EQ(console.Err(), "Error opening " + path + " for writing.\n");
        EXPECT_FALSE(fs::exists(newDir));
    }
}

// A folder part that is there but no folder is none to make: the file cannot be opened in it.
// One further up is a folder that cannot be made.
TEST(ConfigFilePaths, FolderPartThatIsAFileIsReportedByWhereItIs) {
    ScratchDir dir;
    clitest::WriteFile(dir.Path("plain"), "not a folder");
    const std::string direct = dir.Path("plain/x.conf");
    const std::string deeper = dir.Path("plain/sub/x.conf");
    const std::pair<std::string, std::string> cases[] = {
        {direct, "Error opening " + direct + " for writing.\n"},
        {deeper, "Error creating path to " + deeper + " : Not a directory\n"},
    };
    for (const auto& [path, err] : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        SetUpNode(parser, path);
        EXPECT_FALSE(parser.SaveToFile());
        EXPECT_EQ(console.Err(), err);
    }
    EXPECT_EQ(clitest::ReadFile(dir.Path("plain")), "not a folder");
}

// The other user's side of a race, as a process of that user's: in a tight loop it renames a
// file of its own onto the path and takes it away again (a file it does not own, it cannot take
// away in a sticky folder, nor replace). It ends by itself after a few seconds at most.
class CPlanter {
public:
    CPlanter(const std::string& folder, const std::string& name, const std::string& content)
        : mScript(
              "import os, sys, time\n"
              "folder, name, content = sys.argv[1], sys.argv[2], sys.argv[3]\n"
              "own, path = os.path.join(folder, '.own'), os.path.join(folder, name)\n"
              "end = time.time() + 10\n"
              "while time.time() < end:\n"
              "    with open(own, 'w') as f: f.write(content)\n"
              "    try: os.rename(own, path)\n"
              "    except OSError: pass\n"
              "    try:\n"
              "        with open(path) as f: mine = f.read() == content\n"
              "        if mine: os.unlink(path)\n"
              "    except OSError: pass\n",
              {folder, name, content}) {}
    // True once the planter's first file showed at the path, so that a race is run against a
    // planter that is at work rather than one still starting.
    bool Planting(const std::string& path) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && mScript.Running()) {
            if (access(path.c_str(), F_OK) == 0) return true;
            usleep(1000);
        }
        return false;
    }

private:
    clitest::OtherUserScript mScript;
};

// A few seconds of racing: the planter wins a check-then-use window within a few hundred rounds.
constexpr int kRaceRounds = 100000;
constexpr auto kRaceTime = std::chrono::seconds(3);

// Root's "edit" of a new path in a shared sticky folder, raced by a user who plants a file of
// their own at the path: the saved file is root's, or the save fails and says so; never does a
// file of the other user's end up with root's settings in it.
TEST(ConfigFilePaths, SaveRacedByAPlantedFileNeverHandsTheFileOver) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    SharedTree tree;
    const std::string path = tree.Shared() + "/x.conf";
    CPlanter planter(tree.Shared(), "x.conf", kPlantedConfig);
    ASSERT_TRUE(planter.Planting(path));
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    int saved = 0, refused = 0;
    for (int round = 0; round < kRaceRounds && std::chrono::steady_clock::now() < end; ++round) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        SetUpNode(parser, path);
        const bool ok = parser.UpdateDataAndSaveToFile("Root Secret Net", kPinHashText, kSalt, "");
        const uid_t owner = OwnerOf(path);
        const std::string text = clitest::ReadFile(path);
        if (owner != 0) {
            ASSERT_EQ(text.find(kPinHashText), std::string::npos)
                << "round " << round << ": the other user's file holds root's pin hash";
        }
        if (ok) {
            ++saved;
            ASSERT_EQ(owner, 0u) << "round " << round << ": the saved file is not root's";
            ASSERT_NE(text.find(kPinHashText), std::string::npos) << "round " << round;
        } else {
            ++refused;
            const std::string err = console.Err();
            const bool said = err == "Refusing " + path + ": " + kInShared + ".\n" ||
                              err == "Error writing " + path + ": " + path +
                                         " was changed by someone else while it was being "
                                         "edited; nothing was replaced.\n";
            ASSERT_TRUE(said) << "round " << round << ": " << err;
        }
        if (owner == 0) unlink(path.c_str());
    }
    RecordProperty("saved", saved);
    RecordProperty("refused", refused);
    std::printf("saves: %d written, %d refused\n", saved, refused);
}

// Root's "run" of a path in a shared sticky folder where a user keeps planting and removing a
// configuration of their own: the run reads nothing of theirs, whatever it found at the check.
TEST(ConfigFilePaths, RunRacedByAPlantedFileNeverReadsIt) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    SharedTree tree;
    const std::string path = tree.Shared() + "/x.conf";
    CPlanter planter(tree.Shared(), "x.conf", kPlantedConfig);
    ASSERT_TRUE(planter.Planting(path));
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    for (int round = 0; round < kRaceRounds && std::chrono::steady_clock::now() < end; ++round) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        parser.confFilePath = path;
        CConfigParser::SConfig record;
        bool isNew = false;
        const bool loaded = parser.LoadFromFile(record, isNew);
        ASSERT_NE(record.serverName, "Planted Net") << "round " << round;
        if (loaded) {
            ASSERT_TRUE(isNew) << "round " << round;
        } else {
            ASSERT_EQ(console.Err(), "Refusing " + path + ": " + kInShared + ".\n")
                << "round " << round;
        }
    }
}

}  // namespace
