#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::ParserConsole;
using P = CConfigParser::EParam;

const std::string kHashSet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
const std::string kBetween5And50 = "Must be between 5 and 50 characters.\n";
const std::string kLogLevelRange =
    "Invalid log level. Must be 1 (errors only), 2 (normal), 3(verbose), 4(debug).\n";

struct ParamCase {
    P param;
    std::string value;
    bool accepted;
    std::string err;
};

void PrintTo(const ParamCase& c, std::ostream* os) {
    *os << "param " << static_cast<int>(c.param) << ", " << c.value.size() << " bytes";
}

class ValidateParamText : public testing::TestWithParam<ParamCase> {};

TEST_P(ValidateParamText, FollowsTheRuleOfItsSetting) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    EXPECT_EQ(parser.ValidateParam(GetParam().param, GetParam().value), GetParam().accepted);
    EXPECT_EQ(console.Err(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateParamText,
    testing::Values(
        ParamCase{P::kIsServer, "S", true, ""}, ParamCase{P::kIsServer, "c", true, ""},
        ParamCase{P::kIsServer, "server", false, "Invalid input. Use S or C.\n"},
        ParamCase{P::kIsServer, "", false, "Invalid input. Use S or C.\n"},
        ParamCase{P::kServerName, "abcde", true, ""},
        ParamCase{P::kServerName, std::string(50, 'a'), true, ""},
        ParamCase{P::kServerName, std::string(51, 'a'), false,
                  "serverName has invalid length.\n" + kBetween5And50},
        ParamCase{P::kServerName, "", false, "serverName cannot be empty.\n"},
        ParamCase{P::kClientName, "a b.c-d_e~f!g+h,i*j:k@l", true, ""},
        ParamCase{P::kClientName, "abc", false,
                  "clientName has invalid length.\n" + kBetween5And50},
        ParamCase{P::kPassword,
                  "\x7f"
                  "abcde",
                  false,
                  "password has invalid characters.\nAcceptable characters: "
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ "
                  "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\n"},
        ParamCase{P::kPassword, std::string(255, '~'), true, ""},
        ParamCase{P::kPasswordHash, std::string(80, '_'), true, ""},
        ParamCase{P::kPasswordHash, std::string(79, 'a'), false,
                  "passwordHash has invalid length.\nMust be between 80 and 90 characters.\n"},
        ParamCase{
            P::kPasswordHash, std::string(86, '+'), false,
            "passwordHash has invalid characters.\nAcceptable characters: " + kHashSet + "\n"},
        ParamCase{P::kHashRecordId, std::string(9, 'a'), false,
                  "hashRecordId has invalid length.\nMust be between 10 and 100 characters.\n"},
        ParamCase{P::kDataId, "aF09", true, ""},
        ParamCase{P::kDataId, "g", false,
                  "dataId has invalid characters.\nAcceptable characters: "
                  "abcdefABCDEF0123456789\n"},
        ParamCase{P::kDataId, std::string(17, 'a'), false,
                  "dataId has invalid length.\nMust be between 1 and 16 characters.\n"},
        ParamCase{P::kDataKey, std::string(15, 'a'), false,
                  "dataKey has invalid length.\nMust be between 16 and 64 characters.\n"},
        ParamCase{P::kServerOrLink, "brenx://a?d=abc&k=" + std::string(16, 'k'), true, ""},
        ParamCase{P::kServerOrLink, " brenx://a?d=abc&k=key", false, "Invalid link format.\n"},
        ParamCase{P::kServerOrLink, "http://a?d=abc&k=key", false, "Invalid link format.\n"},
        ParamCase{P::kServerOrLink, "brenx://a?d=../x&k=" + std::string(16, 'k'), false,
                  "dataId has invalid characters.\nAcceptable characters: "
                  "abcdefABCDEF0123456789\n"},
        ParamCase{P::kServerOrLink, "brenx://a?d=&k=", false, "dataId cannot be empty.\n"},
        ParamCase{P::kServerOrLink, "brenx://a?d=abc&k=short", false,
                  "dataKey has invalid length.\nMust be between 16 and 64 characters.\n"},
        ParamCase{P::kServerOrLink, "My Server", true, ""},
        ParamCase{P::kServerOrLink, "srv", false,
                  "serverName has invalid length.\n" + kBetween5And50},
        ParamCase{P::kLogLevel, "4", true, ""},
        ParamCase{P::kLogLevel, "7", false,
                  "logLevel has invalid characters.\nAcceptable characters: 1234\n"},
        ParamCase{P::kLogLevel, "12", false,
                  "logLevel has invalid length.\nMust be exactly 1 character.\n"},
        ParamCase{P::kLogLevel, "", false, "logLevel cannot be empty.\n"},
        ParamCase{static_cast<P>(11), "x", false, "Unknown parameter.\n"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ValidateParamNumber, AcceptsOnlyLogLevelsOneToFour) {
    struct Case {
        P param;
        int value;
        bool accepted;
        std::string err;
    } cases[] = {
        {P::kLogLevel, 1, true, ""},
        {P::kLogLevel, 4, true, ""},
        {P::kLogLevel, 0, false, kLogLevelRange},
        {P::kLogLevel, 5, false, kLogLevelRange},
        {P::kServerName, 3, false, "Unknown parameter.\n"},
    };
    for (const Case& c : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        EXPECT_EQ(parser.ValidateParam(c.param, c.value), c.accepted) << c.value;
        EXPECT_EQ(console.Err(), c.err) << c.value;
    }
}

TEST(ValidateStringParam, EmptyValueWithNoMinimumIsAccepted) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    EXPECT_TRUE(parser.ValidateStringParam(P::kDataId, "", 0, 4, "abc"));
    EXPECT_EQ(console.Err(), "");
}

CConfigParser::SConfig ValidServer() {
    CConfigParser::SConfig config;
    config.serverName = "Home Server";
    config.password = "secret1";
    config.instanceKey = "inst1";
    return config;
}

struct RunCase {
    const char* name;
    std::function<void(CConfigParser::SConfig&)> change;
    bool accepted;
    std::string err;
};

TEST(ValidateForRun, ChecksTheWholeRecordInOrder) {
    const RunCase cases[] = {
        {"valid server", [](auto&) {}, true, ""},
        {"client without name", [](auto& c) { c.isServer = false; }, false,
         "clientName cannot be empty.\n"},
        {"server needs no client name", [](auto& c) { c.clientName = "x"; }, true, ""},
        {"hash is checked instead of the password",
         [](auto& c) { c.passwordHash = std::string(86, '!'); }, false,
         "passwordHash has invalid characters.\nAcceptable characters: " + kHashSet + "\n"},
        {"hash alone is enough",
         [](auto& c) {
             c.password.clear();
             c.passwordHash = std::string(86, 'a');
         },
         true, ""},
        {"neither password nor hash", [](auto& c) { c.password.clear(); }, false,
         "password cannot be empty.\n"},
        {"server name first",
         [](auto& c) {
             c.serverName = "x";
             c.instanceKey.clear();
         },
         false, "serverName has invalid length.\n" + kBetween5And50},
        {"instance key", [](auto& c) { c.instanceKey.clear(); }, false,
         "instanceKey cannot be empty.\n"},
        {"data id when set", [](auto& c) { c.dataId = "xyz"; }, false,
         "dataId has invalid characters.\nAcceptable characters: abcdefABCDEF0123456789\n"},
        {"data key when set", [](auto& c) { c.dataKey = "short"; }, false,
         "dataKey has invalid length.\nMust be between 16 and 64 characters.\n"},
        {"salt when set", [](auto& c) { c.hashRecordId = "short"; }, false,
         "hashRecordId has invalid length.\nMust be between 10 and 100 characters.\n"},
        {"log level", [](auto& c) { c.logLevel = 0; }, false, kLogLevelRange},
    };
    for (const RunCase& c : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        CConfigParser::SConfig config = ValidServer();
        c.change(config);
        EXPECT_EQ(parser.ValidateForRun(config), c.accepted) << c.name;
        EXPECT_EQ(console.Err(), c.err) << c.name;
    }
}

}  // namespace
