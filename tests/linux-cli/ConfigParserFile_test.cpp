#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::Args;
using clitest::ParserConsole;
using clitest::ScratchDir;
namespace fs = std::filesystem;

using clitest::kPinHashText;
using clitest::kSalt;
const std::string kDataKey = "K3yK3yK3yK3yK3yK";

std::string Json(const std::string& text) { return "\"" + text + "\""; }

std::size_t EntriesIn(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

// A parser with a node's settings as the dialogue leaves them before registration.
void SetUpNode(CConfigParser& parser, bool server, const std::string& path) {
    parser.confFilePath = path;
    parser.isServer = server;
    parser.serverName = "Home Server";
    parser.clientName = server ? "" : "laptop-1";
    parser.password = "typed secret";
    parser.instanceKey = "inst1";
    parser.dataKey = server ? kDataKey : "";
    parser.logLevel = 3;
}

TEST(ConfigFile, ClientRegistrationIsWrittenWithoutThePassword) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    // An earlier server's link must not survive the node becoming a client.
    clitest::WriteFile(path, R"({"brenx_config": {"isServer": true}, "brenx_server_link": {}})");
    ParserConsole console;
    CConfigParser parser(console.Console());
    SetUpNode(parser, false, path);
    ASSERT_TRUE(parser.UpdateDataAndSaveToFile("Home Net", kPinHashText, kSalt, ""));
    EXPECT_TRUE(parser.password.empty());

    auto facts = clitest::CheckWithPython(path);
    EXPECT_EQ(facts["canonical"], "yes");
    EXPECT_EQ(facts["mode"], "600");
    EXPECT_EQ(facts["top"], "brenx_config");
    EXPECT_EQ(facts["brenx_config.keys"],
              "clientName,hashRecordId,instanceKey,isServer,logLevel,passwordHash,serverName");
    EXPECT_EQ(facts["brenx_config.isServer"], "false");
    EXPECT_EQ(facts["brenx_config.logLevel"], "3");
    EXPECT_EQ(facts["brenx_config.serverName"], Json("Home Net"));
    EXPECT_EQ(facts["brenx_config.clientName"], Json("laptop-1"));
    EXPECT_EQ(facts["brenx_config.passwordHash"], Json(kPinHashText));
    EXPECT_EQ(facts["brenx_config.hashRecordId"], Json(kSalt));
    EXPECT_EQ(clitest::ReadFile(path).find("typed secret"), std::string::npos);
    EXPECT_FALSE(clitest::ReadFile(path).ends_with("\n"));
}

TEST(ConfigFile, ServerRegistrationAddsTheLinkAndItsQrLines) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    ParserConsole console;
    CConfigParser parser(console.Console());
    SetUpNode(parser, true, path);
    ASSERT_TRUE(parser.UpdateDataAndSaveToFile("Home Server", kPinHashText, kSalt, "0a1b2c"));

    auto facts = clitest::CheckWithPython(path);
    EXPECT_EQ(facts["canonical"], "yes");
    EXPECT_EQ(facts["mode"], "600");
    EXPECT_EQ(facts["top"], "brenx_config,brenx_server_link");
    EXPECT_EQ(facts["brenx_config.keys"],
              "dataId,dataKey,hashRecordId,instanceKey,isServer,logLevel,passwordHash,serverName");
    EXPECT_EQ(facts["brenx_config.dataId"], Json("0a1b2c"));
    EXPECT_EQ(facts["brenx_config.dataKey"], Json(kDataKey));
    EXPECT_EQ(facts["brenx_server_link.serverLink"], Json("brenx://a?d=0a1b2c&k=" + kDataKey));

    std::string block;
    ASSERT_TRUE(parser.GetQrCode(block));
    std::string keys;
    int number = 0;
    for (std::size_t start = 0, end; (end = block.find('\n', start)) != std::string::npos;
         start = end + 1) {
        char key[16];
        snprintf(key, sizeof(key), "qr%02d", ++number);
        EXPECT_EQ(facts[std::string("brenx_server_link.") + key],
                  Json(block.substr(start, end - start)));
        keys += std::string(key) + ",";
    }
    EXPECT_EQ(facts["brenx_server_link.keys"], keys + "serverLink");
    EXPECT_EQ(facts.count("brenx_server_link.qr" + std::to_string(number + 1)), 0u);
}

TEST(ConfigFile, WrittenFileLoadsBackTheSameSettings) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    ParserConsole console;
    CConfigParser writer(console.Console());
    SetUpNode(writer, true, path);
    writer.serverName = "Ünïcode Net";  // a backend name is written as UTF-8, not escaped
    ASSERT_TRUE(writer.UpdateDataAndSaveToFile(writer.serverName, kPinHashText, kSalt, "abc"));
    EXPECT_EQ(clitest::CheckWithPython(path)["brenx_config.serverName"], Json("Ünïcode Net"));

    CConfigParser reader(console.Console());
    reader.confFilePath = path;
    CConfigParser::SConfig record;
    bool isNew = false;
    ASSERT_TRUE(reader.LoadFromFile(record, isNew)) << console.Err();
    EXPECT_FALSE(isNew);
    const CConfigParser::SConfig saved = writer.GetConfig();
    EXPECT_EQ(record.isServer, saved.isServer);
    EXPECT_EQ(record.serverName, saved.serverName);
    EXPECT_EQ(record.clientName, saved.clientName);
    EXPECT_EQ(record.password, "");
    EXPECT_EQ(record.passwordHash, saved.passwordHash);
    EXPECT_EQ(record.hashRecordId, saved.hashRecordId);
    EXPECT_EQ(record.dataId, saved.dataId);
    EXPECT_EQ(record.dataKey, saved.dataKey);
    EXPECT_EQ(record.instanceKey, saved.instanceKey);
    EXPECT_EQ(record.logLevel, saved.logLevel);
}

struct LoadCase {
    const char* name;
    std::string content;
    bool accepted;
    std::string errPrefix;
    bool isServer = true;
    int logLevel = 2;
    std::string serverName = "";
};

TEST(ConfigFile, LoadAcceptsOrRefusesByContent) {
    const std::string parseError = "Error parsing config file: [json.exception.";
    const LoadCase cases[] = {
        {"empty file", "", false, parseError},
        {"broken text", R"({"brenx_config": {"isServer": true,)", false, parseError},
        {"array", "[1, 2]", false, "Incorrect file format\n"},
        {"no config object", R"({"other": {}})", false, "Incorrect file format\n"},
        {"config not an object", R"({"brenx_config": 5})", false, "Missing isServer parameter\n"},
        {"empty config", R"({"brenx_config": {}})", false, "Missing isServer parameter\n"},
        {"no isServer", R"({"brenx_config": {"logLevel": 1}})", false,
         "Missing isServer parameter\n"},
        {"isServer as text", R"({"brenx_config": {"isServer": "true"}})", false, parseError},
        {"logLevel as text", R"({"brenx_config": {"isServer": true, "logLevel": "3"}})", false,
         parseError},
        // Fields taken before the refused one keep their new values.
        {"name as number", R"({"brenx_config": {"isServer": false, "serverName": 12}})", false,
         parseError, false},
        {"minimal", R"({"brenx_config": {"isServer": false}})", true, "", false},
        {"fraction cut", R"({"brenx_config": {"isServer": true, "logLevel": 3.9}})", true, "", true,
         3},
        {"huge number", R"({"brenx_config": {"isServer": true, "logLevel": 1e300}})", true, "",
         true, 0},
        {"text after the value", R"({"brenx_config": {"isServer": true, "serverName": "Net 1"}} x)",
         true, "", true, 2, "Net 1"},
    };
    for (const LoadCase& c : cases) {
        ScratchDir dir;
        const std::string path = dir.Path("node.conf");
        clitest::WriteFile(path, c.content);
        ParserConsole console;
        CConfigParser parser(console.Console());
        parser.confFilePath = path;
        CConfigParser::SConfig record;
        bool isNew = false;
        EXPECT_EQ(parser.LoadFromFile(record, isNew), c.accepted) << c.name;
        EXPECT_FALSE(isNew) << c.name;
        const std::string err = console.Err();
        EXPECT_TRUE(err.starts_with(c.errPrefix)) << c.name << ": " << err;
        if (c.accepted) {
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_TRUE(err.ends_with("\n")) << c.name;
        }
        EXPECT_EQ(record.isServer, c.isServer) << c.name;
        EXPECT_EQ(record.logLevel, c.logLevel) << c.name;
        EXPECT_EQ(record.serverName, c.serverName) << c.name;
    }
}

TEST(ConfigFile, MissingFileIsNew) {
    ScratchDir dir;
    ParserConsole console;
    CConfigParser parser(console.Console());
    parser.confFilePath = dir.Path("none.conf");
    CConfigParser::SConfig record;
    record.serverName = "untouched";
    bool isNew = false;
    EXPECT_TRUE(parser.LoadFromFile(record, isNew));
    EXPECT_TRUE(isNew);
    EXPECT_EQ(record.serverName, "untouched");
}

TEST(ConfigFile, FolderGivenAsFileIsRefusedWithTheSystemsText) {
    ScratchDir dir;
    ParserConsole console;
    CConfigParser parser(console.Console());
    parser.confFilePath = dir.Path();
    CConfigParser::SConfig record;
    bool isNew = false;
    EXPECT_FALSE(parser.LoadFromFile(record, isNew));
    EXPECT_EQ(console.Err(), "Error parsing config file: Is a directory\n");
}

// A file that cannot be read back is the user's to mend: neither a run nor an edit changes it.
TEST(ConfigFile, BrokenFileIsRefusedAndLeftAsItWas) {
    const std::string broken = "{\"brenx_config\": {\"isServer\": true,\n  \"serverName\": ";
    for (const char* mode : {"run", "edit"}) {
        ScratchDir dir;
        const std::string path = dir.Path("node.conf");
        clitest::WriteFile(path, broken);
        ParserConsole console("S\nLab Server\nsecret1\n2\n");
        CConfigParser parser(console.Console());
        Args args{mode, path};
        EXPECT_FALSE(parser.Load(args.argc(), args.argv())) << mode;
        EXPECT_TRUE(console.Err().starts_with("Error parsing config file: ")) << mode;
        EXPECT_EQ(console.Out().find("Run as"), std::string::npos) << mode;
        EXPECT_EQ(clitest::ReadFile(path), broken) << mode;
        EXPECT_EQ(EntriesIn(dir.Path()), 1u) << mode;
    }
}

// The write of the new content fails half-way (a full disk, here a file size limit): the old
// file stays whole and no temporary file is left behind.
TEST(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    const std::string old = R"({"brenx_config": {"isServer": true, "serverName": "Old Net"}})";
    clitest::WriteFile(path, old);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        ParserConsole console;
        CConfigParser parser(console.Console());
        SetUpNode(parser, true, path);
        const bool saved = parser.UpdateDataAndSaveToFile("New Net", kPinHashText, kSalt, "abc");
        const bool reported = console.Err() == "Error writing " + path + ": File too large\n";
        _exit(!saved && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail and say why";
    EXPECT_EQ(clitest::ReadFile(path), old);
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(ConfigFile, MissingFoldersAreCreated) {
    ScratchDir dir;
    const std::string path = dir.Path("new/dir/x.conf");
    ParserConsole console;
    CConfigParser parser(console.Console());
    SetUpNode(parser, false, path);
    ASSERT_TRUE(parser.SaveToFile()) << console.Err();
    EXPECT_EQ(clitest::CheckWithPython(path)["mode"], "600");
}

TEST(ConfigFile, PathWithoutFolderIsWrittenIntoTheCurrentFolder) {
    ScratchDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    ParserConsole console;
    CConfigParser parser(console.Console());
    SetUpNode(parser, false, "my.conf");
    const bool saved = parser.SaveToFile();
    fs::current_path(before);
    ASSERT_TRUE(saved) << console.Err();
    EXPECT_EQ(clitest::CheckWithPython(dir.Path("my.conf"))["canonical"], "yes");
}

TEST(ConfigFile, FolderThatCannotBeMadeIsReported) {
    ScratchDir dir;
    clitest::WriteFile(dir.Path("plain"), "not a folder");
    const std::string path = dir.Path("plain/sub/x.conf");
    ParserConsole console;
    CConfigParser parser(console.Console());
    SetUpNode(parser, false, path);
    EXPECT_FALSE(parser.SaveToFile());
    EXPECT_TRUE(console.Err().starts_with("Error creating path to " + path + " : "))
        << console.Err();
    EXPECT_EQ(clitest::ReadFile(dir.Path("plain")), "not a folder");
}

// Runs body in a child process and gives its exit status, or -1 when it did not exit by itself.
// The faults tested this way would take the test itself down: reading without end, blocking on
// a FIFO for ever. The alarm is a watchdog for such a hang, not a measure of speed.
template <typename Body>
int InChild(Body body) {
    pid_t child = fork();
    if (child == 0) {
        alarm(30);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a regular file of a sane size is read: anything else is refused at once, with why, by a
// run as by an edit (which then leaves it alone).
TEST(ConfigFile, WhatIsNoSaneFileIsRefused) {
    ScratchDir dir;
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.Path("large.conf");
    const std::string largeText = R"({"brenx_config": {"isServer": true, "serverName": ")" +
                                  std::string(1 << 20, 'a') + "\"}}";
    clitest::WriteFile(large, largeText);
    struct SCase {
        std::string path;
        std::string why;
    };
    const SCase cases[] = {
        {"/dev/zero", "/dev/zero is not a regular file"},
        {fifo, fifo + " is not a regular file"},
        {dir.Path(), "Is a directory"},
        {large, large + " is larger than 1048576 bytes"},
    };
    for (const SCase& c : cases) {
        for (const char* mode : {"run", "edit"}) {
            SCOPED_TRACE(c.path + " " + mode);
            const int status = InChild([&] {
                ParserConsole console("S\nLab Server\nsecret1\n2\n");
                CConfigParser parser(console.Console());
                Args args{mode, c.path};
                const bool loaded = parser.Load(args.argc(), args.argv());
                const std::string err = console.Err();
                return !loaded && err.starts_with("Error parsing config file: " + c.why + "\n") &&
                       console.Out().find("Run as") == std::string::npos;
            });
            EXPECT_EQ(status, 0);
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(clitest::ReadFile(large), largeText);
}

// A file that is there but cannot be read (here: another user's, 0600) is not a new one: the
// setup would replace it after the registration. It is refused like an unparsable one.
TEST(ConfigFile, UnreadableFileIsRefusedAndLeftAsItWas) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string path = dir.Path("node.conf");
    const std::string content = R"({"brenx_config": {"isServer": true}})";
    clitest::WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    for (const char* mode : {"run", "edit"}) {
        SCOPED_TRACE(mode);
        const int status = InChild([&] {
            if (setresgid(12345, 12345, 12345) != 0 || setresuid(12345, 12345, 12345) != 0)
                return false;
            ParserConsole console("S\nLab Server\nsecret1\n2\n");
            CConfigParser parser(console.Console());
            Args args{mode, path};
            const bool loaded = parser.Load(args.argc(), args.argv());
            return !loaded &&
                   console.Err().starts_with("Could not read " + path + ": Permission denied\n") &&
                   console.Out().find("Creating new conf-file") == std::string::npos &&
                   console.Out().find("Run as") == std::string::npos;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(clitest::ReadFile(path), content);
    }
}

// A member of the wrong JSON type is named in the refusal. A log level is a JSON number that an
// int holds: true is no number, and a number past an int's range is refused before a run instead
// of being wrapped into a valid level.
TEST(ConfigFile, WrongTypesNameTheKeyAndOutOfRangeLevelsAreRefused) {
    const std::string valid =
        R"("serverName": "Home Net", "password": "secret1", "instanceKey": "inst1")";
    const std::string invalidLevel =
        "Invalid log level. Must be 1 (errors only), 2 (normal), 3(verbose), 4(debug).\n";
    struct SCase {
        std::string members;
        std::string err;  // the whole refusal, or its start and the key it names
        std::string key;
    };
    const SCase cases[] = {
        {R"("isServer": "yes", )" + valid, "[json.exception.type_error.302] type must be boolean",
         "isServer"},
        {R"("isServer": true, "serverName": 12, "instanceKey": "inst1")",
         "[json.exception.type_error.302] type must be string", "serverName"},
        {R"("isServer": true, "instanceKey": ["inst1"], "serverName": "Home Net")",
         "[json.exception.type_error.302] type must be string", "instanceKey"},
        {R"("isServer": true, "logLevel": true, )" + valid,
         "[json.exception.type_error.302] type must be number, but is boolean", "logLevel"},
        {R"("isServer": true, "logLevel": "3", )" + valid,
         "[json.exception.type_error.302] type must be number, but is string", "logLevel"},
        {R"("isServer": true, "logLevel": 4294967298, )" + valid, invalidLevel, ""},
        {R"("isServer": true, "logLevel": -4294967295, )" + valid, invalidLevel, ""},
        {R"("isServer": true, "logLevel": 18446744073709551615, )" + valid, invalidLevel, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.members);
        ScratchDir dir;
        const std::string path = dir.Path("node.conf");
        clitest::WriteFile(path, "{\"brenx_config\": {" + c.members + "}}");
        ParserConsole console;
        CConfigParser parser(console.Console());
        Args args{"run", path};
        EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
        const std::string err = console.Err();
        if (c.key.empty()) {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_TRUE(err.starts_with("Error parsing config file: " + c.err)) << err;
            EXPECT_TRUE(err.ends_with(", at key \"" + c.key + "\"\n")) << err;
        }
    }
}

// Reading follows the same rule as the replace (AtomicFile_test has the whole table): another
// user's link in a shared sticky folder is not followed by a run or an edit, and nothing is
// written through it.
TEST(ConfigFile, OthersLinkInASharedStickyFolderIsNotFollowed) {
    ScratchDir dir;
    const std::string secret = dir.Path("secret");
    const std::string content = R"({"brenx_config": {"isServer": true}})";
    clitest::WriteFile(secret, content);
    const std::string shared = dir.Path("shared");
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string link = shared + "/brenx.conf";
    fs::create_symlink(secret, link);
    ASSERT_EQ(lchown(link.c_str(), 12345, 12345), 0);
    for (const char* mode : {"run", "edit"}) {
        SCOPED_TRACE(mode);
        ParserConsole console("S\nLab Server\nsecret1\n2\n");
        CConfigParser parser(console.Console());
        Args args{mode, link};
        EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
        EXPECT_TRUE(console.Err().starts_with("Refusing " + link +
                                              ": it is in a folder that everyone can write"))
            << console.Err();
        EXPECT_EQ(console.Out().find("Run as"), std::string::npos);
        EXPECT_EQ(clitest::ReadFile(secret), content);
    }
}

}  // namespace
