// The JSON configuration file: read for "run" and "edit", written once a registration run has
// produced the node's login data.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "ConfigParser.h"
#include "SafePath.h"

namespace {

using nlohmann::json;

const char* const kConfigObject = "brenx_config";
const char* const kLinkObject = "brenx_server_link";
const char* const kLinkKey = "serverLink";
constexpr int kIndent = 4;
constexpr int kUnusableLogLevel = 0;  // refused before any run
// A node's file is well under a kilobyte; anything near this is not one, and reading it whole
// (a device such as /dev/zero has no end) would only eat the memory.
constexpr off_t kMaxFileBytes = 1 << 20;

// The eight text settings in the record's order, with their keys.
struct STextField {
    const char* key;
    std::string CConfigParser::SConfig::*field;
};
constexpr STextField kTextFields[] = {
    {"serverName", &CConfigParser::SConfig::serverName},
    {"clientName", &CConfigParser::SConfig::clientName},
    {"password", &CConfigParser::SConfig::password},
    {"passwordHash", &CConfigParser::SConfig::passwordHash},
    {"hashRecordId", &CConfigParser::SConfig::hashRecordId},
    {"dataId", &CConfigParser::SConfig::dataId},
    {"dataKey", &CConfigParser::SConfig::dataKey},
    {"instanceKey", &CConfigParser::SConfig::instanceKey},
};

std::string SystemText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

// Empty, or why the open file is not read: only a regular file of a sane size is. The read
// stops past the limit too, in case the file grows after the check.
std::string ReadWholeFile(int fd, const std::string& path, std::string& text) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return SystemText(errno);
    if (S_ISDIR(st.st_mode)) return SystemText(EISDIR);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    const std::string tooLarge =
        path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    if (st.st_size > kMaxFileBytes) return tooLarge;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemText(errno);
        if (n == 0) return {};
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) return tooLarge;
    }
}

// Any JSON number, as an int. A fraction is cut off; a number no int can hold gives a level that
// the checks before a run refuse, instead of a wrapped or undefined conversion. Anything but a
// number (true, for one) is a type error.
int LogLevelOf(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<json::number_unsigned_t>();
        return number <= static_cast<json::number_unsigned_t>(INT_MAX) ? static_cast<int>(number)
                                                                       : kUnusableLogLevel;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<json::number_integer_t>();
        return number >= INT_MIN && number <= INT_MAX ? static_cast<int>(number)
                                                      : kUnusableLogLevel;
    }
    const double number = value.get<double>();
    if (!(number > INT_MIN - 1.0 && number < INT_MAX + 1.0)) return kUnusableLogLevel;
    return static_cast<int>(number);
}

// Takes one member with take; empty, or the library's error naming the member's key.
template <typename Take>
std::string TakeMember(const char* key, Take take) {
    try {
        take();
        return {};
    } catch (const json::exception& e) {
        return std::string(e.what()) + ", at key \"" + key + "\"";
    }
}

// Empty, or why a member has the wrong JSON type; fields taken before it keep their new values.
std::string TakeFields(const json& config, CConfigParser::SConfig& record) {
    std::string error =
        TakeMember("isServer", [&] { record.isServer = config.at("isServer").get<bool>(); });
    for (const STextField& text : kTextFields) {
        if (!error.empty()) return error;
        error = TakeMember(text.key,
                           [&] { record.*text.field = config.value(text.key, std::string()); });
    }
    auto level = config.find("logLevel");
    if (error.empty() && level != config.end()) {
        error = TakeMember("logLevel", [&] { record.logLevel = LogLevelOf(*level); });
    }
    return error;
}

json ConfigObject(const CConfigParser::SConfig& settings) {
    json config = json::object();
    config["isServer"] = settings.isServer;
    for (const STextField& text : kTextFields) {
        const std::string& value = settings.*text.field;
        // The password never reaches the disk: the pin hash is the node's stored login.
        if (text.field == &CConfigParser::SConfig::password || value.empty()) continue;
        config[text.key] = value;
    }
    config["logLevel"] = settings.logLevel;
    return config;
}

// "qr01", "qr02", ...: one member per complete line of the block.
void AddQrLines(const std::string& block, json& linkObject) {
    std::size_t start = 0;
    int number = 1;
    for (std::size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1) {
        char key[16];
        snprintf(key, sizeof(key), "qr%02d", number++);
        linkObject[key] = block.substr(start, end - start);
    }
}

}  // namespace

void CConfigParser::NoteOrigin(const CAtomicFile::SOrigin& origin) {
    mHaveOrigin = true;
    mOriginPath = confFilePath;
    mOrigin = origin;
}

CAtomicFile::SOrigin* CConfigParser::OriginOfPath() {
    return mHaveOrigin && mOriginPath == confFilePath ? &mOrigin : nullptr;
}

void CConfigParser::ReportChanged(const std::string& entry) {
    Error("Error writing " + confFilePath + ": " + entry +
          " was changed by someone else while it was being edited; nothing was replaced.\n");
}

bool CConfigParser::LoadFromFile(SConfig& record, bool& isNew) {
    mHaveOrigin = false;
    // A path that names a folder never holds the file, whether the folder is there yet or not:
    // refused at once, before a setup that could only end in a save that fails.
    if (CSafePath::NamesFolder(confFilePath)) {
        Error("Error parsing config file: " + SystemText(EISDIR) + "\n");
        return false;
    }
    // Opened first and judged afterwards, by the descriptor read from: what is checked is what
    // is read, whatever appears at the path meanwhile.
    CSafePath::SLocation at;
    const CSafePath::SResult walked = CSafePath::WalkToEntry(confFilePath, at);
    if (walked.failure == CSafePath::EFailure::kUntrusted) {
        Error(UntrustedText(walked.entry, walked.reason));
        return false;
    }
    const bool missing = walked.systemError == ENOENT || walked.systemError == ENOTDIR;
    if (walked.Failed() && missing) {
        // No folder to hold the file yet: a save may make the folders, then only a new file.
        NoteOrigin({});
        isNew = true;
        return true;
    }
    if (walked.Failed()) {
        Error("Could not read " + confFilePath + ": " + SystemText(walked.systemError) + "\n");
        return false;
    }
    // Not blocking, so that a FIFO is refused at once instead of waiting for a writer; not
    // following a link, which the walk has already followed as far as it may be.
    CSafePath::CFd file(openat(at.folder.Get(), at.name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            NoteOrigin(CAtomicFile::SOrigin::Of(at, CSafePath::CFd()));
            isNew = true;
            return true;
        }
        // A file that is there but cannot be read is not new: the setup would replace it.
        Error("Could not read " + confFilePath + ": " + SystemText(errno) + "\n");
        return false;
    }
    struct stat opened {};
    if (fstat(file.Get(), &opened) != 0) {
        Error("Could not read " + confFilePath + ": " + SystemText(errno) + "\n");
        return false;
    }
    if (const char* refusal = CSafePath::FileRefusal(at.folderCheck, opened)) {
        Error(UntrustedText(at.shown, refusal));
        return false;
    }
    std::string text;
    const std::string readError = ReadWholeFile(file.Get(), confFilePath, text);
    // Held open until the save, which writes only onto this very file.
    NoteOrigin(CAtomicFile::SOrigin::Of(at, std::move(file)));
    json document;
    try {
        if (!readError.empty()) throw std::runtime_error(readError);
        // Stream extraction takes the first complete value and ignores what follows it.
        std::istringstream stream(text);
        stream >> document;
    } catch (const std::exception& e) {
        Error(std::string("Error parsing config file: ") + e.what() + "\n");
        return false;
    }
    if (!document.is_object() || !document.contains(kConfigObject)) {
        Error("Incorrect file format\n");
        return false;
    }
    const json& config = document[kConfigObject];
    if (!config.is_object() || config.empty() || !config.contains("isServer")) {
        Error("Missing isServer parameter\n");
        return false;
    }
    if (std::string error = TakeFields(config, record); !error.empty()) {
        Error("Error parsing config file: " + error + "\n");
        return false;
    }
    return true;
}

std::string CConfigParser::UntrustedText(const std::string& entry,
                                         const std::string& reason) const {
    return "Refusing " + entry + ": " + reason + ".\n";
}

bool CConfigParser::SaveToFile() {
    json document = json::object();
    document[kConfigObject] = ConfigObject(GetConfig());
    std::string link, block;
    if (GetServerLink(link)) {
        json linkObject = json::object();
        linkObject[kLinkKey] = link;
        if (GetQrCode(block)) AddQrLines(block, linkObject);
        document[kLinkObject] = linkObject;
    }

    // A folder is not made for a file that could never be put in its place.
    if (CSafePath::NamesFolder(confFilePath)) {
        Error("Error opening " + confFilePath + " for writing.\n");
        return false;
    }
    // After a read that reached the file's folder, the save goes into that folder or nowhere:
    // nothing is made on the way.
    CAtomicFile::SOrigin* origin = OriginOfPath();
    if (origin == nullptr || !origin->FolderFound()) {
        if (!MakeFoldersOnTheWay()) return false;
    }

    std::string text;
    try {
        text = document.dump(kIndent);
    } catch (const json::exception& e) {
        // Only text that is not UTF-8 ends here; writing a mangled name would be worse.
        Error("Error writing " + confFilePath + ": " + e.what() + "\n");
        return false;
    }
    const CAtomicFile::SResult written = CAtomicFile::Replace(confFilePath, text, origin);
    if (written.failedStep == CAtomicFile::EStep::kUntrusted) {
        Error(UntrustedText(written.entry, written.reason));
        return false;
    }
    if (written.failedStep == CAtomicFile::EStep::kChanged) {
        ReportChanged(written.entry);
        return false;
    }
    if (written.failedStep == CAtomicFile::EStep::kCreate) {
        Error("Error opening " + confFilePath + " for writing.\n");
        return false;
    }
    if (written.Failed()) {
        Error("Error writing " + confFilePath + ": " + SystemText(written.systemError) + "\n");
        return false;
    }
    return true;
}

// Missing folders are made on the same walk that the replace takes again: each one is checked as
// it is entered, the new ones too.
bool CConfigParser::MakeFoldersOnTheWay() {
    CSafePath::SLocation at;
    const CSafePath::SResult walked = CSafePath::WalkToEntry(confFilePath, at, true);
    if (walked.failure == CSafePath::EFailure::kUntrusted) {
        Error(UntrustedText(walked.entry, walked.reason));
        return false;
    }
    // A folder part that is there but no folder (or cannot be entered) is not one to make: the
    // file cannot be opened in it.
    if (walked.Failed() && walked.atLastFolder) {
        Error("Error opening " + confFilePath + " for writing.\n");
        return false;
    }
    if (walked.Failed()) {
        Error("Error creating path to " + confFilePath + " : " + SystemText(walked.systemError) +
              "\n");
        return false;
    }
    return true;
}

bool CConfigParser::UpdateDataAndSaveToFile(const std::string& networkName,
                                            const std::string& newPasswordHash,
                                            const std::string& newHashRecordId,
                                            const std::string& newDataId) {
    serverName = networkName;
    hashRecordId = newHashRecordId;
    dataId = newDataId;
    passwordHash = newPasswordHash;
    // From now on the node logs in with the pin hash; the password is not kept.
    explicit_bzero(password.data(), password.size());
    password.clear();
    return SaveToFile();
}
