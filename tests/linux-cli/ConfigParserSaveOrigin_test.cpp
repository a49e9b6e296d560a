// Root edits a configuration in the home folder of the user who called sudo ("sudo brenx edit
// my.conf"). That user can change the folder while root answers the questions; the save at the
// end must write only where the edit read: into the same folder, onto the very file that was read
// or onto a name that still holds nothing, and hand the new file to nobody but the owner of what
// was read. A link of that user's is never followed: its owner chose where it leads. The folder
// of any other user is refused before any question.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ConfigParser.h"
#include "common/SudoCaller.h"

namespace {

using clitest::Args;
using clitest::kNobody;
using clitest::kPinHashText;
using clitest::kRootConfig;
using clitest::kSalt;
using clitest::ParserConsole;
using clitest::ScratchDir;
using sudo_test::ScopedSudoCaller;
namespace fs = std::filesystem;

const std::string kOwnConfig =
    R"({"brenx_config": {"isServer": true, "serverName": "Own Net", "password": "secret2",)"
    R"( "instanceKey": "inst2"}})";
// The whole dialogue of a server's setup, for a new file and an edited one alike.
const std::string kAnswers = "S\nLab Server\nsecret1\n2\n";
const std::string kLinkRefusal = "it is a symbolic link in a folder of another user";
const std::string kOthersFolder =
    "it belongs to another user, neither root nor the user who called sudo";

// A folder of root's that holds root's configuration, and the home folder of the user who runs
// sudo: that user's own, which nobody else can write. Root's file outside it must stay as it is
// whatever that user does, and nothing that root writes may reach a file of theirs but the one
// that root edits when it was theirs.
class HomeTree {
public:
    HomeTree() {
        chmod(mDir.Path().c_str(), 0755);
        fs::create_directory(RootFolder());
        chmod(RootFolder().c_str(), 0700);
        clitest::WriteFile(RootFile(), kRootConfig);
        chmod(RootFile().c_str(), 0600);
        fs::create_directory(Home());
        chown(Home().c_str(), kNobody, kNobody);
        chmod(Home().c_str(), 0755);
    }
    std::string Path(const std::string& name) const { return mDir.Path(name); }
    std::string RootFolder() const { return mDir.Path("root-only"); }
    std::string RootFile() const { return RootFolder() + "/x.conf"; }
    std::string Home() const { return mDir.Path("home"); }

    // Whether any file of a user other than root in the tree holds text.
    bool OthersFileHolds(const std::string& text) const {
        for (const auto& entry : fs::recursive_directory_iterator(mDir.Path())) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == 0)
                continue;
            if (clitest::ReadFile(entry.path()).find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    ScratchDir mDir;
};

// Runs a shell command as the home folder's owner; true when it succeeded.
bool AsOwner(const std::string& command) {
    return std::system(clitest::AsNobody(command).c_str()) == 0;
}

std::string Changed(const std::string& path) {
    return "Error writing " + path + ": " + path +
           " was changed by someone else while it was being edited; nothing was replaced.\n";
}

struct SEditCase {
    const char* label;
    std::string name;  // the path, below the home folder
    // What the owner has there before the edit starts, and does while it waits for answers.
    std::function<bool(const HomeTree&, const std::string&path)> before, during;
};

// What the home folder's owner does between the read and the save, with each of the ways the
// save would have written root's settings into a file of theirs, or the configuration into a
// file of root's. Every time root's file stays as it was, no file of that user holds what was
// registered, and the save says why it wrote nothing.
TEST(ConfigSaveOrigin, WhatTheFolderOwnerChangesDuringTheEditIsNeverWritten) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    ScopedSudoCaller caller(kNobody);
    auto nothing = [](const HomeTree&, const std::string&) { return true; };
    auto ownFile = [](const HomeTree&, const std::string& path) {
        return AsOwner("printf %s " + clitest::Quote(kOwnConfig) + " > " + path);
    };
    const SEditCase cases[] = {
        {"a link onto nothing", "x.conf", nothing,
         [](const HomeTree& t, const std::string& path) {
             return AsOwner("ln -s " + t.RootFile() + " " + path);
         }},
        {"a file onto nothing", "x.conf", nothing,
         [](const HomeTree&, const std::string& path) { return AsOwner(": > " + path); }},
        {"the own file swapped for a link", "x.conf", ownFile,
         [](const HomeTree& t, const std::string& path) {
             return AsOwner("ln -sf " + t.RootFile() + " " + path);
         }},
        {"the own file replaced by another file", "x.conf", ownFile,
         [](const HomeTree& t, const std::string& path) {
             return AsOwner(": > " + t.Home() + "/other && mv " + t.Home() + "/other " + path);
         }},
        {"a folder on the way swapped for a link", "sub/x.conf",
         [](const HomeTree& t, const std::string&) {
             return AsOwner("mkdir " + t.Home() + "/sub");
         },
         [](const HomeTree& t, const std::string&) {
             return AsOwner("mv " + t.Home() + "/sub " + t.Home() + "/old && ln -s " +
                            t.RootFolder() + " " + t.Home() + "/sub");
         }},
        // Root's file is deleted and files of the owner's are made until one gets its inode
        // number (on ext4 mostly the very next one), which then takes its name. A file that the
        // read holds open keeps its number, so the last one made takes the name instead.
        {"root's file, its inode number handed to a file of the owner's", "x.conf",
         [](const HomeTree&, const std::string& path) {
             clitest::WriteFile(path, kRootConfig);
             return chmod(path.c_str(), 0600) == 0;
         },
         [](const HomeTree& t, const std::string& path) {
             const std::string made = t.Home() + "/made";
             return AsOwner("inode=$(stat -c %i " + path + ") && rm -f " + path +
                            " && for i in $(seq 1 200); do : > " + made + "$i; last=" + made +
                            "$i; [ \"$(stat -c %i $last)\" = \"$inode\" ] && break; done; mv "
                            "$last " +
                            path);
         }},
    };
    for (const SEditCase& c : cases) {
        SCOPED_TRACE(c.label);
        HomeTree tree;
        const std::string path = tree.Home() + "/" + c.name;
        ASSERT_TRUE(c.before(tree, path));

        ParserConsole console(kAnswers);
        CConfigParser edit(console.Console());
        Args args{"edit", path};
        ASSERT_TRUE(edit.Load(args.argc(), args.argv())) << console.Err();
        ASSERT_TRUE(c.during(tree, path));
        EXPECT_FALSE(edit.UpdateDataAndSaveToFile("Edited Net", kPinHashText, kSalt, ""));
        EXPECT_EQ(console.Err(), Changed(path));

        EXPECT_EQ(clitest::ReadFile(tree.RootFile()), kRootConfig);
        EXPECT_FALSE(tree.OthersFileHolds(kPinHashText));
        EXPECT_FALSE(tree.OthersFileHolds("Edited Net"));
    }
}

// A link of the folder owner's at the start, wherever on the path, is refused before any
// question, in a run as in an edit: to root's own configuration (whose values the edit would show
// and then save into whatever the link leads to by then), and to a name in a folder of root's
// that does not exist yet (where the save would make root's file at the place the owner chose).
TEST(ConfigSaveOrigin, LinkOfAnotherUserIsRefusedBeforeAnyQuestion) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    struct SCase {
        const char* label;
        std::string link;    // below the home folder
        std::string target;  // below root's folder
        std::string name;    // the path below the home folder
    };
    const SCase cases[] = {
        {"to root's configuration", "x.conf", "x.conf", "x.conf"},
        {"to a new name in root's folder", "x.conf", "new.conf", "x.conf"},
        {"to root's folder, one level up", "d", "", "d/x.conf"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        HomeTree tree;
        ASSERT_TRUE(AsOwner("ln -s " + tree.RootFolder() + "/" + c.target + " " + tree.Home() +
                            "/" + c.link));
        const std::string path = tree.Home() + "/" + c.name;
        for (const bool calledSudo : {true, false}) {
            // The folder of a user who did not call sudo is refused before its link is looked at.
            ScopedSudoCaller caller(calledSudo ? std::optional<uid_t>(kNobody) : std::nullopt);
            const std::string refusal =
                calledSudo ? "Refusing " + tree.Home() + "/" + c.link + ": " + kLinkRefusal + ".\n"
                           : "Refusing " + tree.Home() + ": " + kOthersFolder + ".\n";
            for (const char* mode : {"edit", "run"}) {
                SCOPED_TRACE(calledSudo ? "SUDO_UID names the folder's owner" : "no SUDO_UID");
                ParserConsole console(kAnswers);
                CConfigParser parser(console.Console());
                Args args{mode, path};
                EXPECT_FALSE(parser.Load(args.argc(), args.argv())) << mode;
                const std::string unchanged = std::string(mode) == "edit"
                                                  ? "The file " + path + " was left unchanged.\n"
                                                  : "";
                EXPECT_EQ(console.Err(), refusal + unchanged) << mode;
                EXPECT_EQ(console.Out(), "") << mode << ": no question is asked";
            }
        }
        EXPECT_EQ(clitest::ReadFile(tree.RootFile()), kRootConfig);
        EXPECT_FALSE(fs::exists(tree.RootFolder() + "/new.conf"));
    }
}

// The ordinary ways keep working: a new file and an existing one, of root's or in the home folder
// of the user who runs sudo (whose own file stays theirs), root's own link as in /etc/brenx, a
// folder that is not there yet, and a second save after the first.
TEST(ConfigSaveOrigin, OrdinaryEditsAreSaved) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    ScopedSudoCaller caller(kNobody);
    struct SCase {
        const char* label;
        std::function<std::string(const HomeTree&)> make;  // gives the path
        const char* announced;
        uid_t owner;
    };
    const SCase cases[] = {
        {"a new file of root's", [](const HomeTree& t) { return t.RootFolder() + "/new.conf"; },
         "Creating new conf-file ", 0},
        {"root's file", [](const HomeTree& t) { return t.RootFile(); }, "Editing ", 0},
        {"a new file in the home folder", [](const HomeTree& t) { return t.Home() + "/my.conf"; },
         "Creating new conf-file ", 0},
        {"the home folder owner's file",
         [](const HomeTree& t) {
             const std::string path = t.Home() + "/my.conf";
             EXPECT_TRUE(AsOwner("printf %s " + clitest::Quote(kOwnConfig) + " > " + path));
             return path;
         },
         "Editing ", kNobody},
        {"root's link in a folder of root's",
         [](const HomeTree& t) {
             const std::string etc = t.Path("etc-brenx");
             fs::create_directory(etc);
             fs::create_symlink(t.RootFile(), etc + "/brenx.conf");
             return etc + "/brenx.conf";
         },
         "Editing ", 0},
        {"a folder that is not there yet",
         [](const HomeTree& t) { return t.RootFolder() + "/new/dir/x.conf"; },
         "Creating new conf-file ", 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        HomeTree tree;
        const std::string path = c.make(tree);
        // Root's link stays a link; what it leads to is replaced.
        const bool link = fs::is_symlink(path);
        ParserConsole console(kAnswers);
        CConfigParser edit(console.Console());
        Args args{"edit", path};
        ASSERT_TRUE(edit.Load(args.argc(), args.argv())) << console.Err();
        EXPECT_EQ(console.Out().rfind(c.announced + path + "\n", 0), 0u) << console.Out();
        for (const char* network : {"Edited Net", "Edited Again"}) {
            EXPECT_TRUE(edit.UpdateDataAndSaveToFile(network, kPinHashText, kSalt, ""))
                << console.Err();
            EXPECT_NE(clitest::ReadFile(path).find(network), std::string::npos);
        }
        EXPECT_EQ(console.Err(), "");
        EXPECT_EQ(fs::is_symlink(path), link);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// The home folder's owner at the save's temporary files, as a process of theirs: in a tight loop
// it links each one it sees to a folder of its own, to keep what it holds, and renames a file of
// its own onto its name, so that the save's rename would put that file in place of the one root
// wrote. It ends by itself after a few seconds at most.
class CTemporaryRacer {
public:
    CTemporaryRacer(const std::string& home, const std::string& name)
        : mScript(
              "import os, sys, time\n"
              "home, name, content = sys.argv[1], sys.argv[2], sys.argv[3]\n"
              "kept, own = os.path.join(home, 'kept'), os.path.join(home, 'own')\n"
              "prefix = '.' + name + '.'\n"
              "os.makedirs(kept, exist_ok=True)\n"
              "n, end = 0, time.time() + 10\n"
              "while time.time() < end:\n"
              "    for entry in os.listdir(home):\n"
              "        if not entry.startswith(prefix): continue\n"
              "        n += 1\n"
              "        try: os.link(os.path.join(home, entry), os.path.join(kept, str(n)))\n"
              "        except OSError: pass\n"
              "        with open(own, 'w') as f: f.write(content)\n"
              "        try: os.rename(own, os.path.join(home, entry))\n"
              "        except OSError: pass\n",
              {home, name, kOwnConfig}) {}
    bool Running() { return mScript.Running(); }

private:
    clitest::OtherUserScript mScript;
};

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Root edits, again and again, the file in the home folder of the user who called sudo while
// that user races the save at its temporary name. Every save either stands under the name,
// holding what it wrote and owned by the owner of what was read (root's file at first, the
// user's own once one of theirs took the name), or says that the file changed; and what a save
// that failed wrote reaches no file of theirs.
TEST(ConfigSaveOrigin, SaveRacedAtItsTemporaryNameNeverHandsItOver) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    ScopedSudoCaller caller(kNobody);
    HomeTree tree;
    const std::string path = tree.Home() + "/x.conf";
    clitest::WriteFile(path, kRootConfig);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    CTemporaryRacer racer(tree.Home(), "x.conf");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int saved = 0, refused = 0;
    for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uid_t readOwner = OwnerOf(path);
        ParserConsole console(kAnswers);
        CConfigParser edit(console.Console());
        Args args{"edit", path};
        ASSERT_TRUE(edit.Load(args.argc(), args.argv())) << console.Err();
        const std::string network = "Round " + std::to_string(round) + " Net";
        if (edit.UpdateDataAndSaveToFile(network, kPinHashText, kSalt, "")) {
            ++saved;
            ASSERT_NE(clitest::ReadFile(path).find(network), std::string::npos)
                << "the save said it wrote a file that is not under the name";
            ASSERT_EQ(OwnerOf(path), readOwner);
        } else {
            ++refused;
            ASSERT_EQ(console.Err(), Changed(path));
            ASSERT_FALSE(tree.OthersFileHolds(network))
                << "what a failed save wrote went to a file of the other user's";
        }
    }
    EXPECT_TRUE(racer.Running()) << "the racer ended early: setpriv or python refused to run";
    std::printf("saves: %d written, %d refused\n", saved, refused);
}

// A save that the system stops on its way says what stopped it, not that somebody changed the
// file: here root's own folder on the way has become a chain of root's links longer than any
// path may follow (the kernel's own limit, ELOOP).
TEST(ConfigSaveOrigin, SystemErrorOnTheWayIsToldAsSuch) {
    ScratchDir dir;
    const std::string folder = dir.Path("a");
    const std::string path = folder + "/x.conf";
    ASSERT_TRUE(fs::create_directory(folder));
    clitest::WriteFile(path, kRootConfig);
    ParserConsole console(kAnswers);
    CConfigParser edit(console.Console());
    Args args{"edit", path};
    ASSERT_TRUE(edit.Load(args.argc(), args.argv())) << console.Err();

    fs::rename(folder, dir.Path("real"));
    std::string next = dir.Path("real");
    for (int hop = 0; hop < 41; ++hop) {
        const std::string link = dir.Path("hop" + std::to_string(hop));
        fs::create_symlink(next, link);
        next = link;
    }
    fs::create_symlink(next, folder);
    EXPECT_FALSE(edit.UpdateDataAndSaveToFile("Edited Net", kPinHashText, kSalt, ""));
    EXPECT_EQ(console.Err(), "Error writing " + path + ": Too many levels of symbolic links\n");
    EXPECT_EQ(clitest::ReadFile(dir.Path("real/x.conf")), kRootConfig);
}

}  // namespace
