#include "agent_core/token_estimate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TextCase {
    const char* label;
    std::string text;
    std::uint64_t tokens;
};

TEST(TokenEstimate, TextCounts) {
    const std::vector<TextCase> cases = {
        {"empty", "", 1},
        {"one letter", "a", 1},
        {"12 ascii", "abcdefghijkl", 3},
        {"13 ascii", "abcdefghijklm", 4},
        {"two CJK", "\xE4\xBD\xA0\xE5\xA5\xBD", 2},  // 你好
        {"four-byte emoji", "\xF0\x9F\x98\x80", 2},
        {"ascii CJK ascii", "ab\xE4\xBD\xA0\xE5\xA5\xBD" "cd", 4},
        {"two-byte letter", "\xC3\xA9", 1},
        {"stray continuation bytes", "\x80\xBF", 2},
        {"invalid lead bytes", "\xF8\xFF", 2},
        // A lead byte skips what it announces without looking at it, ASCII included.
        {"lead byte swallows ascii", "\xE4" "ab" "cdef", 2},
        {"skip past the end", "abcd\xF0", 3},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(estimateTokens(c.text), c.tokens) << c.label;
    }
}

TEST(TokenEstimate, Messages) {
    EXPECT_EQ(estimateTokens(ChatMessage{"user", "hello", {}, {}}), 6u);
    EXPECT_EQ(estimateTokens(ChatMessage{"assistant", "", {}, {}}), 5u);
    EXPECT_EQ(estimateTokens(ChatMessage{"tool", "ok", "call_1", "read_file"}), 12u);
    EXPECT_EQ(estimateTokens(ChatMessage{"tool", "ok", "call_1", {}}), 9u);
    // Only the exact role "tool" carries the extra weight and the name.
    EXPECT_EQ(estimateTokens(ChatMessage{"Tool", "ok", {}, "read_file"}), 5u);
}

TEST(TokenEstimate, Conversations) {
    const std::vector<ChatMessage> history = {
        {"user", "hello", {}, {}},
        {"tool", "ok", "call_1", "read_file"},
    };
    EXPECT_EQ(estimateTokens(std::vector<ChatMessage>{}), 0u);
    EXPECT_EQ(estimateTokens(std::string(), std::vector<ChatMessage>{}), 0u);
    EXPECT_EQ(estimateTokens(history), 18u);
    EXPECT_EQ(estimateTokens(std::string(), history), 18u);
    EXPECT_EQ(estimateTokens(std::string("You help."), history), 18u + 3 + 4);
}

}  // namespace
