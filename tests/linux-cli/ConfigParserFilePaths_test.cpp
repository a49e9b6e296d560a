// Where the configuration file may be read from and written to when root runs the program: not
// through a folder or link that another user controls, and never into or out of an entry that
// another user swaps in while the program is at it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::Args;
using clitest::ParserConsole;
using clitest::ScratchDir;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kPinHashText(86, 'P');
const std::string kSalt = "c2FsdHNhbHRzYWx0";
const std::string kRootConfig =
    R"({"brenx_config": {"isServer": true, "serverName": "Root Net", "password": "secret1",)"
    R"( "instanceKey": "inst1"}})";
const std::string kPlantedConfig =
    R"({"brenx_config": {"isServer": true, "serverName": "Planted Net"}})";
const std::string kInShared =
    "it is in a folder that everyone can write and belongs neither to you nor to the folder's "
    "owner";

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

// Runs a command as the other user, as that user would.
std::string AsNobody(const std::string& command) {
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command + "'";
}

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
        {"a folder of another user",
         [](const SharedTree& t) {
             fs::create_directory(t.Path("theirs"));
             EXPECT_EQ(chown(t.Path("theirs").c_str(), kNobody, kNobody), 0);
             return t.Path("theirs/x.conf");
         },
         [](const SharedTree& t) {
             return "Refusing " + t.Path("theirs") + ": it is a folder of another user";
         }},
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
    CPlanter(const std::string& folder, const std::string& name, const std::string& content) {
        const std::string script =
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
            "    except OSError: pass\n";
        mPid = fork();
        if (mPid == 0) {
            execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   BRENX_PYTHON3, "-c", script.c_str(), folder.c_str(), name.c_str(),
                   content.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~CPlanter() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }
    // True once the planter's first file showed at the path, so that a race is run against a
    // planter that is at work rather than one still starting.
    bool Planting(const std::string& path) {
        if (mPid <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (access(path.c_str(), F_OK) == 0) return true;
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;  // it ended at once: setpriv or python refused to run
                return false;
            }
            usleep(1000);
        }
        return false;
    }

private:
    pid_t mPid = -1;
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
                                         "saved; nothing was replaced.\n";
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
