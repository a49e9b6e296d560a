#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include "AtomicFile.h"

// The node's settings, from the command line, the configuration file or the interactive setup.
// main keeps one parser for the whole run and reads the settings straight from its members.
class CConfigParser {
public:
    // Names a setting in prompts and messages; the numbers are fixed.
    enum class EParam : int {
        kIsServer = 0,
        kServerName = 1,
        kClientName = 2,
        kPassword = 3,
        kPasswordHash = 4,
        kHashRecordId = 5,
        kInstanceKey = 6,
        kDataId = 7,
        kDataKey = 8,
        kServerOrLink = 9,
        kLogLevel = 10,
    };

    // What the file reader, the command line and the dialogue fill.
    struct SConfig {
        bool isServer = true;
        std::string serverName;
        std::string clientName;
        std::string password;
        std::string passwordHash;
        std::string hashRecordId;
        std::string dataId;
        std::string dataKey;
        std::string instanceKey;
        int logLevel = 2;
    };

    // Where prompts go and answers come from, and where refusals are written. Tests hand in
    // memory streams; the program uses the process's own three.
    struct SConsole {
        FILE* in = stdin;
        FILE* out = stdout;
        FILE* err = stderr;
    };

    static constexpr std::size_t kGeneratedKeyLength = 16;
    static constexpr std::size_t kDeviceNameHostBytes = 20;
    static constexpr std::size_t kDeviceNameSuffixLength = 6;

    const std::string mNameSet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .-_~!+,*:@";
    const std::string mPasswordSet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ "
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    const std::string mInstanceKeySet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string mDataIdSet = "abcdefABCDEF0123456789";
    const std::string mDataKeySet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string mHashSet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    const std::string defaultConfFilePath = "/etc/brenx/brenx.conf";
    const std::map<EParam, std::string> mParamNames;

    // The settings, with the meaning of the SConfig fields of the same names.
    bool isServer = true;
    std::string serverName;
    std::string clientName;
    std::string password;
    std::string passwordHash;
    std::string hashRecordId;
    std::string dataId;
    std::string dataKey;
    std::string instanceKey;
    int logLevel = 2;
    std::string confFilePath;
    bool registrationMode = true;

    CConfigParser();
    explicit CConfigParser(SConsole console);
    ~CConfigParser();
    CConfigParser(const CConfigParser&) = delete;
    CConfigParser& operator=(const CConfigParser&) = delete;

    // Command line
    // ------------
    // True when the settings are complete and accepted; main ends with status 255 otherwise.
    bool Load(int argc, char** argv);
    void PrintUsage();

    // Interactive setup
    // -----------------
    // config supplies the offered values; editing words the offers as current values.
    bool GetFromInput(SConfig config, bool editing);
    // One answer to a prompt already printed.
    bool ReadAndValidateParam(EParam param, std::string& answer, const std::string& current,
                              bool editing);
    // The offered node name: the host name (at most 20 bytes), a blank, six random characters.
    std::string GetDeviceName();
    // The same from a given host name; GetDeviceName passes gethostname's.
    std::string MakeDeviceName(const std::string& hostName);

    // Validation
    // ----------
    bool ValidateParam(EParam param, const std::string& value);
    bool ValidateParam(EParam param, const int& value);
    bool ValidateStringParam(EParam param, const std::string& value, int minLength, int maxLength,
                             const std::string& allowed);
    bool ValidateForRun(const SConfig& config);

    // count characters drawn uniformly from set with the system's random source; empty when the
    // set is empty or no random bytes could be had.
    std::string GenerateRandomString(std::size_t count, const std::string& set);

    const std::string& GetNodeName() const;

    // Configuration file
    // ------------------
    // A file that cannot be opened gives true with isNew set; a refused one false with why.
    bool LoadFromFile(SConfig& record, bool& isNew);
    // Replaces the file at confFilePath as a whole: either the new content or the old file.
    // After a read of the same path, only what that read found is replaced (see CAtomicFile).
    bool SaveToFile();
    bool UpdateDataAndSaveToFile(const std::string& networkName, const std::string& passwordHash,
                                 const std::string& hashRecordId, const std::string& dataId);

    // Server link
    // -----------
    bool GetServerLink(std::string& link) const;
    bool ParseLink(const std::string& link, std::string& dataId, std::string& dataKey) const;
    // Appends the link's QR code drawn in block characters, two module rows per line.
    bool GetQrCode(std::string& block) const;

    // The settings as one record.
    SConfig GetConfig() const;

private:
    enum class ELoadStart { kDialogueNew, kDialogueEditing, kRun, kRefused };

    bool LoadFromCommandLine(const std::string& mode, int argc, char** argv, SConfig& record);
    ELoadStart LoadForFileMode(SConfig& record);
    bool RunDialogue(const SConfig& record, bool editing);
    void TakeSettings(const SConfig& record);
    void ResetSettings();

    // Each asks for one setting; false when standard input ended.
    bool AskRole(const SConfig& config, bool editing);
    bool AskNodeName(const SConfig& config, bool editing);
    bool AskServerOrLink(const SConfig& config, bool editing);
    bool AskPassword(const SConfig& config, bool editing);
    bool AskLogLevel(const SConfig& config, bool editing);
    // Prints the prompt and repeats it until an answer is accepted; false when input ended.
    bool Ask(const char* prompt, EParam param, std::string& answer, const std::string& current,
             bool editing);
    bool ReadAnswerLine(std::string& answer);

    // Why an entry on the way to the file, or the file itself, is not used.
    std::string UntrustedText(const std::string& entry, const std::string& reason) const;
    bool ValidateLogLevelNumber(int value);
    const std::string& ParamName(EParam param) const;
    void Error(const std::string& text);
    void Out(const std::string& text);

    // What the last read of the file found there, for the saves of the same path after it.
    void NoteOrigin(const CAtomicFile::SOrigin& origin);
    CAtomicFile::SOrigin* OriginOfPath();
    // The refusal of a save that follows a read.
    void ReportChanged(const std::string& entry);
    bool MakeFoldersOnTheWay();

    SConsole mConsole;
    bool mHaveOrigin = false;
    std::string mOriginPath;
    CAtomicFile::SOrigin mOrigin;
    // Set when standard input ended inside the dialogue, so no prompt is repeated for good.
    bool mInputEnded = false;
};
