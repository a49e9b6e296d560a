// The interactive setup: one prompt per setting, each offering the value from the file or a
// default, repeated until the answer is accepted.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "ConfigParser.h"
#include "TerminalEcho.h"

namespace {

constexpr std::size_t kHostNameBufferSize = 1024;
const char* const kFallbackHostName = "BrenxNode";
const char* const kHidden = "<hidden>";

const char* LogLevelName(int level) {
    switch (level) {
        case 1:
            return "errors only";
        case 2:
            return "normal";
        case 3:
            return "verbose";
        default:
            return "debug";
    }
}

}  // namespace

bool CConfigParser::GetFromInput(SConfig config, bool editing) {
    instanceKey = config.instanceKey;
    const bool wasServer = config.isServer;
    if (!AskRole(config, editing)) return false;
    if (isServer != wasServer) {
        // Names, password and link of the other role mean nothing for this one.
        config = SConfig{};
        editing = false;
    }
    if (!AskNodeName(config, editing)) return false;
    if (!isServer && !AskServerOrLink(config, editing)) return false;
    if (dataId.empty() && !AskPassword(config, editing)) return false;
    return AskLogLevel(config, editing);
}

bool CConfigParser::AskRole(const SConfig& config, bool editing) {
    std::string answer;
    if (!Ask("Run as [S]erver or [C]lient? ", EParam::kIsServer, answer,
             config.isServer ? "S" : "C", editing)) {
        return false;
    }
    isServer = answer == "true";
    Out(std::string("Running as ") + (isServer ? "server" : "client") + "\n\n");
    return true;
}

bool CConfigParser::AskNodeName(const SConfig& config, bool editing) {
    const std::string& stored = isServer ? config.serverName : config.clientName;
    const std::string current = stored.empty() ? GetDeviceName() : stored;
    const char* label = isServer ? "Server Name " : "Client Name ";
    std::string& name = isServer ? serverName : clientName;
    if (!Ask(label, isServer ? EParam::kServerName : EParam::kClientName, name, current, editing)) {
        return false;
    }
    Out(std::string(isServer ? "Server Name = " : "Client Name = ") + name + "\n\n");
    return true;
}

bool CConfigParser::AskServerOrLink(const SConfig& config, bool editing) {
    std::string answer;
    if (!Ask("Server name or link: ", EParam::kServerOrLink, answer, config.serverName, editing)) {
        return false;
    }
    if (answer.find("://") != std::string::npos) {
        ParseLink(answer, dataId, dataKey);
        Out("Using the server link to connect\n\n");
        return true;
    }
    serverName = answer;
    Out("Server Name = " + serverName + "\n\n");
    return true;
}

bool CConfigParser::AskPassword(const SConfig& config, bool editing) {
    const bool hashOffered = !isServer && !config.passwordHash.empty();
    const std::string& current = hashOffered ? config.passwordHash : config.password;
    std::string answer;
    {
        CTerminalEchoOff quiet(fileno(mConsole.in));
        if (!Ask("Password: ", EParam::kPassword, answer, current, editing)) return false;
    }
    if (hashOffered && answer == config.passwordHash) {
        // The offer was kept: the node goes on logging in with its stored pin hash.
        password.clear();
        passwordHash = config.passwordHash;
    } else {
        password = answer;
        passwordHash.clear();
    }
    explicit_bzero(answer.data(), answer.size());
    Out(std::string("Using password ") + kHidden + "\n\n");
    return true;
}

bool CConfigParser::AskLogLevel(const SConfig& config, bool editing) {
    std::string answer;
    if (!Ask("Log level: 1-errors only, 2-normal, 3-verbose, 4-debug: ", EParam::kLogLevel, answer,
             std::to_string(config.logLevel), editing)) {
        return false;
    }
    logLevel = answer[0] - '0';
    Out(std::string("Log Level = ") + LogLevelName(logLevel) + "\n\n");
    return true;
}

bool CConfigParser::Ask(const char* prompt, EParam param, std::string& answer,
                        const std::string& current, bool editing) {
    while (true) {
        Out(prompt);
        if (ReadAndValidateParam(param, answer, current, editing)) return true;
        if (mInputEnded) {
            Error("Setup cancelled: standard input ended.\n");
            return false;
        }
    }
}

bool CConfigParser::ReadAndValidateParam(EParam param, std::string& answer,
                                         const std::string& current, bool editing) {
    if (!current.empty()) {
        Out(std::string(editing ? "(current: " : " (default: ") +
            (param == EParam::kPassword ? kHidden : current) + "): ");
    }
    if (!ReadAnswerLine(answer)) return false;
    if (answer.empty() && !current.empty()) answer = current;
    if (!ValidateParam(param, answer)) return false;
    if (param == EParam::kIsServer) answer = (answer == "S" || answer == "s") ? "true" : "false";
    return true;
}

bool CConfigParser::ReadAnswerLine(std::string& answer) {
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, mConsole.in);
    if (length < 0) {
        std::free(line);
        mInputEnded = true;
        return false;
    }
    if (length > 0 && line[length - 1] == '\n') --length;
    answer.assign(line, static_cast<std::size_t>(length));
    // The line may have been a password: leave no copy of it in freed memory.
    explicit_bzero(line, capacity);
    std::free(line);
    return true;
}

std::string CConfigParser::GetDeviceName() {
    char host[kHostNameBufferSize] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return MakeDeviceName(kFallbackHostName);
    return MakeDeviceName(host);
}

std::string CConfigParser::MakeDeviceName(const std::string& hostName) {
    std::string suffix = GenerateRandomString(kDeviceNameSuffixLength, mInstanceKeySet);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hostName.substr(0, kDeviceNameHostBytes) + " " + suffix;
}
