// The setup dialogue on a real pseudo-terminal: what the user sees, and above all that the
// password is neither shown nor kept.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "CliTestSupport.h"

namespace {

using clitest::ScratchDir;

const std::string kSecret = "Sup3r secret!";

// The configuration driver run on the slave side of a new pseudo-terminal.
class TerminalSession {
public:
    TerminalSession(const std::vector<std::string>& args, const std::string& expectedPassword) {
        mPid = forkpty(&mMaster, nullptr, nullptr, nullptr);
        if (mPid == 0) {
            setenv("BRENX_DRIVER_EXPECT_PASSWORD", expectedPassword.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(BRENX_CONFIG_DRIVER));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(BRENX_CONFIG_DRIVER, argv.data());
            _exit(127);
        }
    }
    ~TerminalSession() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0) close(mMaster);
    }
    bool Started() const { return mPid > 0; }

    // Everything the terminal showed until text appeared (line ends as "\n"). A watchdog, not a
    // measurement: a dialogue stuck for a minute fails the test instead of hanging it.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mShown.find(text, mConsumed) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        mConsumed = mShown.find(text, mConsumed) + text.size();
        return true;
    }
    void Type(const std::string& keys) {
        ssize_t written = write(mMaster, keys.data(), keys.size());
        ASSERT_EQ(written, static_cast<ssize_t>(keys.size()));
    }
    // Reads what is left and reaps the driver; the raw wait status.
    int Finish() {
        while (ReadSome()) {
        }
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        return status;
    }
    const std::string& Shown() const { return mShown; }
    int Master() const { return mMaster; }

private:
    bool ReadSome() {
        pollfd p = {mMaster, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
        if ((p.revents & (POLLIN | POLLHUP)) == 0) return true;
        char buffer[4096];
        ssize_t n = read(mMaster, buffer, sizeof(buffer));
        if (n <= 0) return false;  // EIO once the slave side is closed
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') mShown += buffer[i];
        }
        return true;
    }

    int mMaster = -1;
    pid_t mPid = -1;
    bool mReaped = false;
    std::string mShown;
    std::size_t mConsumed = 0;
};

TEST(TerminalSetup, PasswordIsNeitherEchoedNorWritten) {
    ScratchDir dir;
    const std::string path = dir.Path("etc/brenx/node.conf");
    TerminalSession session({"edit", path}, kSecret);
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor("Creating new conf-file " + path + "\n"));
    ASSERT_TRUE(session.WaitFor("Run as [S]erver or [C]lient?  (default: S): "));
    session.Type("\n");
    ASSERT_TRUE(session.WaitFor("Running as server\n\nServer Name  (default: "));
    session.Type("Lab Server\n");
    // The typed name is echoed as the user types it.
    ASSERT_TRUE(session.WaitFor("Lab Server\nServer Name = Lab Server\n\nPassword: "));
    session.Type(kSecret + "\n");
    ASSERT_TRUE(session.WaitFor("Using password <hidden>\n\n"));
    ASSERT_TRUE(
        session.WaitFor("Log level: 1-errors only, 2-normal, 3-verbose, 4-debug: "
                        " (default: 2): "));
    session.Type("3\n");
    ASSERT_TRUE(session.WaitFor("DONE\n"));
    const int status = session.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string& shown = session.Shown();
    EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
    // Only the line end of the password was shown, so the next text starts on a new line.
    EXPECT_NE(shown.find("Password: \nUsing password <hidden>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("serverName=[Lab Server]"), std::string::npos);
    EXPECT_NE(shown.find("logLevel=3"), std::string::npos);
    EXPECT_NE(shown.find("passwordMatches=1"), std::string::npos) << "the password was read";
    EXPECT_NE(shown.find("ECHO=1"), std::string::npos) << "echo is back on afterwards";

    const std::string file = clitest::ReadFile(path);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find(kSecret), std::string::npos);
    EXPECT_EQ(clitest::FileMode(path), 0600u);
}

TEST(TerminalSetup, InterruptAtThePasswordPromptGivesTheEchoBack) {
    ScratchDir dir;
    TerminalSession session({"edit", dir.Path("node.conf")}, kSecret);
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor("(default: S): "));
    session.Type("\n");
    ASSERT_TRUE(session.WaitFor("Server Name  (default: "));
    session.Type("Lab Server\n");
    ASSERT_TRUE(session.WaitFor("Password: "));
    session.Type("\x03");  // Ctrl+C
    const int status = session.Finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << session.Shown();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    struct termios terminal;
    ASSERT_EQ(tcgetattr(session.Master(), &terminal), 0);
    EXPECT_NE(terminal.c_lflag & ECHO, 0u);
}

TEST(TerminalSetup, ClientKeepingItsStoredLoginSeesNoHash) {
    ScratchDir dir;
    const std::string path = dir.Path("node.conf");
    const std::string hash(86, 'Q');
    clitest::WriteFile(path, R"({"brenx_config": {"isServer": false, "clientName": "laptop-1",
        "serverName": "Home Server", "passwordHash": ")" +
                                 hash + R"(", "instanceKey": "inst1"}})");
    TerminalSession session({"edit", path}, "");
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitFor("Editing " + path + "\n"));
    for (const char* prompt :
         {"(current: C): ", "(current: laptop-1): ", "(current: Home Server): ",
          "Password: (current: <hidden>): ", "(current: 2): "}) {
        ASSERT_TRUE(session.WaitFor(prompt)) << session.Shown();
        session.Type("\n");
    }
    ASSERT_TRUE(session.WaitFor("DONE\n"));
    session.Finish();
    // The result line names the kept hash; before it the terminal never showed it.
    const std::string& shown = session.Shown();
    EXPECT_EQ(shown.find(hash), shown.find("passwordHash=[" + hash) + 14) << shown;
    EXPECT_NE(shown.find("passwordHash=[" + hash + "]"), std::string::npos);
    EXPECT_EQ(clitest::CheckWithPython(path)["brenx_config.passwordHash"], "\"" + hash + "\"");
}

}  // namespace
