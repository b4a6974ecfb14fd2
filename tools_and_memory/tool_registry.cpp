/*
 * Holds the tools in a name-keyed map and, for each toolset, a list of names in registration
 * order. Registering under an existing name replaces the entry, while the name keeps its first
 * place in its toolset's list. executeTool looks a name up and runs its handler. It turns a
 * missing tool or any exception into an "Error: " text, puts the bare message in *error and logs
 * exceptions. The listing methods copy entries into ToolDefinitions without their handlers.
 */
#include "tools_and_memory/tool_registry.h"

#include <algorithm>
#include <exception>

#include "platform/log_line.h"

namespace {

// Copies every field but the handler, so the listings never hand out callable code.
ToolDefinition definitionOf(const ToolEntry& entry) {
    return ToolDefinition{entry.name, entry.description, entry.parameters, entry.toolset, entry.requires_approval};
}

}  // namespace

// Built on the first call; C++ makes that initialisation thread-safe, and later calls return the
// same object.
ToolRegistry& ToolRegistry::instance() {
    static ToolRegistry registry;
    return registry;
}

// A new registry starts filled with the built-in tools, so instance() never hands out an empty
// table.
ToolRegistry::ToolRegistry() { registerAllTools(); }

void ToolRegistry::registerTool(const std::string& name, const std::string& description,
                                const nlohmann::json& parameters, ToolHandler handler, const std::string& toolset,
                                bool requiresApproval) {
    tools_[name] = ToolEntry{name, description, parameters, toolset, requiresApproval, std::move(handler)};
    std::vector<std::string>& names = toolsets_[toolset];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

std::string ToolRegistry::executeTool(const std::string& name, const nlohmann::json& args, std::string* error) const {
    const auto it = tools_.find(name);
    if (it == tools_.end()) {
        const std::string message = "Tool not found: " + name;
        // The caller's error text is the bare message, without the "Error: " prefix that the
        // returned text carries.
        if (error) *error = message;
        return "Error: " + message;
    }
    try {
        return it->second.handler(args);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        if (error) *error = message;
        logLine("ToolRegistry", "Tool '" + name + "' threw exception: " + message);
        return "Error: " + message;
    } catch (...) {
        const std::string message = "Unknown error in tool execution";
        if (error) *error = message;
        logLine("ToolRegistry", "Tool '" + name + "' threw unknown exception");
        return "Error: " + message;
    }
}

bool ToolRegistry::hasTool(const std::string& name) const { return tools_.count(name) > 0; }

std::vector<ToolDefinition> ToolRegistry::getAllTools() const {
    std::vector<ToolDefinition> definitions;
    definitions.reserve(tools_.size());
    for (const auto& [name, entry] : tools_) definitions.push_back(definitionOf(entry));
    return definitions;
}

std::vector<ToolDefinition> ToolRegistry::getToolsByToolset(const std::string& toolset) const {
    std::vector<ToolDefinition> definitions;
    const auto list = toolsets_.find(toolset);
    if (list == toolsets_.end()) return definitions;
    for (const std::string& name : list->second) {
        const auto it = tools_.find(name);
        // A listed name with no entry is skipped rather than dereferenced.
        if (it != tools_.end()) definitions.push_back(definitionOf(it->second));
    }
    return definitions;
}

void ToolRegistry::setMemoryDB(MemoryDB* db) { memory_db_ = db; }
