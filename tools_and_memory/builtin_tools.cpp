// The built-in tools and how they are offered: order, toolset and approval flag of each.

#include <nlohmann/json.hpp>

#include "tools_and_memory/file_tools.h"
#include "tools_and_memory/memory_tools.h"
#include "tools_and_memory/search_tools.h"
#include "tools_and_memory/terminal_tools.h"
#include "tools_and_memory/todo_tool.h"
#include "tools_and_memory/tool_registry.h"

// This overload forwards kDefaultMaxFileReadChars.
void ToolRegistry::registerAllTools() { registerAllTools(kDefaultMaxFileReadChars); }

void ToolRegistry::registerAllTools(int maxFileReadChars) {
    // The limit is captured by value, so each read_file call uses the limit given here.
    const ToolHandler readFile = [maxFileReadChars](const nlohmann::json& args) {
        return readFileTool(args, maxFileReadChars);
    };
    struct Builtin {
        const char* name;
        const char* description;
        const char* parameters;
        ToolHandler handler;
        const char* toolset;
        bool requiresApproval;
    };
    // clang-format off
    const Builtin builtins[] = {
        {"read_file", kReadFileToolDescription, kReadFileToolParameters, readFile, "core", false},
        {"write_file", kWriteFileToolDescription, kWriteFileToolParameters, writeFileTool, "core", true},
        {"list_dir", kListDirToolDescription, kListDirToolParameters, listDirToolHandler, "core", false},
        {"patch", kPatchToolDescription, kPatchToolParameters, patchTool, "edit", true},
        {"create_file", kCreateFileToolDescription, kCreateFileToolParameters, createFileTool, "edit", true},
        {"remove_file", kRemoveFileToolDescription, kRemoveFileToolParameters, removeFileTool, "edit", true},
        {"terminal", kTerminalToolDescription, kTerminalToolParameters, terminalToolHandler, "terminal", true},
        {"bash_script", kBashScriptToolDescription, kBashScriptToolParameters, terminalToolHandler, "terminal",
         true},
        {"search_files", kSearchFilesToolDescription, kSearchFilesToolParameters, searchToolHandler,
         "search", false},
        {"grep_content", kGrepContentToolDescription, kGrepContentToolParameters, searchToolHandler,
         "search", false},
        // They read this registry's database at each call: it is set after registration.
        {"memory_tool", kMemoryToolDescription, kMemoryToolParameters,
         [this](const nlohmann::json& args) { return memoryTool(memory_db_, args); }, "memory", false},
        {"session_search", kSessionSearchToolDescription, kSessionSearchToolParameters,
         [this](const nlohmann::json& args) { return sessionSearchTool(memory_db_, args); }, "memory", false},
        {"todo_tool", kTodoToolDescription, kTodoToolParameters, todoTool, "todo", false},
    };
    // clang-format on
    // The strict parser: a schema text that does not parse stops registration here.
    for (const Builtin& tool : builtins) {
        // Tools are registered in table order; terminal and bash_script share one handler, as do
        // the two search tools. A schema that fails to parse throws after the earlier tools were
        // already passed to registerTool.
        registerTool(tool.name, tool.description, nlohmann::json::parse(tool.parameters), tool.handler, tool.toolset,
                     tool.requiresApproval);
    }
}
