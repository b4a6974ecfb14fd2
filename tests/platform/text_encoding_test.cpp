#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    const char* charset;
    std::string input;
    std::string expected;
};

TEST(TextEncodingTest, DecodeLegacyTextMapsEveryByte) {
    const DecodeCase cases[] = {
        // Under a UTF-8 locale the fallback is Windows-1252.
        {"UTF-8", "caf\xE9", "caf\xC3\xA9"},
        {"UTF-8", "x\xC3", "x\xC3\x83"},                // a lone lead byte at the end
        {"UTF-8", "\x80\x9F", "\xE2\x82\xAC\xC5\xB8"},  // euro sign, Y with diaeresis
        {"UTF-8", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"ANSI_X3.4-1968", "caf\xE9", "caf\xC3\xA9"},  // 7-bit ASCII has no high bytes
        {"no-such-charset", "caf\xE9", "caf\xC3\xA9"},
        {"EUC-JP", "caf\xE9", "caf\xC3\xA9"},            // multi-byte sets fall back too
        {"ISO-8859-5", "\xC4\xD0", "\xD0\xA4\xD0\xB0"},  // Cyrillic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeLegacyText(c.input, c.charset), c.expected) << c.charset;
    }
}

TEST(TextEncodingTest, DecodeLegacyTextWithLocaleCharsetGivesValidUtf8) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    const std::string decoded = decodeLegacyText(everyByte);
    EXPECT_TRUE(isValidUtf8(decoded));
    EXPECT_EQ(decodeLegacyText("caf\xE9"), "caf\xC3\xA9");  // the tests run in the C locale
}

TEST(TextEncodingTest, StrictUtf8Check) {
    // clang-format off
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xC3", false},                  // cut off
        {"\xC0\xAF", false},              // overlong
        {"\xE0\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},
    };
    // clang-format on
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

TEST(TextEncodingTest, ConsoleConversionUnderUtf8IsIdentity) {
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(consoleToUtf8(text, "UTF-8"), text);
    EXPECT_EQ(utf8ToConsole(text, "utf8"), text);
    // Bytes that are not UTF-8 never reach the program as such.
    EXPECT_EQ(consoleToUtf8("a\xFF"
                            "b",
                            "UTF-8"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(TextEncodingTest, ConsoleConversionThroughLegacyCharset) {
    EXPECT_EQ(consoleToUtf8("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(utf8ToConsole("caf\xC3\xA9", "ISO-8859-1"), "caf\xE9");
    // Characters the set lacks are replaced, never an error.
    EXPECT_EQ(utf8ToConsole("\xE2\x82\xAC"
                            "5 \xF0\x9F\x98\x80!",
                            "ISO-8859-1"),
              "?5 ?!");
    EXPECT_EQ(utf8ToConsole("a\xC3", "ISO-8859-1"), "a?");
    EXPECT_EQ(consoleToUtf8("\x98", "CP1251"), "\xEF\xBF\xBD");  // undefined in Windows-1251
}

}  // namespace
