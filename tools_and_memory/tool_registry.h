#pragma once
// The process-wide table of tools that the model and API clients can call.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools_and_memory/tool_definition.h"

class MemoryDB;

struct ToolEntry {
    std::string name;
    std::string description;
    nlohmann::json parameters;
    std::string toolset = "core";
    bool requires_approval = false;
    ToolHandler handler;
};

// Filled on the main thread at start-up and only read afterwards, so it has no lock.
class ToolRegistry {
public:
    // The program's one registry, built on first use.
    static ToolRegistry& instance();

    // Public so that tests can work on a registry of their own; the program uses instance().
    ToolRegistry();
    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;

    // Replaces an entry of the same name; the name enters the toolset's list once.
    void registerTool(const std::string& name, const std::string& description, const nlohmann::json& parameters,
                      ToolHandler handler, const std::string& toolset = "core", bool requiresApproval = false);

    // Runs the tool; never throws. A missing tool or an exception of the handler sets *error
    // (when given) and yields an "Error: " text; the handler's own texts pass unchanged.
    std::string executeTool(const std::string& name, const nlohmann::json& args, std::string* error = nullptr) const;

    // Registers the built-in tools; the constructor runs it, and start-up once more with the
    // settings. maxFileReadChars caps what read_file shows of a file.
    void registerAllTools();
    void registerAllTools(int maxFileReadChars);

    // False when the path, as written, normalised or with its links resolved, names a blocked
    // system file. Every file tool tests its path with it.
    static bool isPathAllowed(const std::string& path);

    bool hasTool(const std::string& name) const;
    std::vector<ToolDefinition> getAllTools() const;  // ascending name order
    std::vector<ToolDefinition> getToolsByToolset(const std::string& toolset) const;

    // Not owned; null until the database opened. This registry's memory tools read it at each call.
    void setMemoryDB(MemoryDB* db);

private:
    MemoryDB* memory_db_ = nullptr;
    std::map<std::string, ToolEntry> tools_;
    std::map<std::string, std::vector<std::string>> toolsets_;  // names in registration order
};
