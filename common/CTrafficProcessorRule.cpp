// The engine's traffic rule: loaded from a user's texts as a whole or not at all. No packet
// decision reads it.

#include "CTrafficProcessor.h"

namespace {

// Targets first, then ports, into a fresh rule; false with the first loader's message.
bool LoadRule(CRule& rule, const char* targets, const char* ports, std::string& error) {
    return rule.LoadTargetsFromString(targets, error) &&
           rule.LoadPortsFromString(ports ? ports : "", error);
}

}  // namespace

bool CTrafficProcessor::setRule(bool, const char* targets, const char* ports) {
    CRule rule;
    std::string error;
    if (!LoadRule(rule, targets, ports, error)) return false;
    std::lock_guard<std::mutex> lock(mRuleMutex);
    mRule = std::move(rule);
    return true;
}

std::string CTrafficProcessor::checkRule(bool, const char* targets, const char* ports) {
    CRule rule;
    std::string error;
    LoadRule(rule, targets, ports, error);
    return error;
}
