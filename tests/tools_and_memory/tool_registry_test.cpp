/*
 * Tests ToolRegistry, which keeps one entry per tool name, holding a description, parameters, a
 * handler, a toolset and an approval flag, and runs handlers by name. Registering a name again
 * replaces its entry, even from another toolset, so listings by toolset or of all tools show the
 * name once with the latest data. executeTool returns the handler's text. On a missing tool or a
 * throw it returns "Error: " plus a message, copies the message into the optional error string,
 * and logs to stderr only for throws.
 */
#include "tools_and_memory/tool_registry.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// Toolset names of the tests' own, so the checks hold whatever a registry registers itself.
constexpr const char* kSetA = "test_set_a";
constexpr const char* kSetB = "test_set_b";

// Builds a handler that ignores its arguments and returns text, which it captures by value.
ToolHandler returning(std::string text) {
    return [text](const nlohmann::json&) { return text; };
}

// Keeps the returned order, so comparing against a vector also checks order.
std::vector<std::string> namesOf(const std::vector<ToolDefinition>& definitions) {
    std::vector<std::string> names;
    for (const auto& d : definitions) names.push_back(d.name);
    return names;
}

TEST(ToolRegistryTest, ReRegistrationReplacesEntryAndListsNameOnce) {
    ToolRegistry registry;
    registry.registerTool("t_echo", "first", {{"type", "object"}}, returning("one"), kSetA, false);
    registry.registerTool("t_other", "other", nlohmann::json::object(), returning("x"), kSetA);
    registry.registerTool("t_echo", "second", {{"type", "string"}}, returning("two"), kSetA, true);

    EXPECT_EQ(registry.executeTool("t_echo", nullptr), "two");
    // The re-registered name appears only once, and t_echo still comes before t_other.
    EXPECT_EQ(namesOf(registry.getToolsByToolset(kSetA)), (std::vector<std::string>{"t_echo", "t_other"}));
    const auto all = registry.getAllTools();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& d) { return d.name == "t_echo"; }), 1);
    // getAllTools returns its entries sorted by name.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; }));

    // front() is t_echo, as the listing above shows, and it carries the second registration's
    // data.
    const ToolDefinition d = registry.getToolsByToolset(kSetA).front();
    EXPECT_EQ(d.description, "second");
    EXPECT_EQ(d.parameters, (nlohmann::json{{"type", "string"}}));
    EXPECT_TRUE(d.requires_approval);
}

TEST(ToolRegistryTest, NameInTwoToolsetsGivesLatestEntryFromBoth) {
    ToolRegistry registry;
    // Both registrations use the same name, so the kSetB one replaces this entry.
    registry.registerTool("t_shared", "old", nullptr, returning("old"), kSetA);
    registry.registerTool("t_shared", "new", nullptr, returning("new"), kSetB);
    for (const char* set : {kSetA, kSetB}) {
        const auto tools = registry.getToolsByToolset(set);
        ASSERT_EQ(tools.size(), 1u) << set;
        EXPECT_EQ(tools[0].description, "new");
        // Querying kSetA also returns the entry now tagged kSetB, so the lookup reaches it by name
        // rather than through a separate copy per toolset.
        EXPECT_EQ(tools[0].toolset, kSetB);
    }
    // An unknown toolset gives an empty list, not an error.
    EXPECT_TRUE(registry.getToolsByToolset("test_set_without_tools").empty());
}

TEST(ToolRegistryTest, EmptyNameAndToolsetAreOrdinary) {
    ToolRegistry registry;
    // An empty name and an empty toolset are stored and looked up like any other keys.
    registry.registerTool("", "nameless", nullptr, returning("ran"), "");
    EXPECT_TRUE(registry.hasTool(""));
    EXPECT_EQ(registry.executeTool("", nullptr), "ran");
    EXPECT_EQ(namesOf(registry.getToolsByToolset("")), (std::vector<std::string>{""}));
}

TEST(ToolRegistryTest, MissingToolTextsWithoutLogLine) {
    ToolRegistry registry;
    EXPECT_FALSE(registry.hasTool("t_missing"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(registry.executeTool("t_missing", nullptr), "Error: Tool not found: t_missing");
    std::string error;
    EXPECT_EQ(registry.executeTool("t_missing", nullptr, &error), "Error: Tool not found: t_missing");
    // A missing tool is reported only through the return value and error, with nothing written to
    // stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error, "Tool not found: t_missing");
}

TEST(ToolRegistryTest, HandlerOutcomes) {
    // NotStd does not derive from std::exception, so the registry reaches its catch-all and uses
    // the generic message.
    struct NotStd {};
    std::string typeErrorMessage;
    try {
        // Produces the expected message by making the same number-to-string failure that the
        // t_type_error handler makes, so the test follows the library's wording.
        nlohmann::json(1).get<std::string>();
    } catch (const nlohmann::json::type_error& e) {
        typeErrorMessage = e.what();
    }
    const struct {
        const char* name;
        ToolHandler handler;
        std::string result;
        std::string error;
        std::string log;
        // clang-format off
    } cases[] = {
        {"t_own_error", returning("Error: path is required"), "Error: path is required", "", ""},
        {"t_type_error",
         [](const nlohmann::json& args) { return args.at("path").get<std::string>(); },
         "Error: " + typeErrorMessage, typeErrorMessage,
         "[ToolRegistry] Tool 't_type_error' threw exception: " + typeErrorMessage + "\n"},
        {"t_runtime", [](const nlohmann::json&) -> std::string { throw std::runtime_error("boom"); },
         "Error: boom", "boom", "[ToolRegistry] Tool 't_runtime' threw exception: boom\n"},
        {"t_not_std", [](const nlohmann::json&) -> std::string { throw NotStd{}; },
         "Error: Unknown error in tool execution", "Unknown error in tool execution",
         "[ToolRegistry] Tool 't_not_std' threw unknown exception\n"},
        {"t_empty_handler", ToolHandler{}, "Error: bad_function_call", "bad_function_call",
         "[ToolRegistry] Tool 't_empty_handler' threw exception: bad_function_call\n"},
    };
    // clang-format on
    ToolRegistry registry;
    // All tools are registered before any of them runs.
    for (const auto& c : cases) registry.registerTool(c.name, "", nullptr, c.handler, kSetA);
    for (const auto& c : cases) {
        std::string error;
        testing::internal::CaptureStderr();
        // With {"path": 7}, t_type_error fails on a number where it reads a string; the other
        // handlers ignore the arguments.
        const std::string result = registry.executeTool(c.name, {{"path", 7}}, &error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // A tool's own "Error:" text leaves error empty: it counts as a result, not a failure.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

}  // namespace
