#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::Args;
using clitest::ParserConsole;
using clitest::ScratchDir;

const std::string kRolePrompt = "Run as [S]erver or [C]lient? ";
const std::string kLevelPrompt = "Log level: 1-errors only, 2-normal, 3-verbose, 4-debug: ";
const std::string kStoredHash(86, 'h');
const std::string kInstanceKeySet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An "edit" of a file in a scratch folder, answered from a fixed input.
class Dialogue : public testing::Test {
protected:
    bool Edit(const std::string& answers, const std::string* fileContent = nullptr) {
        if (fileContent != nullptr) clitest::WriteFile(mPath, *fileContent);
        mConsole = std::make_unique<ParserConsole>(answers);
        mParser = std::make_unique<CConfigParser>(mConsole->Console());
        Args args{"edit", mPath};
        return mParser->Load(args.argc(), args.argv());
    }

    // The offered node name is the host name and six random characters: read it back.
    std::string OfferedDeviceName(const std::string& label) {
        std::smatch match;
        std::string out = mConsole->Out();
        std::regex offer(label + "  \\(default: ([^)]*)\\): ");
        if (!std::regex_search(out, match, offer)) return "";
        return match[1];
    }

    ScratchDir mDir;
    std::string mPath = mDir.Path("node.conf");
    std::unique_ptr<ParserConsole> mConsole;
    std::unique_ptr<CConfigParser> mParser;
};

const std::string kStoredClient = R"({"brenx_config": {"isServer": false,
    "clientName": "laptop-1", "serverName": "Home Server", "passwordHash": ")" +
                                  kStoredHash + R"(", "hashRecordId": "saltsaltsalt",
    "instanceKey": "inst1", "logLevel": 3}})";
const std::string kStoredServer = R"({"brenx_config": {"isServer": true,
    "serverName": "Home Server", "instanceKey": "inst1", "dataId": "abc", "dataKey": ")" +
                                  std::string(16, 'k') + R"(", "logLevel": 4}})";

TEST_F(Dialogue, NewServerOffersDefaults) {
    ASSERT_TRUE(Edit("\n\nsecret1\n\n")) << mConsole->Err();
    const std::string device = OfferedDeviceName("Server Name");
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(mConsole->Out(), "Creating new conf-file " + mPath + "\n" + kRolePrompt +
                                   " (default: S): Running as server\n\n"
                                   "Server Name  (default: " +
                                   device + "): Server Name = " + device +
                                   "\n\n"
                                   "Password: Using password <hidden>\n\n" +
                                   kLevelPrompt + " (default: 2): Log Level = normal\n\n");
    EXPECT_TRUE(mParser->isServer);
    EXPECT_EQ(mParser->serverName, device);
    EXPECT_EQ(mParser->password, "secret1");
    EXPECT_EQ(mParser->logLevel, 2);
    EXPECT_TRUE(mParser->registrationMode);
    // A new node makes its own keys; the data key is the secret of the server link.
    for (const std::string* key : {&mParser->instanceKey, &mParser->dataKey}) {
        EXPECT_EQ(key->size(), 16u);
        EXPECT_EQ(key->find_first_not_of(kInstanceKeySet), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(mPath)) << "only a finished registration writes";
}

TEST_F(Dialogue, EditingClientKeepsEveryOffer) {
    ASSERT_TRUE(Edit("\n\n\n\n\n", &kStoredClient)) << mConsole->Err();
    EXPECT_EQ(mConsole->Out(), "Editing " + mPath + "\n" + kRolePrompt +
                                   "(current: C): Running as client\n\n"
                                   "Client Name (current: laptop-1): Client Name = laptop-1\n\n"
                                   "Server name or link: (current: Home Server): "
                                   "Server Name = Home Server\n\n"
                                   "Password: (current: <hidden>): Using password <hidden>\n\n" +
                                   kLevelPrompt + "(current: 3): Log Level = verbose\n\n");
    EXPECT_FALSE(mParser->isServer);
    // Keeping the offered password keeps the stored pin hash as the login.
    EXPECT_EQ(mParser->passwordHash, kStoredHash);
    EXPECT_TRUE(mParser->password.empty());
    EXPECT_EQ(mParser->instanceKey, "inst1");
    EXPECT_TRUE(mParser->dataKey.empty());
    EXPECT_EQ(mConsole->Out().find(kStoredHash), std::string::npos);
}

TEST_F(Dialogue, TypingAnotherPasswordDropsTheStoredHash) {
    ASSERT_TRUE(Edit("\n\n\nnewpass1\n\n", &kStoredClient)) << mConsole->Err();
    EXPECT_EQ(mParser->password, "newpass1");
    EXPECT_TRUE(mParser->passwordHash.empty());
}

TEST_F(Dialogue, ChangingRoleDropsTheFileValues) {
    ASSERT_TRUE(Edit("C\n\nServer Two\nsecret1\n\n", &kStoredServer)) << mConsole->Err();
    const std::string out = mConsole->Out();
    const std::string device = OfferedDeviceName("Client Name");
    ASSERT_FALSE(device.empty()) << out;
    EXPECT_NE(out.find(kRolePrompt + "(current: S): Running as client\n\n"), std::string::npos);
    EXPECT_NE(out.find("Server name or link: Server Name = Server Two\n\n"), std::string::npos);
    EXPECT_NE(out.find(kLevelPrompt + " (default: 2): Log Level = normal"), std::string::npos);
    EXPECT_FALSE(mParser->isServer);
    EXPECT_EQ(mParser->clientName, device);
    EXPECT_EQ(mParser->serverName, "Server Two");
    EXPECT_TRUE(mParser->dataId.empty());
    EXPECT_TRUE(mParser->dataKey.empty());
    EXPECT_EQ(mParser->logLevel, 2);
    EXPECT_EQ(mParser->instanceKey, "inst1") << "the instance key belongs to the node";
}

TEST_F(Dialogue, ServerEditMakesANewDataKey) {
    ASSERT_TRUE(Edit("\n\nsecret1\n\n", &kStoredServer)) << mConsole->Err();
    EXPECT_EQ(mParser->serverName, "Home Server");
    EXPECT_TRUE(mParser->dataId.empty());
    EXPECT_EQ(mParser->dataKey.size(), 16u);
    EXPECT_NE(mParser->dataKey, std::string(16, 'k'));
    EXPECT_EQ(mParser->logLevel, 4);
}

TEST_F(Dialogue, ServerLinkSkipsThePassword) {
    const std::string key = "Ab3" + std::string(13, 'z');
    ASSERT_TRUE(Edit("c\nlaptop-1\nbrenx://a?d=abc123&k=" + key + "\n1\n")) << mConsole->Err();
    const std::string out = mConsole->Out();
    EXPECT_NE(out.find("Server name or link: Using the server link to connect\n\n" + kLevelPrompt),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Password: "), std::string::npos);
    EXPECT_NE(out.find("Log Level = errors only\n\n"), std::string::npos);
    EXPECT_EQ(mParser->dataId, "abc123");
    EXPECT_EQ(mParser->dataKey, key);
    EXPECT_TRUE(mParser->serverName.empty());
    EXPECT_TRUE(mParser->password.empty());
    EXPECT_EQ(mParser->logLevel, 1);
}

TEST_F(Dialogue, RefusedAnswersRepeatThePrompt) {
    ASSERT_TRUE(Edit("x\nS\nab\nGood Name\nftp\nsecret1\n9\n4\n")) << mConsole->Err();
    const std::string out = mConsole->Out();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(kRolePrompt), 2u);
    EXPECT_EQ(count("Server Name  (default: "), 2u);
    EXPECT_EQ(count("Password: "), 2u);
    EXPECT_EQ(count(kLevelPrompt), 2u);
    EXPECT_EQ(mConsole->Err(),
              "Invalid input. Use S or C.\n"
              "serverName has invalid length.\nMust be between 5 and 50 characters.\n"
              "password has invalid length.\nMust be between 5 and 255 characters.\n"
              "logLevel has invalid characters.\nAcceptable characters: 1234\n");
    EXPECT_EQ(mParser->serverName, "Good Name");
    EXPECT_EQ(mParser->logLevel, 4);
}

TEST_F(Dialogue, EndOfInputEndsTheSetup) {
    // No acceptable offer for the password and nothing more to read: no endless prompting.
    EXPECT_FALSE(Edit("S\n\n"));
    EXPECT_EQ(mConsole->Err(), "Setup cancelled: standard input ended.\n");
    EXPECT_TRUE(mConsole->Out().ends_with("Password: "));
    EXPECT_FALSE(std::filesystem::exists(mPath));
}

TEST(DeviceName, HostNameCutToTwentyBytesThenSixRandomCharacters) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    const std::regex suffix(" [A-Z0-9]{6}");
    struct {
        std::string host;
        std::string head;
    } cases[] = {
        {"build-server-03", "build-server-03"},
        {"a-very-long-host-name-of-the-lab", "a-very-long-host-nam"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string name = parser.MakeDeviceName(c.host);
        ASSERT_EQ(name.size(), c.head.size() + 7) << name;
        EXPECT_EQ(name.substr(0, c.head.size()), c.head);
        EXPECT_TRUE(std::regex_match(name.substr(c.head.size()), suffix)) << name;
    }
}

TEST(DeviceName, StartsWithThisHostsName) {
    char host[1024] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    ParserConsole console;
    CConfigParser parser(console.Console());
    EXPECT_TRUE(parser.GetDeviceName().starts_with(std::string(host).substr(0, 20) + " "));
}

}  // namespace
