#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CliTestSupport.h"
#include "ConfigParser.h"

namespace {

using clitest::ParserConsole;

TEST(GenerateRandomString, LengthAndCharactersFollowTheRequest) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    struct {
        std::size_t count;
        std::string set;
    } cases[] = {
        {16, parser.mInstanceKeySet},
        {16, parser.mDataKeySet},
        {6, parser.mInstanceKeySet},
        {1000, parser.mPasswordSet},
        {5, "x"},
        {0, "abc"},
        {300, parser.mDataIdSet},
    };
    for (const auto& c : cases) {
        const std::string text = parser.GenerateRandomString(c.count, c.set);
        EXPECT_EQ(text.size(), c.count) << c.set;
        EXPECT_EQ(text.find_first_not_of(c.set), std::string::npos) << c.set;
    }
    EXPECT_EQ(parser.GenerateRandomString(8, ""), "");
}

TEST(GenerateRandomString, DrawsAreNotRepeated) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    std::map<std::string, int> seen;
    for (int i = 0; i < 1000; ++i) ++seen[parser.GenerateRandomString(16, parser.mDataKeySet)];
    EXPECT_EQ(seen.size(), 1000u);
}

// A rough check that every character is about equally likely: Pearson's chi-square over many
// draws stays far below what a skewed draw gives. With 61 degrees of freedom the statistic
// exceeds 140 with a probability below one in ten million for a fair draw; drawing by a plain
// modulo of bytes (8 of the 62 characters a quarter more likely) gives about 800 here.
TEST(GenerateRandomString, CharactersAreAboutEquallyLikely) {
    ParserConsole console;
    CConfigParser parser(console.Console());
    const std::string& set = parser.mInstanceKeySet;
    const std::size_t perCharacter = 2000;
    const std::string text = parser.GenerateRandomString(perCharacter * set.size(), set);
    std::map<char, double> counts;
    for (char c : text) counts[c] += 1;
    ASSERT_EQ(counts.size(), set.size());
    double chiSquare = 0;
    for (const auto& [c, n] : counts) {
        chiSquare += (n - perCharacter) * (n - perCharacter) / perCharacter;
    }
    EXPECT_LT(chiSquare, 140.0);
}

}  // namespace
