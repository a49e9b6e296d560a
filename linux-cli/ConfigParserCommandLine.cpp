// The three ways of starting: "run" and "edit" with a configuration file, or "server" and
// "client" with every setting on the command line.
#include <string.h>

#include <string>
#include <vector>

#include "ConfigParser.h"

namespace {

constexpr std::size_t kServerArgCount = 3;  // serverName password instanceId
constexpr std::size_t kClientArgCount = 4;  // clientName serverName password instanceId

// The command line is readable by every user of the host (ps, /proc/PID/cmdline): once taken,
// the password's bytes there are cleared so that it stays visible for as short a time as can be.
void ClearArgument(char* argument) { explicit_bzero(argument, strlen(argument)); }

}  // namespace

void CConfigParser::PrintUsage() {
    Out("Usage:\n");
    Out("brenx (run | edit) [conf-file]\n");
    Out("brenx server serverName password instanceId\n");
    Out("brenx client clientName serverName password instanceId\n");
}

bool CConfigParser::Load(int argc, char** argv) {
    SConfig record;
    confFilePath = defaultConfFilePath;
    registrationMode = true;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));

    if (!args.empty() && args[0] != "edit" && args[0] != "run") {
        if (!LoadFromCommandLine(args[0], argc, argv, record)) return false;
    } else {
        if (!args.empty()) {
            registrationMode = args[0] == "edit";
            if (args.size() == 2) confFilePath = args[1];
            if (args.size() > 2) {
                Error("Incorrect conf-file path\n");
                return false;
            }
        }
        switch (LoadForFileMode(record)) {
            case ELoadStart::kRefused:
                return false;
            case ELoadStart::kDialogueNew:
                return RunDialogue(record, false);
            case ELoadStart::kDialogueEditing:
                return RunDialogue(record, true);
            case ELoadStart::kRun:
                break;
        }
    }
    if (!ValidateForRun(record)) return false;
    TakeSettings(record);
    return true;
}

bool CConfigParser::LoadFromCommandLine(const std::string& mode, int argc, char** argv,
                                        SConfig& record) {
    const std::size_t rest = static_cast<std::size_t>(argc) - 2;
    if (mode != "server" && mode != "client") {
        Error("Incorrect arguments.\n");
        PrintUsage();
        return false;
    }
    record.isServer = mode == "server";
    if (rest != (record.isServer ? kServerArgCount : kClientArgCount)) {
        Error(record.isServer ? "Incorrect number of parameters to run server\n"
                              : "Incorrect number of parameters to run client\n");
        PrintUsage();
        return false;
    }
    registrationMode = false;
    int next = 2;
    if (!record.isServer) record.clientName = argv[next++];
    record.serverName = argv[next++];
    record.password = argv[next];
    ClearArgument(argv[next++]);
    record.instanceKey = argv[next];
    record.dataKey = GenerateRandomString(kGeneratedKeyLength, mInstanceKeySet);
    if (record.dataKey.empty()) {
        Error("No random data key could be made.\n");
        return false;
    }
    return true;
}

CConfigParser::ELoadStart CConfigParser::LoadForFileMode(SConfig& record) {
    bool isNew = false;
    if (!LoadFromFile(record, isNew)) {
        // A file that cannot be read back may be a hand-edited one with a typo; writing over it
        // at the end of the setup would lose it, so it is left for the user to mend or remove.
        if (registrationMode) Error("The file " + confFilePath + " was left unchanged.\n");
        return ELoadStart::kRefused;
    }
    if (isNew) {
        if (!registrationMode) {
            Error("Could not read " + confFilePath + "\n");
            return ELoadStart::kRefused;
        }
        Out("Creating new conf-file " + confFilePath + "\n");
        return ELoadStart::kDialogueNew;
    }
    if (!registrationMode) return ELoadStart::kRun;
    Out("Editing " + confFilePath + "\n");
    return ELoadStart::kDialogueEditing;
}

bool CConfigParser::RunDialogue(const SConfig& record, bool editing) {
    ResetSettings();
    if (!GetFromInput(record, editing)) return false;
    if (instanceKey.empty()) {
        instanceKey = GenerateRandomString(kGeneratedKeyLength, mInstanceKeySet);
    }
    if (isServer && dataKey.empty()) {
        dataKey = GenerateRandomString(kGeneratedKeyLength, mDataKeySet);
    }
    if (instanceKey.empty() || (isServer && dataKey.empty())) {
        Error("No random key could be made.\n");
        return false;
    }
    return true;
}
