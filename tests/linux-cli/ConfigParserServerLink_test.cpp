#include <gtest/gtest.h>

#include <fstream>
#include <qrcodegen.hpp>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::ParserConsole;
using clitest::ScratchDir;

const std::string kFull = "\xE2\x96\x88";
const std::string kUpper = "\xE2\x96\x80";
const std::string kLower = "\xE2\x96\x84";

// One character of the block as the two modules it stands for: true = light.
struct Cell {
    bool topLight;
    bool bottomLight;
};

// The block's lines as cells; an unknown character fails the test.
std::vector<std::vector<Cell>> ReadBlock(const std::string& block) {
    std::vector<std::vector<Cell>> lines(1);
    for (std::size_t i = 0; i < block.size();) {
        if (block[i] == '\n') {
            lines.emplace_back();
            ++i;
        } else if (block[i] == ' ') {
            lines.back().push_back({false, false});
            ++i;
        } else {
            const std::string piece = block.substr(i, 3);
            if (piece == kFull) {
                lines.back().push_back({true, true});
            } else if (piece == kUpper) {
                lines.back().push_back({true, false});
            } else if (piece == kLower) {
                lines.back().push_back({false, true});
            } else {
                ADD_FAILURE() << "unexpected byte in block at " << i;
                return {};
            }
            i += 3;
        }
    }
    EXPECT_TRUE(lines.back().empty()) << "the block ends with a newline";
    lines.pop_back();
    return lines;
}

std::string ServerLinkOf(const std::string& dataId, const std::string& dataKey) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    parser.isServer = true;
    parser.dataId = dataId;
    parser.dataKey = dataKey;
    std::string link;
    parser.GetServerLink(link);
    return link;
}

std::string QrBlockOf(const std::string& dataId, const std::string& dataKey) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    parser.isServer = true;
    parser.dataId = dataId;
    parser.dataKey = dataKey;
    std::string block;
    EXPECT_TRUE(parser.GetQrCode(block));
    return block;
}

TEST(ServerLink, OnlyAServerWithDataIdAndKeyHasOne) {
    struct {
        bool isServer;
        std::string dataId;
        std::string dataKey;
        std::string link;
    } cases[] = {
        {true, "0a1b", "K3yK3yK3yK3yK3yK", "brenx://a?d=0a1b&k=K3yK3yK3yK3yK3yK"},
        {false, "0a1b", "K3yK3yK3yK3yK3yK", ""},
        {true, "", "K3yK3yK3yK3yK3yK", ""},
        {true, "0a1b", "", ""},
    };
    for (const auto& c : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        parser.isServer = c.isServer;
        parser.dataId = c.dataId;
        parser.dataKey = c.dataKey;
        std::string link = "untouched", block = "untouched";
        EXPECT_EQ(parser.GetServerLink(link), !c.link.empty());
        EXPECT_EQ(link, c.link.empty() ? "untouched" : c.link);
        EXPECT_EQ(parser.GetQrCode(block), !c.link.empty());
        if (c.link.empty()) {
            EXPECT_EQ(block, "untouched");
        } else {
            EXPECT_TRUE(block.starts_with("untouched" + kFull));
        }
    }
}

TEST(ServerLink, ParseSplitsOrRefuses) {
    const std::string key16 = "abcdefghABCDEFGH";
    struct {
        std::string link;
        bool accepted;
        std::string dataId;
        std::string dataKey;
    } cases[] = {
        {"brenx://a?d=abc&k=" + key16, true, "abc", key16},
        {"brenx://a?d=&k=", true, "", ""},
        {"brenx://anything/d=12&k=xy", true, "12", "xy"},
        // "&k=" before "d=": the id runs to the end of the link.
        {"brenx://&k=key?d=ab", true, "ab", "key?d=ab"},
        {" brenx://a?d=abc&k=" + key16, false, "", ""},
        {"brenx://a?d=abc", false, "", ""},
        {"brenx://a?x=abc&k=" + key16, false, "", ""},
        {"https://a?d=abc&k=" + key16, false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        ParserConsole console;
        CConfigParser parser(console.Console());
        std::string dataId = "id before", dataKey = "key before";
        EXPECT_EQ(parser.ParseLink(c.link, dataId, dataKey), c.accepted) << c.link;
        EXPECT_EQ(dataId, c.accepted ? c.dataId : "id before") << c.link;
        EXPECT_EQ(dataKey, c.accepted ? c.dataKey : "key before") << c.link;
    }
}

TEST(ServerLink, MadeLinkParsesBack) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    const std::string key = parser.GenerateRandomString(16, parser.mDataKeySet);
    std::string dataId, dataKey;
    ASSERT_TRUE(parser.ParseLink(ServerLinkOf("fedcba9876543210", key), dataId, dataKey));
    EXPECT_EQ(dataId, "fedcba9876543210");
    EXPECT_EQ(dataKey, key);
}

// Every character stands for the two modules qrcodegen gives at its place; the border is five
// characters wide at the sides and two lines high above and below.
TEST(QrBlock, DrawsEveryModuleOfTheSymbol) {
    struct {
        std::string dataId;
        std::string dataKey;
    } cases[] = {
        {"0123456789abcdef", "ABCDEFGHabcdefgh"},  // 47 characters: version 3, 29 modules
        {"a", std::string(64, 'z')},
        {"0", "0123456789ABCDEF"},
    };
    for (const auto& c : cases) {
        const auto code = qrcodegen::QrCode::encodeText(ServerLinkOf(c.dataId, c.dataKey).c_str(),
                                                        qrcodegen::QrCode::Ecc::LOW);
        const int n = code.getSize();
        const auto lines = ReadBlock(QrBlockOf(c.dataId, c.dataKey));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 + (n + 1) / 2)) << c.dataKey;
        for (std::size_t row = 0; row < lines.size(); ++row) {
            ASSERT_EQ(lines[row].size(), static_cast<std::size_t>(n + 10)) << row;
            for (int col = 0; col < n + 10; ++col) {
                const Cell cell = lines[row][col];
                const int x = col - 5;
                const int y = (static_cast<int>(row) - 2) * 2;
                const bool inSymbol = x >= 0 && x < n && y >= 0 && y < n;
                const bool topLight = !inSymbol || !code.getModule(x, y);
                const bool bottomLight = !inSymbol || y + 1 >= n || !code.getModule(x, y + 1);
                EXPECT_EQ(cell.topLight, topLight) << "line " << row << " column " << col;
                EXPECT_EQ(cell.bottomLight, bottomLight) << "line " << row << " column " << col;
            }
        }
    }
}

TEST(QrBlock, SixteenCharacterIdAndKeyGiveNineteenLines) {
    const auto lines = ReadBlock(QrBlockOf("0123456789abcdef", "ABCDEFGHabcdefgh"));
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[2].size(), 39u);
    // The symbol has an odd size: its last module line has only light lower halves.
    for (const Cell& cell : lines[16]) EXPECT_TRUE(cell.bottomLight);
}

// Renders the block as a grey-scale image (light modules white), eight pixels per module with
// room around, for a reader that knows nothing of our code.
void WritePgm(const std::vector<std::vector<Cell>>& lines, const std::string& path) {
    const int scale = 8;
    const int margin = 4;
    const int width = static_cast<int>(lines[0].size()) + 2 * margin;
    const int height = static_cast<int>(lines.size()) * 2 + 2 * margin;
    std::vector<std::vector<bool>> light(height, std::vector<bool>(width, true));
    for (std::size_t row = 0; row < lines.size(); ++row) {
        for (std::size_t col = 0; col < lines[row].size(); ++col) {
            light[margin + 2 * row][margin + col] = lines[row][col].topLight;
            light[margin + 2 * row + 1][margin + col] = lines[row][col].bottomLight;
        }
    }
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width * scale << " " << height * scale << "\n255\n";
    for (int y = 0; y < height * scale; ++y) {
        for (int x = 0; x < width * scale; ++x) {
            out.put(light[y / scale][x / scale] ? static_cast<char>(255) : 0);
        }
    }
}

TEST(QrBlock, ScannerReadsTheLinkBack) {
    ScratchDir dir;
    struct {
        std::string dataId;
        std::string dataKey;
    } cases[] = {
        {"0123456789abcdef", "ABCDEFGHabcdefgh"},
        {"a1", "Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09Zz09"},
    };
    for (const auto& c : cases) {
        const std::string image = dir.Path("qr.pgm");
        WritePgm(ReadBlock(QrBlockOf(c.dataId, c.dataKey)), image);
        int status = 0;
        const std::string decoded = clitest::RunCommand(
            std::string(BRENX_ZBARIMG) + " --raw -q " + clitest::Quote(image), status);
        EXPECT_EQ(status, 0) << "zbarimg found no code (is zbar-tools installed?)";
        EXPECT_EQ(decoded, ServerLinkOf(c.dataId, c.dataKey) + "\n");
    }
}

}  // namespace
