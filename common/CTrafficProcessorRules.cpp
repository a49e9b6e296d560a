// The traffic rule: loaded from the texts a front end passes, kept only when both load.

#include "CTrafficProcessor.h"

namespace {

// False with the error text of the first loader that refuses its text.
bool LoadRule(CRule& rule, const char* targets, const char* ports, std::string& error) {
    return rule.LoadTargetsFromString(targets, error) &&
           rule.LoadPortsFromString(ports ? ports : "", error);
}

}  // namespace

bool CTrafficProcessor::setRule(bool, const char* targets, const char* ports) {
    CRule rule;
    std::string error;
    if (!LoadRule(rule, targets, ports, error)) return false;
    // The traffic half reads the rule on the loop; without one nothing else can.
    if (!runOnLoop([this, &rule] { mRule = rule; })) mRule = rule;
    return true;
}

std::string CTrafficProcessor::checkRule(bool, const char* targets, const char* ports) {
    CRule rule;
    std::string error;
    LoadRule(rule, targets, ports, error);
    return error;
}
