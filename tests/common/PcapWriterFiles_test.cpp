// What the capture writer refuses to write into: the files hold the network's clear traffic and
// the node runs as root, so a name planted by another user must neither receive the traffic nor
// lead the writer into a file that never was a capture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "PcapWriter.h"
#include "common/AclTestSupport.h"
#include "common/CaptureTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;
const std::string kTargetText = "root-only contents\n";

// What a regular file holds; nothing for anything else (reading a FIFO would wait for a writer).
std::string Contents(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// A minimal IPv4 UDP packet; its contents do not matter here, only whether it lands.
Bytes Packet() {
    Bytes b(40, 'x');
    b[0] = 0x45;
    b[2] = 0;
    b[3] = 40;
    b[9] = 17;
    return b;
}

// The other user's doing, played with the kernel's own tools: a command run under another uid.
int AsOtherUser(const std::string& command) {
    return std::system(("setpriv --reuid " + std::to_string(kOtherUser) + " --regid " +
                        std::to_string(kOtherGroup) + " --clear-groups sh -c '" + command + "'")
                           .c_str());
}

struct PlantCase {
    const char* name;
    mode_t folderMode;
    // Prepares the folder; target is a root-only file outside it.
    std::function<void(const std::string& folder, const std::string& target)> plant;
    bool opens;
    const char* error;  // Error() when refused
};

TEST(PcapWriterFiles, NamesPlantedByOthersAreRefusedAndOurOwnFileIsMadePrivate) {
    ASSERT_EQ(geteuid(), 0u) << "playing another user needs root";
    const auto none = [](const std::string&, const std::string&) {};
    const PlantCase cases[] = {
        {"link to a root-only file", 0700,
         [](const std::string& folder, const std::string& target) {
             const std::string link = folder + "/VPN.0.pcap";
             ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
         },
         false, "Too many levels of symbolic links"},
        {"second name of a root-only file", 0700,
         [](const std::string& folder, const std::string& target) {
             ASSERT_EQ(link(target.c_str(), (folder + "/VPN.0.pcap").c_str()), 0);
         },
         false, "has more than one name"},
        {"file of another user, mode 0666", 0700,
         [](const std::string& folder, const std::string&) {
             const std::string file = folder + "/VPN.0.pcap";
             WriteText(file, "theirs");
             ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherGroup), 0);
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         },
         false, "owned by another user"},
        {"a FIFO", 0700,
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(mkfifo((folder + "/VPN.0.pcap").c_str(), 0600), 0);
         },
         false, "not a regular file"},
        {"file of ours, mode 0666", 0700,
         [](const std::string& folder, const std::string&) {
             const std::string file = folder + "/VPN.0.pcap";
             WriteText(file, "");
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         },
         true, ""},
        {"folder 0777", 0777, none, false, "writable by group or others"},
        {"folder 0770", 0770, none, false, "writable by group or others"},
        {"folder 1777, the other user's link in it", 01777,
         [](const std::string& folder, const std::string& target) {
             ASSERT_EQ(AsOtherUser("ln -s " + target + " " + folder + "/VPN.0.pcap"), 0);
         },
         false, "writable by group or others"},
        {"folder of another user", 0755,
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherGroup), 0);
         },
         false, "owned by another user"},
        {"good folder", 0700, none, true, ""},
    };
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.name);
        capture_test::CaptureFolder folder, elsewhere;
        ASSERT_FALSE(folder.Path().empty());
        const std::string target = elsewhere.Path() + "/authorized_keys";
        WriteText(target, kTargetText);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(chmod(folder.Path().c_str(), c.folderMode), 0);
        c.plant(folder.Path(), target);
        const mode_t plantedMode = ModeOf(folder.File(0));
        const std::string plantedText = Contents(folder.File(0));

        CPcapWriter writer;
        EXPECT_EQ(writer.Open(folder.Path()), c.opens);
        EXPECT_EQ(writer.IsOpen(), c.opens);
        Bytes packet = Packet();
        writer.Write(packet.data(), packet.size());
        writer.Close();

        EXPECT_EQ(Contents(target), kTargetText);
        if (c.opens) {
            EXPECT_EQ(ModeOf(folder.File(0)), 0600u);
            EXPECT_EQ(Contents(folder.File(0)).size(),
                      Pcap::kGlobalHeaderLength + Pcap::kRecordHeaderLength + packet.size());
        } else {
            EXPECT_EQ(writer.Error(), c.error);
            EXPECT_EQ(ModeOf(folder.File(0)), plantedMode);
            EXPECT_EQ(Contents(folder.File(0)), plantedText);
        }
        std::string reason;
        const int folderFd = CPcapWriter::OpenFolder(folder.Path(), reason);
        EXPECT_EQ(folderFd >= 0, c.folderMode == 0700) << "the start-up check agrees: " << reason;
        if (folderFd >= 0) close(folderFd);
    }
}

// Puts a folder back on its own path when the test that moved it ends, however it ends.
class MovedFolder {
public:
    explicit MovedFolder(std::string path) : mPath(std::move(path)), mMoved(mPath + ".moved") {}
    ~MovedFolder() {
        std::error_code ignored;
        fs::remove(mPath, ignored);
        fs::rename(mMoved, mPath, ignored);
    }
    const std::string& Moved() const { return mMoved; }

private:
    std::string mPath, mMoved;
};

// A folder path swapped for a link after the start cannot send the rotated or the next files
// elsewhere: they stay in the folder that was checked.
TEST(PcapWriterFiles, RotationStaysInTheFolderCheckedAtTheStart) {
    capture_test::CaptureFolder folder, elsewhere;
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_FALSE(elsewhere.Path().empty());
    Bytes packet = Packet();
    CPcapWriter writer(Pcap::kDefaultSnapLength, 24);  // every record rotates
    ASSERT_TRUE(writer.Open(folder.Path()));
    writer.Write(packet.data(), packet.size());

    MovedFolder moved(folder.Path());
    ASSERT_EQ(rename(folder.Path().c_str(), moved.Moved().c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), folder.Path().c_str()), 0);
    writer.Write(packet.data(), packet.size());
    EXPECT_TRUE(writer.IsOpen());
    writer.Close();

    EXPECT_EQ(elsewhere.FileCount(), 0u);
    for (int n : {0, 1, 2}) {
        const std::string file = moved.Moved() + "/VPN." + std::to_string(n) + ".pcap";
        EXPECT_EQ(ModeOf(file), 0600u) << file;
    }
}

// A folder opened to others while the node runs takes no further file.
TEST(PcapWriterFiles, RotationStopsWhenTheFolderHasBeenOpenedToOthers) {
    capture_test::CaptureFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    Bytes packet = Packet();
    CPcapWriter writer(Pcap::kDefaultSnapLength, 24);
    ASSERT_TRUE(writer.Open(folder.Path()));
    ASSERT_EQ(chmod(folder.Path().c_str(), 01777), 0);
    writer.Write(packet.data(), packet.size());
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.Error(), "writable by group or others");
    EXPECT_EQ(ModeOf(folder.File(0)), 0u);
    EXPECT_EQ(ModeOf(folder.File(1)), 0600u);
}

// An access-control list that lets another user write the folder refuses it as the mode would,
// at the start and at the next rotation alike.
TEST(PcapWriterFiles, FolderThatAnAccessListOpensToAnotherUserIsRefused) {
    using namespace acl_test;
    const std::vector<SEntry> acl = {
        {kUserObj, kRwx}, {kUser, kRwx, kOtherUser}, {kGroupObj, 0}, {kMask, kRwx}, {kOther, 0}};
    capture_test::CaptureFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_EQ(chmod(folder.Path().c_str(), 0700), 0);
    Bytes packet = Packet();
    CPcapWriter rotating(Pcap::kDefaultSnapLength, 24);
    ASSERT_TRUE(rotating.Open(folder.Path()));
    const int set = SetAccessAcl(folder.Path(), acl);
    if (set == ENOTSUP) GTEST_SKIP() << "the file system keeps no access-control lists";
    ASSERT_EQ(set, 0);
    int stops = 0;
    rotating.OnStop([&stops] { ++stops; });
    rotating.Write(packet.data(), packet.size());
    rotating.Write(packet.data(), packet.size());
    EXPECT_FALSE(rotating.IsOpen());
    EXPECT_EQ(rotating.Error(), "writable by group or others");
    EXPECT_EQ(stops, 1);

    CPcapWriter writer;
    EXPECT_FALSE(writer.Open(folder.Path()));
    EXPECT_EQ(writer.Error(), "writable by group or others");
    EXPECT_EQ(ModeOf(folder.File(0)), 0u);
}

// A link in the capture folder's place is refused however the path ends: a trailing "/" or "/."
// would have the kernel follow it, and root's files would land in whatever folder it names.
TEST(PcapWriterFiles, LinkInTheFoldersPlaceIsRefusedWithAnyTrailingForm) {
    capture_test::CaptureFolder folder, elsewhere;
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_FALSE(elsewhere.Path().empty());
    const std::string link = folder.Path() + "/link";
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), link.c_str()), 0);
    for (const char* suffix : {"", "/", "/.", "//", "/./"}) {
        SCOPED_TRACE(suffix);
        CPcapWriter writer;
        EXPECT_FALSE(writer.Open(link + suffix));
        EXPECT_EQ(writer.Error(), "a symbolic link");
        Bytes packet = Packet();
        writer.Write(packet.data(), packet.size());
        EXPECT_EQ(elsewhere.FileCount(), 0u);
    }
}

}  // namespace
