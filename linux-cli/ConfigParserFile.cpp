// The JSON configuration file: read for "run" and "edit", written once a registration run has
// produced the node's login data.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "AtomicFile.h"
#include "ConfigParser.h"

namespace {

using nlohmann::json;

const char* const kConfigObject = "brenx_config";
const char* const kLinkObject = "brenx_server_link";
const char* const kLinkKey = "serverLink";
constexpr int kIndent = 4;
constexpr int kUnusableLogLevel = 0;  // refused before any run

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

// 0, or the errno of a failed read (a folder given as the file, for one).
int ReadWholeFile(FILE* file, std::string& text) {
    char buffer[4096];
    size_t n;
    errno = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    return ferror(file) ? (errno != 0 ? errno : EIO) : 0;
}

// Any JSON number, as an int. A fraction is cut off; a number no int can hold gives a level that
// the checks before a run refuse, instead of an undefined conversion.
int LogLevelOf(const json& value) {
    if (!value.is_number_float()) return value.get<int>();
    const double number = value.get<double>();
    if (!(number > INT_MIN - 1.0 && number < INT_MAX + 1.0)) return kUnusableLogLevel;
    return static_cast<int>(number);
}

// Throws the library's type error for a member of the wrong JSON type; fields taken before it
// keep their new values.
void TakeFields(const json& config, CConfigParser::SConfig& record) {
    record.isServer = config.at("isServer").get<bool>();
    for (const STextField& text : kTextFields) {
        record.*text.field = config.value(text.key, std::string());
    }
    auto level = config.find("logLevel");
    if (level != config.end()) record.logLevel = LogLevelOf(*level);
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

std::string SystemText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace

bool CConfigParser::LoadFromFile(SConfig& record, bool& isNew) {
    FILE* file = fopen(confFilePath.c_str(), "re");
    if (file == nullptr) {
        isNew = true;
        return true;
    }
    std::string text;
    const int readError = ReadWholeFile(file, text);
    fclose(file);
    json document;
    try {
        if (readError != 0) throw std::runtime_error(SystemText(readError));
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
    try {
        TakeFields(config, record);
    } catch (const json::exception& e) {
        Error(std::string("Error parsing config file: ") + e.what() + "\n");
        return false;
    }
    return true;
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

    namespace fs = std::filesystem;
    const fs::path folder = fs::path(confFilePath).parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error) && !error) {
        fs::create_directories(folder, error);
    }
    if (error) {
        Error("Error creating path to " + confFilePath + " : " + error.message() + "\n");
        return false;
    }

    std::string text;
    try {
        text = document.dump(kIndent);
    } catch (const json::exception& e) {
        // Only text that is not UTF-8 ends here; writing a mangled name would be worse.
        Error("Error writing " + confFilePath + ": " + e.what() + "\n");
        return false;
    }
    const CAtomicFile::SResult written = CAtomicFile::Replace(confFilePath, text);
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
