/*
 * Checks the tool registry against a fixed table of thirteen built-in tools: their sorted names,
 * the members of each toolset, approval flags, descriptions and parameter schemas. A second test
 * calls handlers through executeTool. It checks that each call reaches its own handler's error
 * text and that these handler-level errors leave the error out-parameter empty.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools_and_memory/file_tools.h"
#include "tools_and_memory/memory_tools.h"
#include "tools_and_memory/search_tools.h"
#include "tools_and_memory/terminal_tools.h"
#include "tools_and_memory/todo_tool.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;

namespace {

// parameters is the schema's JSON text and is compared after parsing, so its spacing and key order
// do not matter; required is checked against the schema separately.
struct Expected {
    std::string name;
    std::string toolset;
    bool requiresApproval;
    std::string description;
    const char* parameters;
    std::vector<std::string> required;  // empty: the schema has no "required" list
};

// A function-local static, built on first use and shared by both loops below.
const std::vector<Expected>& expectedTools() {
    // clang-format off
    static const std::vector<Expected> tools = {
        {"read_file", "core", false, "Read content of a file. Supports offset and limit for pagination.",
         kReadFileToolParameters, {"path"}},
        {"write_file", "core", true, "Write content to a file. Creates parent directories if needed.",
         kWriteFileToolParameters, {"path", "content"}},
        {"list_dir", "core", false, "List contents of a directory.", kListDirToolParameters, {}},
        {"patch", "edit", true, "Replace text in a file (sed-style). old_string must match exactly.",
         kPatchToolParameters, {"path", "old_string", "new_string"}},
        {"create_file", "edit", true, "Create a new empty file or file with content.", kCreateFileToolParameters,
         {"path"}},
        {"remove_file", "edit", true, "Delete a file or directory.", kRemoveFileToolParameters, {"path"}},
        {"terminal", "terminal", true, "Execute a shell command and return stdout/stderr.", kTerminalToolParameters,
         {"command"}},
        {"bash_script", "terminal", true, "Execute a shell script. Alias for terminal.", kBashScriptToolParameters,
         {"command"}},
        {"search_files", "search", false, "Search for text pattern in files within a directory.",
         kSearchFilesToolParameters, {"path", "pattern"}},
        {"grep_content", "search", false, "Search for text pattern in files.", kGrepContentToolParameters,
         {"path", "pattern"}},
        {"memory_tool", "memory", false, "SQLite-backed persistent key-value memory. Use save/search/list/get/delete.",
         kMemoryToolParameters, {"action"}},
        {"session_search", "memory", false, "Search and retrieve session conversation history from SQLite.",
         kSessionSearchToolParameters, {}},
        {"todo_tool", "todo", false, "In-memory todo list. Phase 1 placeholder.", kTodoToolParameters, {"action"}},
    };
    // clang-format on
    return tools;
}

// Keeps the order the registry returns, so the comparisons below test that order too.
std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> result;
    for (const ToolDefinition& tool : tools) result.push_back(tool.name);
    return result;
}

// The constructor registers the built-ins and start-up runs the registration once more.
TEST(BuiltinTools, RegisteredOnceWithTheirDefinitionsAfterASecondRun) {
    ToolRegistry registry;
    registry.registerAllTools();

    // getAllTools must return names sorted and each once; copies added by a second registration
    // would lengthen the list and fail here.
    std::vector<std::string> sortedNames;
    for (const Expected& tool : expectedTools()) sortedNames.push_back(tool.name);
    std::sort(sortedNames.begin(), sortedNames.end());
    EXPECT_EQ(names(registry.getAllTools()), sortedNames);

    // Within a toolset the order is registration order, not sorted. "plugin" has no built-in
    // tools, so its list must be empty.
    const std::vector<std::pair<std::string, std::vector<std::string>>> toolsets = {
        {"core", {"read_file", "write_file", "list_dir"}},
        {"edit", {"patch", "create_file", "remove_file"}},
        {"terminal", {"terminal", "bash_script"}},
        {"search", {"search_files", "grep_content"}},
        {"memory", {"memory_tool", "session_search"}},
        {"todo", {"todo_tool"}},
        {"plugin", {}},
    };
    for (const auto& [toolset, members] : toolsets) {
        EXPECT_EQ(names(registry.getToolsByToolset(toolset)), members) << toolset;
    }

    for (const Expected& expected : expectedTools()) {
        SCOPED_TRACE(expected.name);
        // The tool is looked up through its expected toolset, so a tool filed under another
        // toolset fails the assertion below.
        const std::vector<ToolDefinition> inToolset = registry.getToolsByToolset(expected.toolset);
        const auto found = std::find_if(inToolset.begin(), inToolset.end(),
                                        [&](const ToolDefinition& t) { return t.name == expected.name; });
        // ASSERT ends the whole test, since found is dereferenced next.
        ASSERT_NE(found, inToolset.end());
        EXPECT_EQ(found->toolset, expected.toolset);
        EXPECT_EQ(found->requires_approval, expected.requiresApproval);
        EXPECT_EQ(found->description, expected.description);
        EXPECT_EQ(found->parameters, json::parse(expected.parameters));

        const json& schema = found->parameters;
        EXPECT_EQ(schema.at("type"), "object");
        // Every argument's property must carry a string type and a string description.
        for (const auto& [argument, property] : schema.at("properties").items()) {
            EXPECT_TRUE(property.at("type").is_string()) << argument;
            EXPECT_TRUE(property.at("description").is_string()) << argument;
        }
        // An empty expected list means the key is absent, not present as an empty array.
        if (expected.required.empty()) {
            EXPECT_FALSE(schema.contains("required"));
        } else {
            EXPECT_EQ(schema.at("required"), json(expected.required));
        }
    }
}

TEST(BuiltinTools, HandlersRunThroughTheRegistry) {
    ToolRegistry registry;
    std::string error;
    // Handler errors come back as the result text, not through error; the check at the end
    // confirms that none of these four calls set it.
    EXPECT_EQ(registry.executeTool("todo_tool", {{"action", "Nope"}}, &error),
              "Error: unknown action. Use list|add|complete|remove.");
    EXPECT_EQ(registry.executeTool("read_file", json::object(), &error), "Error: path is required");
    // The doubled slash still names a blocked path; list_dir reports this as a JSON object instead
    // of plain text.
    EXPECT_EQ(registry.executeTool("list_dir", {{"path", "/etc//shadow"}}, &error),
              R"({"error":"Path is in blocked list"})");
    // The registry is created without a memory database, so memory_tool answers with this error.
    EXPECT_EQ(registry.executeTool("memory_tool", {{"action", "list"}}, &error), "Error: MemoryDB not initialized");
    EXPECT_EQ(error, "");
}

}  // namespace
