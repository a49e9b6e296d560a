#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigParser.h"

namespace clitest {

// Memory streams in place of the terminal: the answers to read, and what the parser wrote on
// standard output and standard error.
class ParserConsole {
public:
    explicit ParserConsole(const std::string& input = "") : mInput(input) {
        mIn =
            mInput.empty() ? fopen("/dev/null", "re") : fmemopen(mInput.data(), mInput.size(), "r");
        mOut = open_memstream(&mOutText, &mOutSize);
        mErr = open_memstream(&mErrText, &mErrSize);
    }
    ~ParserConsole() {
        fclose(mIn);
        fclose(mOut);
        fclose(mErr);
        free(mOutText);
        free(mErrText);
    }
    ParserConsole(const ParserConsole&) = delete;
    ParserConsole& operator=(const ParserConsole&) = delete;

    CConfigParser::SConsole Console() const { return {mIn, mOut, mErr}; }
    std::string Out() {
        fflush(mOut);
        return std::string(mOutText, mOutSize);
    }
    std::string Err() {
        fflush(mErr);
        return std::string(mErrText, mErrSize);
    }

private:
    std::string mInput;
    FILE* mIn;
    FILE* mOut;
    FILE* mErr;
    char* mOutText = nullptr;
    size_t mOutSize = 0;
    char* mErrText = nullptr;
    size_t mErrSize = 0;
};

// A writable argv, program name first, as main receives it.
class Args {
public:
    Args(std::initializer_list<std::string> args) : Args(std::vector<std::string>(args)) {}
    explicit Args(const std::vector<std::string>& args) {
        mStorage.push_back(ToChars("brenx"));
        for (const std::string& arg : args) mStorage.push_back(ToChars(arg));
        for (auto& arg : mStorage) mPointers.push_back(arg.data());
        mPointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(mStorage.size()); }
    char** argv() { return mPointers.data(); }

private:
    static std::vector<char> ToChars(const std::string& text) {
        std::vector<char> chars(text.begin(), text.end());
        chars.push_back('\0');
        return chars;
    }
    std::vector<std::vector<char>> mStorage;
    std::vector<char*> mPointers;
};

// Login data as a registration run hands it to the save.
const std::string kPinHashText(86, 'P');
const std::string kSalt = "c2FsdHNhbHRzYWx0";
// A configuration of root's that another user must neither read nor overwrite.
const std::string kRootConfig =
    R"({"brenx_config": {"isServer": true, "serverName": "Root Net", "password": "secret1",)"
    R"( "instanceKey": "inst1"}})";

// The other user that tests running as root play.
constexpr uid_t kNobody = 65534;

// A folder of its own for each test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/brenx-cli-test.XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return mPath + "/" + name; }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline mode_t FileMode(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs a shell command, returns its standard output; status gets the exit status.
inline std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A shell command line that runs command as the other user, as that user would.
inline std::string AsNobody(const std::string& command) {
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " + Quote(command);
}

// A Python script run as the other user, as a process of that user's: the other side of a race.
// It is ended when this goes, if it has not ended by itself.
class OtherUserScript {
public:
    OtherUserScript(const std::string& script, const std::vector<std::string>& args) {
        std::vector<const char*> argv = {"setpriv",        "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", BRENX_PYTHON3,    "-c",
                                         script.c_str()};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            execvp(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
    }
    ~OtherUserScript() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }
    OtherUserScript(const OtherUserScript&) = delete;
    OtherUserScript& operator=(const OtherUserScript&) = delete;

    // False once it has ended: setpriv or python refused to run, or its time was up.
    bool Running() {
        if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == mPid) mPid = -1;
        return mPid > 0;
    }

private:
    pid_t mPid = -1;
};

// What Python's json module makes of a configuration file (tests/linux-cli/check_config.py):
// each member as "object.key" and its value as Python writes it in JSON, plus "canonical" (the
// text is exactly Python's indent-4, sorted-keys form) and "mode" (octal permission bits).
inline std::map<std::string, std::string> CheckWithPython(const std::string& path) {
    int status = 0;
    std::string output = RunCommand(
        std::string(BRENX_PYTHON3) + " " +
            Quote(std::string(BRENX_CLI_TEST_DIR) + "/check_config.py") + " " + Quote(path),
        status);
    std::map<std::string, std::string> facts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) facts[line.substr(0, tab)] = line.substr(tab + 1);
    }
    if (status != 0) facts["error"] = "python exit status " + std::to_string(status);
    return facts;
}

}  // namespace clitest
