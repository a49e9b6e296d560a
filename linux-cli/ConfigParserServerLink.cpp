// A server hands its network to clients as one line of text, drawn also as a QR code in block
// characters so that it can be scanned off the terminal.
#include <qrcodegen.hpp>
#include <stdexcept>
#include <string>

#include "ConfigParser.h"

namespace {

const std::string kLinkScheme = "brenx://";
const std::string kLinkHead = "brenx://a?d=";
const std::string kDataIdField = "d=";
const std::string kDataKeyField = "&k=";

// Each character covers two module rows. Light modules and the border are drawn, dark ones left
// blank, so that the code reads right on a terminal with a dark background.
const std::string kBothLight = "\xE2\x96\x88";    // U+2588 full block
const std::string kTopLight = "\xE2\x96\x80";     // U+2580 upper half block
const std::string kBottomLight = "\xE2\x96\x84";  // U+2584 lower half block
const std::string kBothDark = " ";
constexpr int kSideBorder = 5;
constexpr int kBorderLines = 2;

std::string Repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

const std::string& PairCharacter(bool topDark, bool bottomDark) {
    if (topDark) return bottomDark ? kBothDark : kBottomLight;
    return bottomDark ? kTopLight : kBothLight;
}

void DrawQrBlock(const qrcodegen::QrCode& code, std::string& block) {
    const int size = code.getSize();
    const std::string borderLine = Repeat(kBothLight, size + 2 * kSideBorder) + "\n";
    const std::string side = Repeat(kBothLight, kSideBorder);
    for (int i = 0; i < kBorderLines; ++i) block += borderLine;
    for (int y = 0; y < size; y += 2) {
        block += side;
        for (int x = 0; x < size; ++x) {
            // Below the last row (size is odd) lies the light border.
            const bool bottomDark = y + 1 < size && code.getModule(x, y + 1);
            block += PairCharacter(code.getModule(x, y), bottomDark);
        }
        block += side + "\n";
    }
    for (int i = 0; i < kBorderLines; ++i) block += borderLine;
}

}  // namespace

bool CConfigParser::GetServerLink(std::string& link) const {
    if (!isServer || dataId.empty() || dataKey.empty()) return false;
    link = kLinkHead + dataId + kDataKeyField + dataKey;
    return true;
}

bool CConfigParser::ParseLink(const std::string& link, std::string& id, std::string& key) const {
    if (link.find(kLinkScheme) != 0) return false;
    const std::size_t d = link.find(kDataIdField);
    const std::size_t k = link.find(kDataKeyField);
    if (d == std::string::npos || k == std::string::npos) return false;
    const std::size_t idStart = d + kDataIdField.size();
    id = k < idStart ? link.substr(idStart) : link.substr(idStart, k - idStart);
    key = link.substr(k + kDataKeyField.size());
    return true;
}

bool CConfigParser::GetQrCode(std::string& block) const {
    std::string link;
    if (!GetServerLink(link)) return false;
    try {
        const auto code = qrcodegen::QrCode::encodeText(link.c_str(), qrcodegen::QrCode::Ecc::LOW);
        DrawQrBlock(code, block);
    } catch (const std::exception&) {
        // Only a link too long for any QR version ends here; the settings' limits keep it short.
        return false;
    }
    return true;
}
