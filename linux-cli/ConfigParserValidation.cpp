// The rules every setting must meet, whether it came from the command line, the file or a prompt.
#include <string>

#include "ConfigParser.h"

namespace {

constexpr int kMinLogLevel = 1;
constexpr int kMaxLogLevel = 4;
const char* const kLogLevelRange =
    "Invalid log level. Must be 1 (errors only), 2 (normal), 3(verbose), 4(debug).\n";

// Length bounds and character set of one text setting.
struct STextRule {
    int minLength;
    int maxLength;
    const std::string CConfigParser::*allowed;
};

}  // namespace

bool CConfigParser::ValidateParam(EParam param, const std::string& value) {
    static const std::string kLogLevelDigits = "1234";
    switch (param) {
        case EParam::kIsServer:
            if (value == "S" || value == "s" || value == "C" || value == "c") return true;
            Error("Invalid input. Use S or C.\n");
            return false;
        case EParam::kServerOrLink:
            if (value.find("://") != std::string::npos) {
                std::string id, key;
                if (!ParseLink(value, id, key)) {
                    Error("Invalid link format.\n");
                    return false;
                }
                // The data id goes into the backend's request path: a pasted link gets the same
                // checks as the values of a file before they are used.
                return ValidateParam(EParam::kDataId, id) && ValidateParam(EParam::kDataKey, key);
            }
            return ValidateParam(EParam::kServerName, value);
        case EParam::kLogLevel:
            return ValidateStringParam(param, value, 1, 1, kLogLevelDigits);
        default:
            break;
    }
    static const std::map<EParam, STextRule> kRules = {
        {EParam::kServerName, {5, 50, &CConfigParser::mNameSet}},
        {EParam::kClientName, {5, 50, &CConfigParser::mNameSet}},
        {EParam::kPassword, {5, 255, &CConfigParser::mPasswordSet}},
        {EParam::kPasswordHash, {80, 90, &CConfigParser::mHashSet}},
        {EParam::kHashRecordId, {10, 100, &CConfigParser::mHashSet}},
        {EParam::kInstanceKey, {5, 255, &CConfigParser::mInstanceKeySet}},
        {EParam::kDataId, {1, 16, &CConfigParser::mDataIdSet}},
        {EParam::kDataKey, {16, 64, &CConfigParser::mDataKeySet}},
    };
    auto rule = kRules.find(param);
    if (rule == kRules.end()) {
        Error("Unknown parameter.\n");
        return false;
    }
    const STextRule& r = rule->second;
    return ValidateStringParam(param, value, r.minLength, r.maxLength, this->*r.allowed);
}

bool CConfigParser::ValidateParam(EParam param, const int& value) {
    if (param != EParam::kLogLevel) {
        Error("Unknown parameter.\n");
        return false;
    }
    return ValidateLogLevelNumber(value);
}

bool CConfigParser::ValidateLogLevelNumber(int value) {
    if (value >= kMinLogLevel && value <= kMaxLogLevel) return true;
    Error(kLogLevelRange);
    return false;
}

bool CConfigParser::ValidateStringParam(EParam param, const std::string& value, int minLength,
                                        int maxLength, const std::string& allowed) {
    const std::string& name = ParamName(param);
    if (value.empty() && minLength >= 1) {
        Error(name + " cannot be empty.\n");
        return false;
    }
    const auto length = static_cast<long long>(value.size());
    if (length < minLength || length > maxLength) {
        Error(name + " has invalid length.\n");
        if (minLength == 1 && maxLength == 1) {
            Error("Must be exactly 1 character.\n");
        } else {
            Error("Must be between " + std::to_string(minLength) + " and " +
                  std::to_string(maxLength) + " characters.\n");
        }
        return false;
    }
    if (value.find_first_not_of(allowed) != std::string::npos) {
        Error(name + " has invalid characters.\nAcceptable characters: " + allowed + "\n");
        return false;
    }
    return true;
}

bool CConfigParser::ValidateForRun(const SConfig& config) {
    if (!ValidateParam(EParam::kServerName, config.serverName)) return false;
    if (!config.isServer && !ValidateParam(EParam::kClientName, config.clientName)) return false;
    if (!config.passwordHash.empty()) {
        if (!ValidateParam(EParam::kPasswordHash, config.passwordHash)) return false;
    } else if (!ValidateParam(EParam::kPassword, config.password)) {
        return false;
    }
    if (!ValidateParam(EParam::kInstanceKey, config.instanceKey)) return false;
    const std::pair<EParam, const std::string*> optional[] = {
        {EParam::kHashRecordId, &config.hashRecordId},
        {EParam::kDataId, &config.dataId},
        {EParam::kDataKey, &config.dataKey},
    };
    for (const auto& [param, value] : optional) {
        if (!value->empty() && !ValidateParam(param, *value)) return false;
    }
    return ValidateLogLevelNumber(config.logLevel);
}
