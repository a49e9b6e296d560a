#include "Rule.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "NetTools.h"

namespace {

constexpr int kMaxPort = 65535;

// Messages of the port loader.
constexpr const char* kBadSymbols = "Incorrect symbol(s) found.";
constexpr const char* kPortBlank =
    "Unexpected blank space found.\nPlease make sure that you use semicolon (;) to separate the "
    "ports or port ranges.";
constexpr const char* kPortDoubleHyphen =
    "Unexpected hyphen found.\nPlease make sure that you use the correct format for the port "
    "ranges.";
constexpr const char* kPortFormat =
    "Unexpected port format. Please make sure that you use the correct format for the ports.";
constexpr const char* kRangeFirstMissing =
    "The first port in the range is not properly specified. Please make sure that you use the "
    "correct format for the port ranges.";
constexpr const char* kRangeLastMissing =
    "The second port in the range is not properly specified. Please make sure that you use the "
    "correct format for the port ranges.";
constexpr const char* kRangeFormat =
    "Unexpected port range format. Please make sure that you use the correct format for the port "
    "ranges.";
constexpr const char* kRangePortFormat =
    "Unexpected port format within the port range. Please make sure that you use the correct "
    "format for the port range.";
constexpr const char* kPortZero =
    "Port number cannot be zero. A correct port number is an unsigned integer ranging from 1 to "
    "65535.";
constexpr const char* kPortTooLarge =
    "Port number cannot be greater than 65535. A correct port number is an unsigned integer "
    "ranging from 1 to 65535.";
constexpr const char* kRangeReversed =
    "The first port number in the range cannot be greater than the last port number.";
constexpr const char* kNoPorts = "Please specify the port(s)";

// Messages of the target loader.
constexpr const char* kTargetBlank =
    "Unexpected blank space found.\nPlease make sure that you use semicolon (;) to separate "
    "hosts.";
constexpr const char* kBadConstant =
    "Unexpected symbol (%) found. %ComputerName% and %SimpleHostnames% are the only available "
    "constants.";
constexpr const char* kTargetHyphen = "Unexpected hyphen found.";
constexpr const char* kTargetHostFormat = "Incorrect target host format.";
constexpr const char* kIpv4Range = "Incorrect IPv4 range.";
constexpr const char* kIpv6Range = "Incorrect IPv6 range.";
constexpr const char* kRangeReversedIp =
    "The second IP in the range cannot be less than the first one.";
constexpr const char* kTargetHost = "Incorrect target host.";
constexpr const char* kBadAddressOrHost = "Incorrect IP address or hostname found.";

constexpr const char* kConstants[] = {"%computername%", "%simplehostnames%"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// Users type lists across lines, with commas or tabs; everything becomes one ';'-separated line
// in which no blank touches a separator or a range hyphen.
std::string Normalise(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\t') c = ' ';
        if (c == '\n' || c == ',') c = CRule::m_SepCh;
        s.push_back(c);
    }
    CRule::RemoveSpacesAroundChar(s, CRule::m_SepCh);
    CRule::RemoveSpacesAroundChar(s, '-');
    return s;
}

// Splits at the separator and drops the empty items that doubled separators leave.
std::vector<std::string> SplitItems(const std::string& s) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(CRule::m_SepCh, start);
        if (end == std::string::npos) end = s.size();
        if (end > start) items.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The value of a text of decimal digits. A value past the largest port is kept at
// kMaxPort + 1, so a long run of digits is refused as too large instead of wrapping around.
long PortValue(const std::string& digits) {
    long value = 0;
    for (char c : digits) value = std::min<long>(value * 10 + (c - '0'), kMaxPort + 1);
    return value;
}

// A value of 0 is only accepted from the text "0" itself; "00" is a typing mistake.
bool ReadPort(const std::string& digits, long& value) {
    value = PortValue(digits);
    return value != 0 || digits == "0";
}

const char* CheckRange(long first, long last) {
    if (first == 0 || last == 0) return kPortZero;
    if (first > kMaxPort || last > kMaxPort) return kPortTooLarge;
    if (first > last) return kRangeReversed;
    return nullptr;
}

// One item of a normalised port text: digits, or digits, a hyphen and digits.
const char* ParsePortItem(const std::string& item, CRule::SPortRange& range) {
    long first = 0;
    long last = 0;
    std::size_t hyphen = item.find('-');
    if (hyphen == std::string::npos) {
        if (!ReadPort(item, first)) return kPortFormat;
        last = first;
    } else {
        if (hyphen == 0) return kRangeFirstMissing;
        if (hyphen == item.size() - 1) return kRangeLastMissing;
        if (item.find('-', hyphen + 1) != std::string::npos) return kRangeFormat;
        if (!ReadPort(item.substr(0, hyphen), first) || !ReadPort(item.substr(hyphen + 1), last)) {
            return kRangePortFormat;
        }
    }
    if (const char* fault = CheckRange(first, last)) return fault;
    range.first = static_cast<int>(first);
    range.last = static_cast<int>(last);
    return nullptr;
}

bool IsPortSymbol(char c) { return IsDigit(c) || c == CRule::m_SepCh || c == '-' || c == ' '; }

bool IsTargetSymbol(char c) {
    return IsAsciiLetter(c) || IsDigit(c) || (c != '\0' && std::strchr(":%,;?*-. ", c) != nullptr);
}

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// "a-b" where a has already been read as an address of this family.
template <typename Address>
const char* ParseAddressRange(const Address& first, const std::string& lastText,
                              bool (*read)(const std::string&, Address&), const char* badLast,
                              std::vector<CRule::STarget>& targets) {
    Address last{};
    if (!read(lastText, last)) return badLast;
    if (CNetTools::IsGreaterIp(first, last)) return kRangeReversedIp;
    targets.push_back(CRule::STarget::Range(first, last));
    return nullptr;
}

const char* ParseHyphenItem(const std::string& t, std::vector<CRule::STarget>& targets) {
    std::size_t hyphen = t.find('-');
    std::string a = t.substr(0, hyphen);
    std::string b = t.substr(hyphen + 1);
    if (Contains(a, ':') && Contains(a, '.')) return kTargetHostFormat;
    in_addr first4{};
    if (Contains(a, '.') && CNetTools::StrToIpv4(a, first4)) {
        return ParseAddressRange(first4, b, &CNetTools::StrToIpv4, kIpv4Range, targets);
    }
    in6_addr first6{};
    if (CNetTools::StrToIpv6(a, first6)) {
        return ParseAddressRange(first6, b, &CNetTools::StrToIpv6, kIpv6Range, targets);
    }
    // Host names may carry hyphens; an address with a port may not pass for one.
    if (Contains(t, ':')) return kTargetHost;
    targets.emplace_back(t, CRule::STarget::kHost);
    return nullptr;
}

const char* ParseSingleItem(const std::string& t, std::vector<CRule::STarget>& targets) {
    in_addr ip4{};
    if (CNetTools::StrToIpv4(t, ip4)) {
        targets.push_back(CRule::STarget::Range(ip4, ip4));
        return nullptr;
    }
    in6_addr ip6{};
    if (CNetTools::StrToIpv6(t, ip6)) {
        targets.push_back(CRule::STarget::Range(ip6, ip6));
        return nullptr;
    }
    // Wildcards over digits look like an address pattern, which rules do not take.
    if (Contains(t, ':') || CNetTools::IsValidIpv4Mask(t)) return kBadAddressOrHost;
    targets.emplace_back(t, CRule::STarget::kHost);
    return nullptr;
}

const char* ParseTargetItem(const std::string& item, std::vector<CRule::STarget>& targets) {
    std::string t = Lower(item);
    if (Contains(t, '%')) {
        if (std::find(std::begin(kConstants), std::end(kConstants), t) == std::end(kConstants)) {
            return kBadConstant;
        }
        targets.emplace_back(t, CRule::STarget::kConstant);
        return nullptr;
    }
    if (t.front() == '-' || t.back() == '-') return kTargetHyphen;
    if (Contains(t, '-')) return ParseHyphenItem(t, targets);
    return ParseSingleItem(t, targets);
}

}  // namespace

CRule::STarget::STarget(std::string text, int targetType) : pattern(std::move(text)) {
    type = (targetType == 1 || targetType == 4 || targetType == kConstant) ? targetType : kHost;
    for (char c : Lower(pattern)) {
        if (c == '.') {
            regex += "\\.";
        } else if (c == '*') {
            regex += ".*";
        } else if (c == '?') {
            regex += ".+";
        } else {
            regex += c;
        }
    }
}

CRule::STarget::~STarget() = default;

CRule::STarget CRule::STarget::Range(const in_addr& first, const in_addr& last) {
    STarget target;
    target.type = kIpv4Range;
    std::memcpy(target.firstAddress.data(), &first, sizeof first);
    std::memcpy(target.lastAddress.data(), &last, sizeof last);
    return target;
}

CRule::STarget CRule::STarget::Range(const in6_addr& first, const in6_addr& last) {
    STarget target;
    target.type = kIpv6Range;
    std::memcpy(target.firstAddress.data(), &first, sizeof first);
    std::memcpy(target.lastAddress.data(), &last, sizeof last);
    return target;
}

CRule::CRule(std::string name) : mName(std::move(name)) {}

CRule::~CRule() = default;

CRule CRule::CreateDefault() { return CRule("Default"); }

void CRule::RemoveSpacesAroundChar(std::string& s, char c) {
    std::size_t begin = s.find_first_not_of(' ');
    if (begin == std::string::npos) {
        s.clear();
        return;
    }
    s.erase(s.find_last_not_of(' ') + 1);
    s.erase(0, begin);
    const std::string before{' ', c};
    const std::string after{c, ' '};
    // Erasing a blank may bring an earlier one next to c: look again one place back.
    for (std::size_t at = s.find(before); at != std::string::npos;
         at = s.find(before, at > 0 ? at - 1 : 0)) {
        s.erase(at, 1);
    }
    for (std::size_t at = s.find(after); at != std::string::npos; at = s.find(after, at)) {
        s.erase(at + 1, 1);
    }
}

bool CRule::LoadPortsFromString(std::string text, std::string& error) {
    std::string s = Normalise(text);
    std::vector<SPortRange> ports;
    if (!s.empty()) {
        if (!std::all_of(s.begin(), s.end(), IsPortSymbol)) {
            error = kBadSymbols;
            return false;
        }
        if (Contains(s, ' ')) {
            error = kPortBlank;
            return false;
        }
        if (s.find("--") != std::string::npos) {
            error = kPortDoubleHyphen;
            return false;
        }
        for (const std::string& item : SplitItems(s)) {
            SPortRange range;
            if (const char* fault = ParsePortItem(item, range)) {
                error = fault;
                return false;
            }
            ports.push_back(range);
        }
        if (ports.empty()) {
            error = kNoPorts;
            return false;
        }
    }
    mPorts = std::move(ports);
    mPortsText = std::move(text);
    return true;
}

bool CRule::LoadTargetsFromString(const char* text, std::string& error) {
    std::string original = text != nullptr ? text : "";
    std::string s = Normalise(original);
    std::vector<STarget> targets;
    if (!s.empty()) {
        if (!std::all_of(s.begin(), s.end(), IsTargetSymbol)) {
            error = kBadSymbols;
            return false;
        }
        if (Contains(s, ' ')) {
            error = kTargetBlank;
            return false;
        }
        for (const std::string& item : SplitItems(s)) {
            if (const char* fault = ParseTargetItem(item, targets)) {
                error = fault;
                return false;
            }
        }
    }
    mTargets = std::move(targets);
    mTargetsText = std::move(original);
    return true;
}
