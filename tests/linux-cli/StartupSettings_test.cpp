#include "StartupSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "CliTestSupport.h"

namespace {

using clitest::Args;
using clitest::ParserConsole;

const std::map<std::string, std::string> kComplete = {{"BRENX_BACKEND_HOST", "backend.test:8443"},
                                                      {"BRENX_BACKEND_AUTH", "node:pw"}};
const std::map<std::string, std::string> kNoHost = {{"BRENX_BACKEND_AUTH", "node:pw"}};
const std::string kNoHostMessage =
    "BRENX_BACKEND_HOST is not set: the backend API host (host[:port]) is required.\n";
const std::map<std::string, std::string> kMissingCaptureDir = {
    {"BRENX_BACKEND_HOST", "backend.test:8443"},
    {"BRENX_BACKEND_AUTH", "node:pw"},
    {"BRENX_CAPTURE_DIR", "/nonexistent/brenx-capture"}};
const std::string kMissingCaptureDirMessage =
    "BRENX_CAPTURE_DIR is not a folder for capture files: /nonexistent/brenx-capture (No such "
    "file or directory)\n";

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const std::map<std::string, std::string>* environment;
    int status;
    std::string err;
    bool usage;
};

TEST(StartupSettings, EnvironmentAndCommandLineDecideTheExitStatus) {
    clitest::ScratchDir openFolder;
    ASSERT_EQ(chmod(openFolder.Path().c_str(), 01777), 0);
    const std::map<std::string, std::string> openCaptureDir = {
        {"BRENX_BACKEND_HOST", "backend.test:8443"},
        {"BRENX_BACKEND_AUTH", "node:pw"},
        {"BRENX_CAPTURE_DIR", openFolder.Path()}};
    const StartCase cases[] = {
        {"complete", {"server", "server1", "secret1", "inst1"}, &kComplete, 0, "", false},
        {"no host",
         {"server", "server1", "secret1", "inst1"},
         &kNoHost,
         255,
         kNoHostMessage,
         false},
        // Checked before any prompt is shown.
        {"no host, edit", {"edit", "/nonexistent/node.conf"}, &kNoHost, 255, kNoHostMessage, false},
        {"capture folder missing",
         {"server", "server1", "secret1", "inst1"},
         &kMissingCaptureDir,
         255,
         kMissingCaptureDirMessage,
         false},
        {"capture folder open to others",
         {"server", "server1", "secret1", "inst1"},
         &openCaptureDir,
         255,
         "BRENX_CAPTURE_DIR is not a folder for capture files: " + openFolder.Path() +
             " (writable by group or others)\n",
         false},
        {"no way of starting named", {"--help"}, &kNoHost, 255, "Incorrect arguments.\n", true},
        {"wrong count",
         {"client", "c"},
         &kComplete,
         255,
         "Incorrect number of parameters to run client\n",
         true},
    };
    for (const StartCase& c : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        SNodeEnvironment environment;
        Args args(c.args);
        const auto& variables = *c.environment;
        const int status = StartupSettings::Load(
            parser, environment, args.argc(), args.argv(), console.Console().err,
            [&](const char* name) -> const char* {
                auto found = variables.find(name);
                return found == variables.end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(console.Err(), c.err) << c.name;
        EXPECT_EQ(console.Out().starts_with("Usage:\n"), c.usage) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(environment.host, "backend.test:8443") << c.name;
            EXPECT_EQ(parser.serverName, "server1") << c.name;
        }
    }
}

}  // namespace
