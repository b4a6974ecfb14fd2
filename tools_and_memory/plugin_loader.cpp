#include "tools_and_memory/plugin_loader.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log_line.h"
#include "platform/text_encoding.h"
#include "tools_and_memory/tool_registry.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileNamePrefix = "QuorvelPlugin";
constexpr const char* kFileNameSuffix = ".so";

// Byte-wise comparison, so "quorvelplugin" or ".SO" do not count.
bool isPluginFileName(const fs::path& fileName) {
    return fileName.string().starts_with(kFileNamePrefix) && fileName.extension().string() == kFileNameSuffix;
}

// The plug-in files directly in dir, in listing order. A path that is missing or not a directory
// gives none; one that cannot be examined or read is reported and gives what was read so far.
std::vector<fs::path> pluginFilesIn(const std::string& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) return files;
    if (ec) {
        logLine("PluginLoader", "Cannot examine directory: " + dir + " (" + ec.message() + ")");
        return files;
    }
    if (!fs::is_directory(status)) return files;

    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (isPluginFileName(it->path().filename())) files.push_back(it->path());
    }
    if (ec) logLine("PluginLoader", "Cannot list directory: " + dir + " (" + ec.message() + ")");
    return files;
}

// The argument text goes to the plug-in as compact JSON with sorted keys; text that is not valid
// UTF-8 is refused rather than passed on.
ToolHandler makeHandler(LoadedPlugin plugin) {
    return [plugin = std::move(plugin)](const nlohmann::json& args) -> std::string {
        try {
            const std::string argsText = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            // Held until the result is copied: the next call may overwrite the plug-in's buffer.
            std::lock_guard<std::mutex> lock(plugin.handle->callMutex);
            const char* result = plugin.execute_tool(argsText.c_str());
            if (!result) return "Error: Plugin returned null result";
            return result;
        } catch (const std::exception& e) {
            return std::string("Plugin error: ") + e.what();
        }
    };
}

// A schema text that is not JSON would leave a value that cannot be written out, which would
// break every tool listing; such a tool is offered as taking no declared arguments instead.
nlohmann::json parseSchema(const LoadedPlugin& plugin) {
    nlohmann::json schema = nlohmann::json::parse(plugin.parameters, nullptr, false, false);
    if (!schema.is_discarded()) return schema;
    logLine("PluginLoader",
            "Invalid parameter schema in plugin '" + plugin.plugin_name + "', using an empty object schema");
    return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

template <typename Fn>
Fn lookUp(const DynamicLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace

PluginLoader& PluginLoader::instance() {
    static PluginLoader loader(ToolRegistry::instance());
    return loader;
}

PluginLoader::PluginLoader(ToolRegistry& registry) : registry_(registry) {}

void PluginLoader::loadPlugins(const std::string& dir, const std::string& toolset, bool requireApproval) {
    logLine("PluginLoader", "Scanning directory: " + dir, std::cout);
    logLine("PluginLoader", "Toolset: " + toolset + ", Approval: " + (requireApproval ? "yes" : "no"), std::cout);

    // Backslash is no separator here: the backslash forms each name one folder, such as
    // "plugins\bin\Release", and stay in the search so that its order is the same everywhere.
    const std::vector<std::string> candidates = {
        dir,
        "./bin/Release",
        "./bin/Debug",
        dir + "\\bin\\Release",
        dir + "\\bin\\Debug",
        dir + "/bin/Release",
        dir + "/bin/Debug",
    };
    std::vector<fs::path> files;
    for (const std::string& candidate : candidates) {
        files = pluginFilesIn(candidate);
        if (!files.empty()) break;
    }
    if (files.empty()) {
        logLine("PluginLoader", "No plugin DLLs found.", std::cout);
        return;
    }

    for (const fs::path& file : files) {
        loadPlugin(file.string(), file.filename().string(), toolset, requireApproval);
    }
    logLine("PluginLoader", "Loaded " + std::to_string(plugins_.size()) + " plugin(s).", std::cout);
}

void PluginLoader::loadPlugin(const std::string& path, const std::string& fileName, const std::string& toolset,
                              bool requireApproval) {
    logLine("PluginLoader", "Loading plugin: " + fileName, std::cout);

    std::string error;
    DynamicLibrary library = DynamicLibrary::open(path, &error);
    if (!library.isOpen()) {
        logLine("PluginLoader", "Failed to load: " + fileName + " (Error code: " + error + ")");
        return;
    }

    LoadedPlugin plugin;
    plugin.get_plugin_name = lookUp<QuorvelPluginTextFn>(library, "get_plugin_name");
    plugin.get_tool_name = lookUp<QuorvelPluginTextFn>(library, "get_tool_name");
    plugin.get_tool_description = lookUp<QuorvelPluginTextFn>(library, "get_tool_description");
    plugin.get_tool_parameters = lookUp<QuorvelPluginTextFn>(library, "get_tool_parameters");
    plugin.execute_tool = lookUp<QuorvelPluginExecuteFn>(library, "execute_tool");
    plugin.cleanup_tool = lookUp<QuorvelPluginCleanupFn>(library, "cleanup_tool");
    if (!plugin.get_plugin_name || !plugin.get_tool_name || !plugin.get_tool_description ||
        !plugin.get_tool_parameters || !plugin.execute_tool) {
        logLine("PluginLoader", "Missing required exports in: " + fileName);
        return;  // the library is released here
    }
    plugin.handle = shareLibrary(std::move(library));

    {
        std::lock_guard<std::mutex> lock(plugin.handle->callMutex);
        struct Getter {
            const char* name;
            QuorvelPluginTextFn call;
            std::string* target;
        };
        const Getter getters[] = {
            {"get_plugin_name", plugin.get_plugin_name, &plugin.plugin_name},
            {"get_tool_name", plugin.get_tool_name, &plugin.tool_name},
            {"get_tool_description", plugin.get_tool_description, &plugin.description},
            {"get_tool_parameters", plugin.get_tool_parameters, &plugin.parameters},
        };
        for (const Getter& getter : getters) {
            const char* text = getter.call();
            if (!text) {
                // A tool cannot be offered without all four texts.
                logLine("PluginLoader", "Skipping " + fileName + ": " + getter.name + " returned null");
                return;
            }
            // Tool listings and model requests are written as strict UTF-8: one such text would
            // make every listing fail, and every chat that offers the plug-in toolset.
            if (!isValidUtf8(text)) {
                logLine("PluginLoader",
                        "Skipping " + fileName + ": " + getter.name + " returned text that is not UTF-8");
                return;
            }
            *getter.target = text;
        }
    }
    // A tool without a name could be neither offered nor called.
    if (plugin.tool_name.empty()) {
        logLine("PluginLoader", "Skipping " + fileName + ": get_tool_name returned an empty name");
        return;
    }

    // A registered tool's handler may be called until the process ends.
    plugin.handle->library.keepLoadedUntilExit();
    try {
        registry_.registerTool(plugin.tool_name, plugin.description, parseSchema(plugin), makeHandler(plugin), toolset,
                               requireApproval);
        logLine("PluginLoader",
                "Plugin loaded successfully: " + plugin.plugin_name + " (Tool: " + plugin.tool_name + ")", std::cout);
    } catch (const std::exception& e) {
        logLine("PluginLoader", "Failed to register plugin '" + plugin.plugin_name + "': " + e.what());
    }
    plugins_.push_back(std::move(plugin));
}

// One file reached under two names (a link, or a second scan) is one loaded library; its
// records must share one lock, or calls through the two could overlap.
std::shared_ptr<PluginLibrary> PluginLoader::shareLibrary(DynamicLibrary library) const {
    for (const LoadedPlugin& loaded : plugins_) {
        if (loaded.handle->library.nativeHandle() == library.nativeHandle()) return loaded.handle;
    }
    auto shared = std::make_shared<PluginLibrary>();
    shared->library = std::move(library);
    return shared;
}
