#include "Rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Messages as a user reads them.
const char* kSymbols = "Incorrect symbol(s) found.";
const char* kPortBlank =
    "Unexpected blank space found.\nPlease make sure that you use semicolon (;) to separate the "
    "ports or port ranges.";
const char* kPortHyphens =
    "Unexpected hyphen found.\nPlease make sure that you use the correct format for the port "
    "ranges.";
const char* kPortFormat =
    "Unexpected port format. Please make sure that you use the correct format for the ports.";
const char* kFirstPort =
    "The first port in the range is not properly specified. Please make sure that you use the "
    "correct format for the port ranges.";
const char* kSecondPort =
    "The second port in the range is not properly specified. Please make sure that you use the "
    "correct format for the port ranges.";
const char* kRangeFormat =
    "Unexpected port range format. Please make sure that you use the correct format for the port "
    "ranges.";
const char* kRangePortFormat =
    "Unexpected port format within the port range. Please make sure that you use the correct "
    "format for the port range.";
const char* kZero =
    "Port number cannot be zero. A correct port number is an unsigned integer ranging from 1 to "
    "65535.";
const char* kTooLarge =
    "Port number cannot be greater than 65535. A correct port number is an unsigned integer "
    "ranging from 1 to 65535.";
const char* kReversedPorts =
    "The first port number in the range cannot be greater than the last port number.";
const char* kNoPorts = "Please specify the port(s)";

const char* kHostBlank =
    "Unexpected blank space found.\nPlease make sure that you use semicolon (;) to separate hosts.";
const char* kConstants =
    "Unexpected symbol (%) found. %ComputerName% and %SimpleHostnames% are the only available "
    "constants.";
const char* kHostHyphen = "Unexpected hyphen found.";
const char* kHostFormat = "Incorrect target host format.";
const char* kIpv4Range = "Incorrect IPv4 range.";
const char* kIpv6Range = "Incorrect IPv6 range.";
const char* kReversedIps = "The second IP in the range cannot be less than the first one.";
const char* kTargetHost = "Incorrect target host.";
const char* kAddressOrHost = "Incorrect IP address or hostname found.";

std::string Ports(const CRule& rule) {
    std::string out;
    for (const auto& r : rule.mPorts) {
        if (!out.empty()) out += ",";
        out += std::to_string(r.first) + "-" + std::to_string(r.last);
    }
    return out;
}

bool AllZero(const std::array<unsigned char, 16>& slot, std::size_t from) {
    for (std::size_t i = from; i < slot.size(); ++i) {
        if (slot[i] != 0) return false;
    }
    return true;
}

std::string Address(int family, const std::array<unsigned char, 16>& slot) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, slot.data(), text, sizeof text);
    return text;
}

// "type pattern regex" for names and constants, "type first-last" for ranges; a slot byte that
// the address does not fill and is not zero shows up as "dirty".
std::string Describe(const CRule::STarget& t) {
    std::string out = std::to_string(t.type) + " ";
    if (t.type == 2 || t.type == 3) {
        int family = t.type == 2 ? AF_INET : AF_INET6;
        std::size_t used = t.type == 2 ? 4 : 16;
        out += Address(family, t.firstAddress) + "-" + Address(family, t.lastAddress);
        if (!AllZero(t.firstAddress, used) || !AllZero(t.lastAddress, used)) out += " dirty";
        if (!t.pattern.empty() || !t.regex.empty()) out += " text";
        return out;
    }
    if (!AllZero(t.firstAddress, 0) || !AllZero(t.lastAddress, 0)) out += "dirty ";
    return out + t.pattern + " " + t.regex;
}

std::vector<std::string> Targets(const CRule& rule) {
    std::vector<std::string> out;
    for (const auto& t : rule.mTargets) out.push_back(Describe(t));
    return out;
}

struct PortCase {
    const char* text;
    const char* ports;  // expected ranges when error is null
    const char* error;
};

const PortCase kPortCases[] = {
    {"80, 443;8000 - 8080", "80-80,443-443,8000-8080", nullptr},
    {"80\n443\r\n8000\t-\t8080", "80-80,443-443,8000-8080", nullptr},
    {"22;;23;", "22-22,23-23", nullptr},
    {"1;65535;5-5", "1-1,65535-65535,5-5", nullptr},
    {"080", "80-80", nullptr},
    {"", "", nullptr},
    {"    ", "", nullptr},
    {"80 443", nullptr, kPortBlank},
    {"80;90 100", nullptr, kPortBlank},
    {"80--90", nullptr, kPortHyphens},
    {"-80", nullptr, kFirstPort},
    {"-", nullptr, kFirstPort},
    {"80-", nullptr, kSecondPort},
    {"1-2-3", nullptr, kRangeFormat},
    {"0", nullptr, kZero},
    {"0-80", nullptr, kZero},
    {"80-0", nullptr, kZero},
    {"00", nullptr, kPortFormat},
    {"00-80", nullptr, kRangePortFormat},
    {"80-000", nullptr, kRangePortFormat},
    {"70000", nullptr, kTooLarge},
    {"65536", nullptr, kTooLarge},
    {"1-70000", nullptr, kTooLarge},
    {"99999999999999999999999999", nullptr, kTooLarge},
    {"1-99999999999999999999999999", nullptr, kTooLarge},
    {"90-80", nullptr, kReversedPorts},
    {"80a", nullptr, kSymbols},
    {"80_81", nullptr, kSymbols},
    {"+80", nullptr, kSymbols},
    {";;", nullptr, kNoPorts},
};

TEST(RulePorts, TableOfTexts) {
    for (const auto& c : kPortCases) {
        CRule rule("r");
        std::string error = "untouched";
        bool ok = rule.LoadPortsFromString(c.text, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            EXPECT_EQ(Ports(rule), c.ports) << c.text;
            EXPECT_EQ(rule.mPortsText, c.text);
            EXPECT_EQ(error, "untouched") << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

struct TargetCase {
    const char* text;
    std::vector<std::string> targets;  // expected when error is null
    const char* error;
};

const TargetCase kTargetCases[] = {
    {"Example.COM; *.corp.local",
     {"0 example.com example\\.com", "0 *.corp.local .*\\.corp\\.local"},
     nullptr},
    {"10.0.0.1-10.0.0.9", {"2 10.0.0.1-10.0.0.9"}, nullptr},
    {"10.0.0.1 - 10.0.0.9,\thost.net\r\n",
     {"2 10.0.0.1-10.0.0.9", "0 host.net host\\.net"},
     nullptr},
    {"10.0.0.5-10.0.0.5", {"2 10.0.0.5-10.0.0.5"}, nullptr},
    {"10.0.0.7", {"2 10.0.0.7-10.0.0.7"}, nullptr},
    {"fd00::1-fd00::ff", {"3 fd00::1-fd00::ff"}, nullptr},
    {"FD00::1", {"3 fd00::1-fd00::1"}, nullptr},
    {"my-host", {"0 my-host my-host"}, nullptr},
    {"web-?.Example.com", {"0 web-?.example.com web-.+\\.example\\.com"}, nullptr},
    {"%ComputerName%", {"5 %computername% %computername%"}, nullptr},
    {"%SIMPLEHOSTNAMES%;a", {"5 %simplehostnames% %simplehostnames%", "0 a a"}, nullptr},
    {";;", {}, nullptr},
    {"", {}, nullptr},
    {"10.0.0.9-10.0.0.1", {}, kReversedIps},
    {"fd00::ff-fd00::1", {}, kReversedIps},
    {"10.0.0.1-abc", {}, kIpv4Range},
    {"10.0.0.1-::1", {}, kIpv4Range},
    {"fd00::1-x", {}, kIpv6Range},
    {"::1-10.0.0.1", {}, kIpv6Range},
    {"10.*.*.*", {}, kAddressOrHost},
    {"1.2.3.4:80", {}, kAddressOrHost},
    {"*", {}, kAddressOrHost},
    {"host_name", {}, kSymbols},
    {"h\xc3\xb4st", {}, kSymbols},
    {"good.com;bad/host", {}, kSymbols},
    {"a b", {}, kHostBlank},
    {"-host", {}, kHostHyphen},
    {"host-", {}, kHostHyphen},
    {"a:b-c", {}, kTargetHost},
    {"1.2:3-4", {}, kHostFormat},
    {"%Other%", {}, kConstants},
    {"50%", {}, kConstants},
};

TEST(RuleTargets, TableOfTexts) {
    for (const auto& c : kTargetCases) {
        CRule rule("r");
        std::string error = "untouched";
        bool ok = rule.LoadTargetsFromString(c.text, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            EXPECT_EQ(Targets(rule), c.targets) << c.text;
            EXPECT_EQ(rule.mTargetsText, c.text);
            EXPECT_EQ(error, "untouched") << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

TEST(RuleTargets, NullTextIsEmpty) {
    CRule rule("r");
    std::string error;
    ASSERT_TRUE(rule.LoadTargetsFromString("a.com", error));
    ASSERT_TRUE(rule.LoadTargetsFromString(nullptr, error));
    EXPECT_TRUE(rule.mTargets.empty());
    EXPECT_EQ(rule.mTargetsText, "");
}

TEST(RuleLoaders, RefusedTextKeepsPreviousListsAndTexts) {
    CRule rule("r");
    std::string error;
    ASSERT_TRUE(rule.LoadPortsFromString("80,443", error));
    ASSERT_TRUE(rule.LoadTargetsFromString("a.com\n10.0.0.1", error));

    EXPECT_FALSE(rule.LoadPortsFromString("443;90-80", error));
    EXPECT_EQ(error, kReversedPorts);
    EXPECT_FALSE(rule.LoadTargetsFromString("b.com;%x%", error));
    EXPECT_EQ(error, kConstants);

    EXPECT_EQ(Ports(rule), "80-80,443-443");
    EXPECT_EQ(rule.mPortsText, "80,443");
    EXPECT_EQ(Targets(rule), (std::vector<std::string>{"0 a.com a\\.com", "2 10.0.0.1-10.0.0.1"}));
    EXPECT_EQ(rule.mTargetsText, "a.com\n10.0.0.1");
}

TEST(RuleLoaders, AcceptedEmptyTextClearsTheList) {
    CRule rule("r");
    std::string error;
    ASSERT_TRUE(rule.LoadPortsFromString("80", error));
    ASSERT_TRUE(rule.LoadTargetsFromString("a.com", error));
    ASSERT_TRUE(rule.LoadPortsFromString(" ", error));
    ASSERT_TRUE(rule.LoadTargetsFromString(" ; ", error));
    EXPECT_TRUE(rule.mPorts.empty());
    EXPECT_TRUE(rule.mTargets.empty());
    EXPECT_EQ(rule.mPortsText, " ");
    EXPECT_EQ(rule.mTargetsText, " ; ");
}

TEST(RuleSpaces, RemoveSpacesAroundChar) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  a ; b  ", "a;b"}, {"a   ;   b", "a;b"}, {"a\t; b", "a\t;b"}, {"   ", ""},
        {"a b", "a b"},       {" ; ", ";"},         {";  ;", ";;"},      {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        CRule::RemoveSpacesAroundChar(s, ';');
        EXPECT_EQ(s, c.out) << "'" << c.in << "'";
    }
}

TEST(RuleTarget, ConstructorKeepsOnlyPatternTypes) {
    struct Case {
        int given;
        int kept;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 4}, {5, 5}, {6, 0}, {-1, 0}};
    for (const auto& c : cases) {
        CRule::STarget t("A?*.b", c.given);
        EXPECT_EQ(t.type, c.kept) << c.given;
        EXPECT_EQ(t.pattern, "A?*.b");
        EXPECT_EQ(t.regex, "a.+.*\\.b");
        EXPECT_EQ(Describe(t).find("dirty"), std::string::npos);
    }
}

TEST(RuleObject, NewAndDefaultRules) {
    CRule rule = CRule::CreateDefault();
    EXPECT_EQ(rule.mName, "Default");
    EXPECT_TRUE(rule.mReservedFlag);
    EXPECT_EQ(rule.mReservedInt1, 0);
    EXPECT_EQ(rule.mReservedInt2, 1);
    EXPECT_EQ(rule.mReservedId, -1);
    EXPECT_TRUE(rule.mPorts.empty() && rule.mTargets.empty() && rule.mPortsText.empty() &&
                rule.mTargetsText.empty() && rule.mReservedList1.empty() &&
                rule.mReservedList2.empty() && rule.mReservedText.empty());
    EXPECT_EQ(CRule().mName, "");
}

// A loaded rule is copied into the engine's own and may be released through its base.
TEST(RuleObject, CopiesCarryEverythingAndDeleteThroughBase) {
    struct Named : CRule {
        explicit Named(std::string n) : CRule(std::move(n)), extra(std::make_unique<int>(7)) {}
        std::unique_ptr<int> extra;
    };
    CRule rule("web");
    std::string error;
    ASSERT_TRUE(rule.LoadTargetsFromString("a.com;fd00::1-fd00::2", error));
    ASSERT_TRUE(rule.LoadPortsFromString("443", error));
    CRule copy = rule;
    EXPECT_EQ(copy.mName, "web");
    EXPECT_EQ(Targets(copy), Targets(rule));
    EXPECT_EQ(Ports(copy), "443-443");

    std::unique_ptr<CRule> owned = std::make_unique<Named>("n");
    // Were the destructor not virtual, the sanitizer build would see the derived member leak.
    owned.reset();
}

}  // namespace
