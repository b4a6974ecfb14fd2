#include "tools_and_memory/memory_tools.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "tools_and_memory/memory_db.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;

namespace {

// A real database file in a fresh directory, handed to a registry of the test's own.
class MemoryTools : public ::testing::Test {
protected:
    MemoryTools() { registry_.setMemoryDB(&db_); }

    std::string memory(const std::string& action, const std::string& query = "", const std::string& content = "") {
        return memoryTool({{"action", action}, {"query", query}, {"content", content}});
    }
    std::string memoryTool(const json& args) { return registry_.executeTool("memory_tool", args); }
    std::string sessionSearchTool(const json& args) { return registry_.executeTool("session_search", args); }

    ScratchDir dir_;
    MemoryDB db_{dir_ / "memory.db"};
    ToolRegistry registry_;
};

TEST_F(MemoryTools, SaveGetSearchListDelete) {
    EXPECT_EQ(memory("save", "colour", "blue"), "Saved: colour");
    EXPECT_EQ(memory("save", "colour", "green"), "Saved: colour");
    EXPECT_EQ(memory("save", "pet", "Error: not a cat"), "Saved: pet");

    EXPECT_EQ(memory("get", "colour"), "green");
    EXPECT_EQ(memory("get", "pet"), "Error: not a cat");  // stored text comes back unchanged
    EXPECT_EQ(memory("get", "nothing"), "Not found: nothing");

    EXPECT_EQ(memory("search", "GREEN"), R"([{"key":"colour","value":"green"}])");
    EXPECT_EQ(memory("search", "a c"), R"([{"key":"pet","value":"Error: not a cat"}])");
    for (const char* noMatch : {"zzz", "_", "%", "c_t"}) {  // no wildcards: each is found as written
        EXPECT_EQ(memory("search", noMatch), "[]") << noMatch;
    }

    const json keys = json::parse(memory("list"));
    ASSERT_EQ(keys.size(), 2u);
    for (const json& entry : keys) EXPECT_EQ(entry.size(), 1u) << entry.dump();  // keys only

    EXPECT_EQ(memory("delete", "colour"), "Deleted: colour");
    EXPECT_EQ(memory("delete", "colour"), "Not found: colour");
    EXPECT_EQ(memory("get", "colour"), "Not found: colour");
}

// Keys that differ only after a NUL are two notes, each kept whole.
TEST_F(MemoryTools, KeysAndValuesWithNulAreKeptWhole) {
    using namespace std::string_literals;
    EXPECT_EQ(memory("save", "nul\0A"s, "first"), "Saved: nul\0A"s);
    EXPECT_EQ(memory("save", "nul\0B"s, "second\0tail"s), "Saved: nul\0B"s);
    EXPECT_EQ(memory("get", "nul\0A"s), "first");
    EXPECT_EQ(memory("get", "nul\0B"s), "second\0tail"s);
    EXPECT_EQ(json::parse(memory("list")).size(), 2u);
}

TEST_F(MemoryTools, RefusalsAndUnknownActions) {
    EXPECT_EQ(memory("save", "", "x"), "Error: query (key) required for save");
    EXPECT_EQ(memory("save", "k", ""), "Error: content required for save");
    EXPECT_EQ(memory("get", "k"), "Not found: k");  // the empty save stored nothing
    EXPECT_EQ(memory("search"), "Error: query required for search");
    EXPECT_EQ(memory("get"), "Error: query (key) required for get");
    EXPECT_EQ(memory("delete"), "Error: query (key) required for delete");
    EXPECT_EQ(memory("Save", "k", "v"), "Error: unknown action. Use save|search|list|get|delete.");
    EXPECT_EQ(memoryTool(json::object()), "Error: unknown action. Use save|search|list|get|delete.");
}

TEST_F(MemoryTools, SessionSearch) {
    for (int i = 1; i <= 22; ++i) {
        ASSERT_TRUE(db_.addHistory(i == 5 ? "tool_error" : "tool", "result " + std::to_string(i), "id"));
    }
    const json recent = json::parse(sessionSearchTool(json::object()));
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front(), "tool: result 3");  // the 20 newest, oldest first
    EXPECT_EQ(recent.back(), "tool: result 22");

    EXPECT_EQ(sessionSearchTool({{"query", "result 5"}}), R"(["tool_error: result 5"])");
    const json matches = json::parse(sessionSearchTool({{"query", "result 1"}}));
    ASSERT_EQ(matches.size(), 11u);  // 1 and 10 to 19, newest first
    EXPECT_EQ(matches.front(), "tool: result 19");
    EXPECT_EQ(matches.back(), "tool: result 1");
    EXPECT_EQ(sessionSearchTool({{"query", "nothing"}}), "[]");
    EXPECT_EQ(json::parse(sessionSearchTool({{"query", "result"}})).size(), 20u);  // the 20 newest of 22

    // The query is found as written, as memory_tool's search finds it.
    ASSERT_TRUE(db_.addHistory("tool", "100% of snake_case", "id"));
    const std::pair<const char*, const char*> literal[] = {
        {"%", R"(["tool: 100% of snake_case"])"},
        {"e_c", R"(["tool: 100% of snake_case"])"},
        {"r_s", "[]"},
        {"t_1", "[]"},
    };
    for (const auto& [query, found] : literal) EXPECT_EQ(sessionSearchTool({{"query", query}}), found) << query;
}

TEST(MemoryToolsWithoutDatabase, ReportTheMissingDatabase) {
    const ToolRegistry registry;
    EXPECT_EQ(registry.executeTool("memory_tool", {{"action", "list"}}), "Error: MemoryDB not initialized");
    // No argument is read without a database, so a wrong kind does not matter.
    EXPECT_EQ(registry.executeTool("memory_tool", {{"action", 1}}), "Error: MemoryDB not initialized");
    EXPECT_EQ(registry.executeTool("session_search", {{"query", "x"}}), "Error: MemoryDB not initialized");
}

// A note the file holds must never read as missing: with the log's file impossible to make (as
// in a read-only directory) every call names the cause instead.
TEST_F(MemoryTools, DatabaseThatCannotBeWrittenNamesTheCauseOnEveryCall) {
    const std::string path = dir_ / "notes.db";
    {
        MemoryDB notes(path);
        ASSERT_TRUE(notes.setMemory("colour", "blue"));
    }
    std::filesystem::create_directory(path + "-wal");
    MemoryDB unwritable(path);
    registry_.setMemoryDB(&unwritable);

    const std::string refusal = "Error: memory database cannot be written: unable to open database file";
    EXPECT_EQ(memory("get", "colour"), refusal);
    EXPECT_EQ(memory("save", "colour", "red"), refusal);
    EXPECT_EQ(memory("search", "colour"), refusal);
    EXPECT_EQ(memory("list"), refusal);
    EXPECT_EQ(memory("delete", "colour"), refusal);
    EXPECT_EQ(sessionSearchTool(json::object()), refusal);
}

}  // namespace
