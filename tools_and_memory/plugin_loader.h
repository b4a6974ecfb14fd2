#pragma once
// Finds plug-in libraries at start-up, binds their exports and registers each one's tool.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "tools_and_memory/plugin_api.h"

class ToolRegistry;

// An opened plug-in library with the lock that keeps calls into it from overlapping: a plug-in
// may hold its result in one buffer that every call overwrites.
struct PluginLibrary {
    DynamicLibrary library;
    std::mutex callMutex;
};

// One library that loaded with every required export. Copies share the library, so it stays
// loaded as long as the loader or any tool handler holds a copy.
struct LoadedPlugin {
    std::shared_ptr<PluginLibrary> handle;
    std::string plugin_name;
    std::string tool_name;
    std::string description;
    std::string parameters;  // the schema text as the plug-in gave it
    QuorvelPluginTextFn get_plugin_name = nullptr;
    QuorvelPluginTextFn get_tool_name = nullptr;
    QuorvelPluginTextFn get_tool_description = nullptr;
    QuorvelPluginTextFn get_tool_parameters = nullptr;
    QuorvelPluginExecuteFn execute_tool = nullptr;
    QuorvelPluginCleanupFn cleanup_tool = nullptr;  // null when the library has none
};

class PluginLoader {
public:
    // The program's loader; it registers into ToolRegistry::instance().
    static PluginLoader& instance();

    // A loader that registers into the given registry, which must outlive the loader's calls.
    explicit PluginLoader(ToolRegistry& registry);

    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Loads every plug-in of the first directory, among dir and the usual build-output folders,
    // that holds one, and registers its tool under toolset with the given approval flag.
    void loadPlugins(const std::string& dir, const std::string& toolset, bool requireApproval);

    // The loaded plug-ins in load order.
    const std::vector<LoadedPlugin>& plugins() const { return plugins_; }

private:
    void loadPlugin(const std::string& path, const std::string& fileName, const std::string& toolset,
                    bool requireApproval);
    std::shared_ptr<PluginLibrary> shareLibrary(DynamicLibrary library) const;

    ToolRegistry& registry_;
    std::vector<LoadedPlugin> plugins_;
};
