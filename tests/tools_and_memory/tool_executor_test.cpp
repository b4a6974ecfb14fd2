#include "tools_and_memory/tool_executor.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tools_and_memory/tool_registry.h"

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
        {"3-byte char straddles the limit", std::string(99998, 'a') + euro + "b",
         std::string(99998, 'a') + kMarker},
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
        {"ab\xC3", "ab\xC3\x83"},                                      // lone lead byte at the end
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                              // overlong '/'
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},              // encoded surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const std::string repaired = toValidUtf8(c.input);
        EXPECT_EQ(repaired, c.expected) << testing::PrintToString(c.input);
        EXPECT_NO_THROW(nlohmann::json(repaired).dump());
    }
}

class ToolExecutorTest : public testing::Test {
protected:
    ToolOutcome run(const std::string& name) const {
        return ToolExecutor(registry).execute(ToolCall{"call_1", name, nlohmann::json::object()});
    }
    void add(const std::string& name, ToolHandler handler) {
        registry.registerTool(name, "", nlohmann::json::object(), std::move(handler), "test_set");
    }
    ToolRegistry registry;
};

TEST_F(ToolExecutorTest, Outcomes) {
    const std::string longMessage(150000, 'e');
    add("t_own_error", [](const nlohmann::json&) { return std::string("Error: path is required"); });
    add("t_big", [](const nlohmann::json&) { return std::string(100001, 'x'); });
    add("t_latin1", [](const nlohmann::json&) { return std::string("caf\xE9"); });
    add("t_long_throw", [&](const nlohmann::json&) -> std::string {
        throw std::runtime_error(longMessage);
    });
    add("t_bad_throw", [](const nlohmann::json&) -> std::string {
        throw std::runtime_error("bad \xFF");
    });

    const struct {
        const char* name;
        std::string content;
        bool is_error;
    } cases[] = {
        {"t_missing", "Tool not found: t_missing", true},
        {"t_own_error", "Error: path is required", false},
        {"t_big", std::string(100000, 'x') + kMarker, false},
        {"t_latin1", "caf\xC3\xA9", false},
        {"t_long_throw", longMessage, true},  // error texts are not cut
        {"t_bad_throw", "bad \xC3\xBF", true},
    };
    testing::internal::CaptureStderr();  // the registry logs the throwing tools
    for (const auto& c : cases) {
        const ToolOutcome outcome = run(c.name);
        EXPECT_EQ(outcome.tool_call_id, "call_1");
        EXPECT_EQ(outcome.content, c.content) << c.name;
        EXPECT_EQ(outcome.is_error, c.is_error) << c.name;
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
