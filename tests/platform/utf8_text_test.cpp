#include "platform/utf8_text.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

const std::string kMarker = "\n... (truncated)";

TEST(TruncateOutputTest, CutsAtCharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char* label;
        std::string input;
        std::string expected;
    } cases[] = {
        {"exactly the limit", std::string(100000, 'a'), std::string(100000, 'a')},
        {"one ASCII byte over", std::string(100001, 'a'), std::string(100000, 'a') + kMarker},
        {"3-byte char straddles the limit", std::string(99998, 'a') + euro + "b", std::string(99998, 'a') + kMarker},
        {"3-byte char ends at the limit", std::string(99997, 'a') + euro + "b",
         std::string(99997, 'a') + euro + kMarker},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateOutput(c.input, 100000), c.expected) << c.label;
    }
}

TEST(ToValidUtf8Test, RepairsEverythingThatIsNotStrictUtf8) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid: unchanged
        {"caf\xE9", "caf\xC3\xA9"},
        {"ab\xC3", "ab\xC3\x83"},                                          // lone lead byte at the end
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                  // overlong '/'
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                  // encoded surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},  // above U+10FFFF
        // Only the bytes that belong to no character are decoded; the characters stay.
        {"\xE4\xBD\xA0\xE5\xA5\xBD ok\ncaf\xE9\n", "\xE4\xBD\xA0\xE5\xA5\xBD ok\ncaf\xC3\xA9\n"},
        {"\xC3\xA9\xE9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"},                // stray byte between characters
        {"\xE2\x82 \xE2\x82\xAC", "\xC3\xA2\xE2\x80\x9A \xE2\x82\xAC"},      // a cut character, then a whole one
        {"Gr\374\337e aus K\366ln", "Gr\303\274\303\237e aus K\303\266ln"},  // wholly legacy: as before
    };
    for (const auto& c : cases) {
        const std::string repaired = toValidUtf8(c.input);
        EXPECT_EQ(repaired, c.expected) << testing::PrintToString(c.input);
        EXPECT_NO_THROW(nlohmann::json(repaired).dump());
    }
}

// How much of a text fits a byte budget once repaired: bytes that are not UTF-8 grow when
// decoded (0x80 becomes the 3-byte euro sign; the bytes of E2 82, a character cut short, become
// 2 and 3 bytes), and no character is split.
TEST(PrefixFittingAsUtf8Test, CountsTheRepairedLength) {
    const struct {
        std::string input;
        std::size_t maxBytes;
        std::size_t expected;
    } cases[] = {
        {"", 5, 0},        {"abc", 2, 2},  {"a\xC3\xA9z", 2, 1}, {"a\xC3\xA9z", 3, 3}, {"caf\xE9", 4, 3},
        {"caf\xE9", 5, 4}, {"\x80", 2, 0}, {"\x80", 3, 1},       {"\xE2\x82z", 4, 1},  {"\xE2\x82z", 6, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixFittingAsUtf8(c.input, c.maxBytes), c.expected) << testing::PrintToString(c.input);
        EXPECT_LE(toValidUtf8(c.input.substr(0, c.expected)).size(), c.maxBytes);
    }
}

}  // namespace

// Names that are UTF-8 show as they are; every other byte shows as NUL and two hex digits, and
// comes back from that form. Any other NUL reads back as no path at all.
TEST(ShowPathTest, RoundTripsEveryByteAndRefusesOtherNuls) {
    const std::string nul(1, '\0');
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"dir/caf\xC3\xA9.txt", "dir/caf\xC3\xA9.txt"},
        {"caf\xE9.txt", "caf" + nul + "E9.txt"},
        {"\xE4\xB8", nul + "E4" + nul + "B8"},  // a character cut short
        {"\xC0\xAF", nul + "C0" + nul + "AF"},  // an overlong slash
        {"\xFF", nul + "FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(showPath(c.bytes), c.shown);
        EXPECT_EQ(pathFromShown(c.shown), c.bytes);
    }
    for (const std::string& bad : {"a" + nul, "a" + nul + "E", "a" + nul + "e9", "a" + nul + "2F", nul + "7F"})
        EXPECT_EQ(pathFromShown(bad), std::nullopt) << showPath(bad);
}
