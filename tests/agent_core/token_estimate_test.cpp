#include "agent_core/token_estimate.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The walk written the plain way, one byte at a time: what the word-at-a-time estimate must
// count on every input.
std::uint64_t simpleEstimate(std::string_view text) {
    std::uint64_t tokens = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            std::size_t run = 0;
            for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) ++run;
            tokens += (run + 3) / 4;
            continue;
        }
        const bool two = byte >= 0xC0 && byte <= 0xDF, three = byte >= 0xE0 && byte <= 0xEF,
                   four = byte >= 0xF0 && byte <= 0xF7;
        tokens += four ? 2 : 1;
        i += two ? 2 : three ? 3 : four ? 4 : 1;
    }
    return tokens == 0 ? 1 : tokens;
}

struct TextCase {
    const char* label;
    std::string text;
    std::uint64_t tokens;
};

TEST(TokenEstimate, TextCounts) {
    // clang-format off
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
    // clang-format on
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
    // Each call counts its id, its name and its arguments text ({"path":"a"}: 12 characters;
    // no arguments are sent as {}).
    const ToolCall read{"call_1", "read_file", nlohmann::json{{"path", "a"}}};
    EXPECT_EQ(estimateTokens(ChatMessage{"assistant", "", {}, {}, {read}}), 5u + 2 + 3 + 3);
    EXPECT_EQ(estimateTokens(ChatMessage{"assistant", "hello", {}, {}, {read, ToolCall{"c", "ls", nullptr}}}),
              6u + 8 + 3);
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

// Every ASCII run length around the eight-byte step, with one non-ASCII piece at every offset of
// it, read from every start position so that pieces also fall at every alignment.
TEST(TokenEstimate, WordWalkMatchesTheByteWalkAroundEveryOffset) {
    const std::string pieces[] = {"\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xE4", "\xF0\x41"};
    for (const std::string& piece : pieces) {
        for (std::size_t run = 0; run <= 25; ++run) {
            for (std::size_t at = 0; at <= run; ++at) {
                std::string text(run, 'a');
                text.insert(at, piece);
                for (std::size_t start = 0; start < 9 && start <= text.size(); ++start) {
                    const std::string_view view = std::string_view(text).substr(start);
                    ASSERT_EQ(estimateTokens(view), simpleEstimate(view)) << testing::PrintToString(std::string(view));
                }
            }
        }
    }
}

TEST(TokenEstimate, WordWalkMatchesTheByteWalkOnRandomBytes) {
    std::mt19937 random(20261215);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int segments = pick(1, 8);
        for (int s = 0; s < segments; ++s) {
            if (pick(0, 1) == 0) {
                text.append(static_cast<std::size_t>(pick(0, 20)), static_cast<char>(pick(0, 0x7F)));
            } else {
                for (int n = pick(1, 4); n > 0; --n) text += static_cast<char>(pick(0x80, 0xFF));
            }
        }
        for (std::size_t start = 0; start < 8 && start <= text.size(); ++start) {
            const std::string_view view = std::string_view(text).substr(start);
            ASSERT_EQ(estimateTokens(view), simpleEstimate(view)) << testing::PrintToString(std::string(view));
        }
    }
}

}  // namespace
