// The parser's settings as a whole: construction, the record form and the console it talks to.
#include "ConfigParser.h"

#include <string.h>

namespace {

std::map<CConfigParser::EParam, std::string> MakeParamNames() {
    using P = CConfigParser::EParam;
    return {
        {P::kIsServer, "isServer"},         {P::kServerName, "serverName"},
        {P::kClientName, "clientName"},     {P::kPassword, "password"},
        {P::kPasswordHash, "passwordHash"}, {P::kHashRecordId, "hashRecordId"},
        {P::kInstanceKey, "instanceKey"},   {P::kDataId, "dataId"},
        {P::kDataKey, "dataKey"},           {P::kServerOrLink, "serverOrLink"},
        {P::kLogLevel, "logLevel"},
    };
}

// The password must not linger in freed memory once the parser is gone.
void Wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

CConfigParser::CConfigParser() : CConfigParser(SConsole{}) {}

CConfigParser::CConfigParser(SConsole console) : mParamNames(MakeParamNames()), mConsole(console) {}

CConfigParser::~CConfigParser() { Wipe(password); }

const std::string& CConfigParser::GetNodeName() const { return isServer ? serverName : clientName; }

CConfigParser::SConfig CConfigParser::GetConfig() const {
    SConfig config;
    config.isServer = isServer;
    config.serverName = serverName;
    config.clientName = clientName;
    config.password = password;
    config.passwordHash = passwordHash;
    config.hashRecordId = hashRecordId;
    config.dataId = dataId;
    config.dataKey = dataKey;
    config.instanceKey = instanceKey;
    config.logLevel = logLevel;
    return config;
}

void CConfigParser::TakeSettings(const SConfig& record) {
    isServer = record.isServer;
    serverName = record.serverName;
    clientName = record.clientName;
    password = record.password;
    passwordHash = record.passwordHash;
    hashRecordId = record.hashRecordId;
    dataId = record.dataId;
    dataKey = record.dataKey;
    instanceKey = record.instanceKey;
    logLevel = record.logLevel;
}

void CConfigParser::ResetSettings() {
    Wipe(password);
    TakeSettings(SConfig{});
}

const std::string& CConfigParser::ParamName(EParam param) const {
    static const std::string unknown = "unknown";
    auto found = mParamNames.find(param);
    return found == mParamNames.end() ? unknown : found->second;
}

void CConfigParser::Error(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), mConsole.err);
    std::fflush(mConsole.err);
}

void CConfigParser::Out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), mConsole.out);
    std::fflush(mConsole.out);
}
