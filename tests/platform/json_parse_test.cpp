/*
 * Tests the nesting bound `kMaxJsonDepth`: input at the bound parses, and deeper input fails with
 * a parse error or a discarded value. `findExcessiveNesting` finds the first opener past the bound
 * and skips brackets inside strings.
 */
#include "platform/json_parse.h"

#include <string>

#include <gtest/gtest.h>

using nlohmann::json;

TEST(JsonParse, NestingUpToTheBoundParses) {
    // Exactly `kMaxJsonDepth` levels deep is the largest nesting accepted.
    const std::string text = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(parseJson(text).is_array());
    EXPECT_FALSE(parseJsonOrDiscarded(text).is_discarded());
}

TEST(JsonParse, DeeperNestingIsAParseErrorNotACrash) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_THROW(parseJson(deep), json::parse_error);
    EXPECT_TRUE(parseJsonOrDiscarded(deep).is_discarded());
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "{\"a\":";
        return s + "1" + std::string(300, '}');
    }();
    // Each opener "{\"a\":" is 5 characters, so the first brace past the bound sits at offset 5 ×
    // kMaxJsonDepth.
    EXPECT_EQ(findExcessiveNesting(objects), std::size_t{5 * kMaxJsonDepth});
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
    // The escaped quote must not end the string, so the value holds 1000 brackets plus one quote:
    // 1001 characters.
    const std::string text = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + "\"}";
    EXPECT_EQ(findExcessiveNesting(text), std::string::npos);
    EXPECT_EQ(parseJson(text)["a"].get<std::string>().size(), 1001u);
    EXPECT_THROW(parseJson("{\"a\": tru}"), json::parse_error);
}
