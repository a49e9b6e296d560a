#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::Args;
using clitest::ParserConsole;
using clitest::ScratchDir;

const std::string kUsage =
    "Usage:\n"
    "brenx (run | edit) [conf-file]\n"
    "brenx server serverName password instanceId\n"
    "brenx client clientName serverName password instanceId\n";
const std::string kNameSet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .-_~!+,*:@";
const std::string kInstanceKeySet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct RefusedCase {
    std::vector<std::string> args;
    std::string err;
    std::string out;
};

// Test names show the arguments as typed.
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << Joined(c.args); }

class RefusedCommandLine : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLine, IsRefusedWithItsMessage) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args(GetParam().args);
    EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
    EXPECT_EQ(console.Err(), GetParam().err);
    EXPECT_EQ(console.Out(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedCommandLine,
    testing::Values(
        RefusedCase{{"run", "a.conf", "b.conf"}, "Incorrect conf-file path\n", ""},
        RefusedCase{{"edit", "a.conf", "b.conf"}, "Incorrect conf-file path\n", ""},
        RefusedCase{{"server", "server1", "secret1"},
                    "Incorrect number of parameters to run server\n",
                    kUsage},
        RefusedCase{{"server", "server1", "secret1", "inst1", "extra"},
                    "Incorrect number of parameters to run server\n",
                    kUsage},
        RefusedCase{{"client", "client1", "server1", "secret1"},
                    "Incorrect number of parameters to run client\n",
                    kUsage},
        RefusedCase{{"client"}, "Incorrect number of parameters to run client\n", kUsage},
        RefusedCase{{"start"}, "Incorrect arguments.\n", kUsage},
        RefusedCase{{"RUN"}, "Incorrect arguments.\n", kUsage},
        RefusedCase{{"server", "abcd", "secret1", "inst1"},
                    "serverName has invalid length.\nMust be between 5 and 50 characters.\n",
                    ""},
        RefusedCase{{"server", "bad#name", "secret1", "inst1"},
                    "serverName has invalid characters.\nAcceptable characters: " + kNameSet + "\n",
                    ""},
        RefusedCase{{"client", "client1", "srv", "secret1", "inst1"},
                    "serverName has invalid length.\nMust be between 5 and 50 characters.\n",
                    ""},
        RefusedCase{{"client", "cli", "server1", "secret1", "inst1"},
                    "clientName has invalid length.\nMust be between 5 and 50 characters.\n",
                    ""},
        RefusedCase{{"server", "server1", "pw", "inst1"},
                    "password has invalid length.\nMust be between 5 and 255 characters.\n",
                    ""},
        RefusedCase{{"server", "server1", "secret\x01", "inst1"},
                    "password has invalid characters.\nAcceptable characters: "
                    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ "
                    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\n",
                    ""},
        RefusedCase{
            {"server", "server1", "secret1", "inst-1"},
            "instanceKey has invalid characters.\nAcceptable characters: " + kInstanceKeySet + "\n",
            ""},
        RefusedCase{{"server", "server1", "secret1", ""}, "instanceKey cannot be empty.\n", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct AcceptedCase {
    std::vector<std::string> args;
    bool isServer;
    std::string serverName;
    std::string clientName;
    std::string password;
    std::string instanceKey;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << Joined(c.args); }

class AcceptedCommandLine : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, TakesEverySettingFromTheArguments) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args(GetParam().args);
    ASSERT_TRUE(parser.Load(args.argc(), args.argv())) << console.Err();
    EXPECT_EQ(parser.isServer, GetParam().isServer);
    EXPECT_EQ(parser.serverName, GetParam().serverName);
    EXPECT_EQ(parser.clientName, GetParam().clientName);
    EXPECT_EQ(parser.password, GetParam().password);
    EXPECT_EQ(parser.instanceKey, GetParam().instanceKey);
    EXPECT_EQ(parser.GetNodeName(),
              GetParam().isServer ? GetParam().serverName : GetParam().clientName);
    EXPECT_FALSE(parser.registrationMode);
    EXPECT_EQ(parser.dataKey.size(), 16u);
    EXPECT_EQ(parser.dataKey.find_first_not_of(kInstanceKeySet), std::string::npos);
    EXPECT_EQ(parser.logLevel, 2);
    EXPECT_TRUE(parser.passwordHash.empty());
    EXPECT_TRUE(parser.dataId.empty());
    EXPECT_EQ(console.Out(), "");
    EXPECT_EQ(console.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, AcceptedCommandLine,
                         testing::Values(AcceptedCase{{"server", "Home Server", "pa ss!", "inst1"},
                                                      true,
                                                      "Home Server",
                                                      "",
                                                      "pa ss!",
                                                      "inst1"},
                                         AcceptedCase{{"client", "laptop-1", "Home Server",
                                                       "secret1", "abcXYZ09"},
                                                      false,
                                                      "Home Server",
                                                      "laptop-1",
                                                      "secret1",
                                                      "abcXYZ09"}));

TEST(CommandLine, ServerAndClientFormsReadNoFile) {
    // The default file is never looked at: a run from the command line stands on its own.
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{"server", "server1", "secret1", "inst1"};
    ASSERT_TRUE(parser.Load(args.argc(), args.argv()));
    EXPECT_EQ(parser.confFilePath, parser.defaultConfFilePath);
    EXPECT_EQ(console.Out().find("conf-file"), std::string::npos);
}

TEST(CommandLine, DataKeysDifferFromRunToRun) {
    std::string keys[2];
    for (std::string& key : keys) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        Args args{"server", "server1", "secret1", "inst1"};
        ASSERT_TRUE(parser.Load(args.argc(), args.argv()));
        key = parser.dataKey;
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST(CommandLine, PasswordArgumentIsClearedOnceTaken) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{"client", "client1", "server1", "secret1", "inst1"};
    ASSERT_TRUE(parser.Load(args.argc(), args.argv()));
    EXPECT_EQ(parser.password, "secret1");
    EXPECT_STREQ(args.argv()[4], "");
    EXPECT_STREQ(args.argv()[5], "inst1");
}

TEST(CommandLine, RunWithMissingFileIsRefused) {
    ScratchDir dir;
    const std::string path = dir.Path("missing.conf");
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{"run", path};
    EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
    EXPECT_EQ(console.Err(), "Could not read " + path + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CommandLine, RunTakesTheSettingsFromTheFile) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    const std::string hash(86, 'h');
    clitest::WriteFile(path, R"({"brenx_config": {"isServer": false, "serverName": "Home Server",
        "clientName": "laptop-1", "passwordHash": ")" +
                                 hash + R"(", "hashRecordId": "saltsaltsalt",
        "instanceKey": "inst1", "dataId": "abc123", "logLevel": 3}})");
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{"run", path};
    ASSERT_TRUE(parser.Load(args.argc(), args.argv())) << console.Err();
    EXPECT_FALSE(parser.registrationMode);
    EXPECT_EQ(parser.confFilePath, path);
    EXPECT_FALSE(parser.isServer);
    EXPECT_EQ(parser.GetNodeName(), "laptop-1");
    EXPECT_EQ(parser.serverName, "Home Server");
    EXPECT_EQ(parser.passwordHash, hash);
    EXPECT_EQ(parser.hashRecordId, "saltsaltsalt");
    EXPECT_EQ(parser.dataId, "abc123");
    EXPECT_EQ(parser.logLevel, 3);
    EXPECT_EQ(console.Out(), "");
}

TEST(CommandLine, RunChecksTheFileSettingsBeforeARun) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    clitest::WriteFile(path, R"({"brenx_config": {"isServer": true, "serverName": "Home Server",
        "password": "secret1", "instanceKey": "inst1", "logLevel": 7}})");
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{"run", path};
    EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
    EXPECT_EQ(console.Err(),
              "Invalid log level. Must be 1 (errors only), 2 (normal), 3(verbose), 4(debug).\n");
    EXPECT_TRUE(parser.serverName.empty()) << "refused settings are not taken";
}

TEST(CommandLine, NoArgumentEditsTheDefaultFile) {
    // Standard input is empty, so the dialogue ends at its first prompt without writing anything.
    // Whatever this machine holds at the default path, the parser reports on that path.
    ParserConsole console;
    CConfigParser parser(console.Console());
    Args args{};
    EXPECT_FALSE(parser.Load(args.argc(), args.argv()));
    EXPECT_TRUE(parser.registrationMode);
    EXPECT_EQ(parser.confFilePath, "/etc/brenx/brenx.conf");
    const std::string out = console.Out();
    if (out.starts_with("Creating new conf-file /etc/brenx/brenx.conf\n") ||
        out.starts_with("Editing /etc/brenx/brenx.conf\n")) {
        EXPECT_NE(out.find("Run as [S]erver or [C]lient? "), std::string::npos);
    } else {
        EXPECT_NE(console.Err().find("/etc/brenx/brenx.conf was left unchanged"), std::string::npos)
            << out << console.Err();
    }
}

// The program's own streams and exit status, as main will have them: refusals on standard
// error, the usage on standard output, status 255.
TEST(CommandLine, RefusalEndsTheProcessWithStatus255) {
    ScratchDir dir;
    int status = 0;
    const std::string err = dir.Path("err.txt");
    const std::string out = clitest::RunCommand(
        std::string(BRENX_CONFIG_DRIVER) + " server server1 2>" + clitest::Quote(err), status);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(out, kUsage);
    EXPECT_EQ(clitest::ReadFile(err), "Incorrect number of parameters to run server\n");
}

}  // namespace
