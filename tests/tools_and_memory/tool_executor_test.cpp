/*
 * Tests ToolExecutor::execute, which runs a ToolCall through a ToolRegistry and returns a
 * ToolOutcome holding the call id, the content and an error flag. Each case registers a tool that
 * returns fixed text or throws. A missing tool and a thrown exception set is_error, but a tool's
 * own "Error:" text does not. Output longer than 100000 bytes is cut and marked without splitting
 * a UTF-8 character, non-UTF-8 bytes are returned converted from Latin-1, and error texts keep
 * their full length.
 */
#include "tools_and_memory/tool_executor.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tools_and_memory/tool_registry.h"

namespace {

// This marker is appended after the kept part of cut content.
const std::string kMarker = "\n... (truncated)";

class ToolExecutorTest : public testing::Test {
protected:
    ToolOutcome run(const std::string& name) const {
        // Each call builds a new executor over the fixture's registry, with id "call_1" and empty
        // arguments.
        return ToolExecutor(registry_).execute(ToolCall{"call_1", name, nlohmann::json::object()});
    }
    void add(const std::string& name, ToolHandler handler) {
        registry_.registerTool(name, "", nlohmann::json::object(), std::move(handler), "test_set");
    }
    ToolRegistry registry_;
};

TEST_F(ToolExecutorTest, Outcomes) {
    // At 150000 bytes, the message is well above the 100000-byte cut.
    const std::string longMessage(150000, 'e');
    add("t_own_error", [](const nlohmann::json&) { return std::string("Error: path is required"); });
    add("t_big", [](const nlohmann::json&) { return std::string(100001, 'x'); });
    // The three-byte character occupies bytes 99999 to 100001, so it crosses the limit. The
    // expected result keeps the character whole and drops the "y".
    add("t_split", [](const nlohmann::json&) { return std::string(99998, 'x') + "\xE2\x82\xAC" + "y"; });
    add("t_latin1", [](const nlohmann::json&) { return std::string("caf\xE9"); });
    add("t_long_throw", [&](const nlohmann::json&) -> std::string { throw std::runtime_error(longMessage); });
    add("t_bad_throw", [](const nlohmann::json&) -> std::string { throw std::runtime_error("bad \xFF"); });

    const struct {
        const char* name;
        std::string content;
        bool is_error;
    } cases[] = {
        {"t_missing", "Tool not found: t_missing", true},
        {"t_own_error", "Error: path is required", false},
        {"t_big", std::string(100000, 'x') + kMarker, false},
        // A character that the limit splits is kept whole, so that a page read to the limit passes.
        {"t_split", std::string(99998, 'x') + "\xE2\x82\xAC" + kMarker, false},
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
    // The captured text is discarded; this call only ends the capture.
    testing::internal::GetCapturedStderr();
}

}  // namespace
