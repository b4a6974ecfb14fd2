/*
 * Tests PluginLoader with shared-library fixtures built into one directory per scenario.
 * loadPlugins scans a directory, falling back to fixed relative candidates. It loads each file
 * with the exact prefix and ".so" suffix, reads the library's getters, and registers one tool per
 * plug-in in a ToolRegistry. Each test captures the loader's stdout and stderr lines and inspects
 * plugins() and the registered tools. Some tests also run the tools, including from eight threads
 * at once. The fixture moves into a scratch working directory before each test and returns
 * afterwards, so the relative candidates are resolved inside it.
 */
#include "tools_and_memory/plugin_loader.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scratch_dir.h"
#include "tools_and_memory/tool_registry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The fixture directory comes from the build as a macro, so the tests find the built libraries
// wherever the build put them.
const fs::path kFixtures = QUORVEL_TEST_PLUGIN_DIR;

struct LoadOutput {
    std::string out;
    std::string err;
};

// The first two lines of every load; approval prints "yes" or "no" following requireApproval.
std::string header(const std::string& dir, const std::string& toolset = "plugin", const char* approval = "yes") {
    return "[PluginLoader] Scanning directory: " + dir + "\n[PluginLoader] Toolset: " + toolset +
           ", Approval: " + approval + "\n";
}

// The returned pointer points into the vector it was given, so it is valid only while that vector
// lives.
const ToolDefinition* findTool(const std::vector<ToolDefinition>& tools, const std::string& name) {
    auto it = std::find_if(tools.begin(), tools.end(), [&](const ToolDefinition& t) { return t.name == name; });
    return it == tools.end() ? nullptr : &*it;
}

// Every test runs in a fresh working directory of its own, because the loader also looks in
// "./bin/Release" and "./bin/Debug".
class PluginLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_dir_ = fs::current_path();
        // The current directory is process-wide, so tests in one process must not run side by
        // side.
        fs::current_path(temp_dir_.root());
    }

    // Back out of the directory before ScratchDir removes it.
    void TearDown() override { fs::current_path(previous_dir_); }

    // Capturing starts before loadPlugins and ends once after it, so each LoadOutput holds only
    // this load's lines.
    LoadOutput load(const std::string& dir, const std::string& toolset = "plugin", bool requireApproval = true) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loader_.loadPlugins(dir, toolset, requireApproval);
        LoadOutput output;
        output.out = testing::internal::GetCapturedStdout();
        output.err = testing::internal::GetCapturedStderr();
        return output;
    }

    // Copies a built fixture into the working directory under a name of the test's choice.
    static void placeFixture(const std::string& fixture, const fs::path& target) {
        // A bare file name has an empty parent path, which is replaced by ".".
        fs::create_directories(target.parent_path().empty() ? "." : target.parent_path());
        fs::copy_file(kFixtures / fixture, target, fs::copy_options::overwrite_existing);
    }

    // registry_ must be declared before loader_: members are built in declaration order, and
    // loader_ receives registry_ in its constructor.
    ToolRegistry registry_;
    PluginLoader loader_{registry_};
    ScratchDir temp_dir_;
    fs::path previous_dir_;
};

TEST_F(PluginLoaderTest, LoadsEveryPluginOfTheDirectoryAndRegistersItsTool) {
    const std::string dir = (kFixtures / "good").string();
    const LoadOutput output = load(dir);

    // Only the start and the end are checked exactly, because the two plug-ins may be listed in
    // either order.
    EXPECT_TRUE(output.out.starts_with(header(dir)));
    for (const char* line : {"[PluginLoader] Loading plugin: QuorvelPluginGood.so\n"
                             "[PluginLoader] Plugin loaded successfully: Good (Tool: good_tool)\n",
                             "[PluginLoader] Loading plugin: QuorvelPluginNoCleanup.so\n"
                             "[PluginLoader] Plugin loaded successfully: NoCleanup (Tool: no_cleanup_tool)\n"}) {
        EXPECT_NE(output.out.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 2 plugin(s).\n")) << output.out;
    EXPECT_EQ(output.err, "");

    ASSERT_EQ(loader_.plugins().size(), 2u);
    for (const LoadedPlugin& plugin : loader_.plugins()) {
        const bool good = plugin.plugin_name == "Good";
        EXPECT_EQ(plugin.tool_name, good ? "good_tool" : "no_cleanup_tool");
        EXPECT_EQ(plugin.description, "Test tool of " + plugin.plugin_name);
        EXPECT_EQ(plugin.parameters,
                  R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
        // Both fixtures export an execute function, but only Good exports a cleanup function.
        EXPECT_NE(plugin.execute_tool, nullptr);
        EXPECT_EQ(plugin.cleanup_tool != nullptr, good);
    }

    const std::vector<ToolDefinition> tools = registry_.getAllTools();
    const ToolDefinition* tool = findTool(tools, "good_tool");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->description, "Test tool of Good");
    // The registry holds the parsed schema, which must equal the plug-in's text once parsed.
    EXPECT_EQ(tool->parameters, json::parse(loader_.plugins()[0].parameters));
    EXPECT_EQ(tool->toolset, "plugin");
    EXPECT_TRUE(tool->requires_approval);
    ASSERT_NE(findTool(tools, "no_cleanup_tool"), nullptr);

    // The plug-in receives compact JSON with sorted keys and UTF-8 text as it is.
    std::string error;
    // The arguments are given as text then a, but nlohmann's default object sorts its keys, so "a"
    // comes first; the inner quotes arrive escaped.
    EXPECT_EQ(registry_.executeTool("good_tool", json{{"text", "h\xC3\xA9llo \"q\""}, {"a", 1}}, &error),
              "Good got {\"a\":1,\"text\":\"h\xC3\xA9llo \\\"q\\\"\"}");
    EXPECT_EQ(registry_.executeTool("no_cleanup_tool", json::object(), &error), "NoCleanup got {}");
    EXPECT_EQ(error, "");
}

TEST_F(PluginLoaderTest, HandlerTurnsFailuresIntoResultTexts) {
    const std::string dir = (kFixtures / "null_result").string();
    const LoadOutput output = load(dir);
    EXPECT_EQ(output.out, header(dir) +
                              "[PluginLoader] Loading plugin: QuorvelPluginNullResult.so\n"
                              "[PluginLoader] Plugin loaded successfully: NullResult (Tool: null_result_tool)\n"
                              "[PluginLoader] Loaded 1 plugin(s).\n");

    std::string error;
    // A null return becomes result text; the error output argument stays empty.
    EXPECT_EQ(registry_.executeTool("null_result_tool", json{{"x", 1}}, &error), "Error: Plugin returned null result");
    EXPECT_EQ(error, "");

    // Arguments that cannot be written as UTF-8 JSON never reach the plug-in.
    const std::string result = registry_.executeTool("null_result_tool", json{{"x", "\xFF"}}, &error);
    // The exception from turning the arguments into JSON text becomes the result, prefixed "Plugin
    // error:".
    EXPECT_TRUE(result.starts_with("Plugin error: [json.exception.type_error.316]")) << result;
    EXPECT_EQ(error, "");
}

// Handlers may outlive the loader and the registry (singletons destroyed at exit), so a
// plug-in that loaded is never closed.
TEST_F(PluginLoaderTest, LoadedLibraryStaysLoadedAfterLoaderAndRegistryAreGone) {
    // A copy at a path of this test's own, so the check below concerns only this load.
    placeFixture("good/QuorvelPluginGood.so", "kept/QuorvelPluginGood.so");
    const std::string library = (temp_dir_.root() / "kept/QuorvelPluginGood.so").string();
    {
        ToolRegistry ownRegistry;
        PluginLoader ownLoader(ownRegistry);
        testing::internal::CaptureStdout();
        ownLoader.loadPlugins((temp_dir_.root() / "kept").string(), "plugin", true);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ownLoader.plugins().size(), 1u);
    }
    // RTLD_NOLOAD gives a handle only if the library is already loaded, without loading it;
    // non-null means it outlived ownLoader and ownRegistry.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    if (handle != nullptr) dlclose(handle);  // drops only the count taken just above
}

TEST_F(PluginLoaderTest, LibraryWithoutExecuteToolIsNotLoaded) {
    // The registry starts with built-in tools, so the counts are compared against this number, not
    // against zero.
    const size_t builtIns = registry_.getAllTools().size();
    const LoadOutput output = load((kFixtures / "no_execute").string());
    // The "Loading plugin" line is printed before the exports are checked, so it appears on stdout
    // even though the library is rejected.
    EXPECT_EQ(output.err, "[PluginLoader] Missing required exports in: QuorvelPluginNoExecute.so\n");
    EXPECT_TRUE(
        output.out.ends_with("[PluginLoader] Loading plugin: QuorvelPluginNoExecute.so\n"
                             "[PluginLoader] Loaded 0 plugin(s).\n"))
        << output.out;
    EXPECT_TRUE(loader_.plugins().empty());
    EXPECT_EQ(registry_.getAllTools().size(), builtIns);
}

// A getter that gives no text, or text that is not UTF-8 (which no tool listing or model request
// could write), skips the plug-in: it is neither registered nor counted.
TEST_F(PluginLoaderTest, GetterWithoutUsableTextSkipsThePlugin) {
    struct Case {
        const char* dir;
        const char* fixture;
        const char* reason;
    };
    const Case cases[] = {
        {"null_getter", "QuorvelPluginNullGetter", "returned null"},
        {"not_utf8", "QuorvelPluginNotUtf8", "returned text that is not UTF-8"},
    };
    // Fixture number i+1 fails getter i; for example, the third library of each set fails
    // get_tool_description.
    const char* const getters[] = {"get_plugin_name", "get_tool_name", "get_tool_description", "get_tool_parameters"};
    const size_t builtIns = registry_.getAllTools().size();
    // loader_ is reused for both cases, so plugins() must still be empty after the second load.
    for (const Case& c : cases) {
        const LoadOutput output = load((kFixtures / c.dir).string());
        for (int i = 0; i < 4; ++i) {
            const std::string line = "[PluginLoader] Skipping " + std::string(c.fixture) + std::to_string(i + 1) +
                                     ".so: " + getters[i] + " " + c.reason + "\n";
            EXPECT_NE(output.err.find(line), std::string::npos) << line << output.err;
        }
        EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 0 plugin(s).\n")) << output.out;
        EXPECT_TRUE(loader_.plugins().empty()) << c.dir;
        EXPECT_EQ(registry_.getAllTools().size(), builtIns) << c.dir;
    }
}

TEST_F(PluginLoaderTest, ToolWithAnEmptyNameIsRefused) {
    const size_t builtIns = registry_.getAllTools().size();
    const LoadOutput output = load((kFixtures / "empty_name").string());
    EXPECT_NE(
        output.err.find("[PluginLoader] Skipping QuorvelPluginEmptyName.so: get_tool_name returned an empty name\n"),
        std::string::npos)
        << output.err;
    EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 0 plugin(s).\n")) << output.out;
    EXPECT_EQ(registry_.getAllTools().size(), builtIns);
}

TEST_F(PluginLoaderTest, SchemaThatIsNotJsonIsRegisteredAsAnEmptyObjectSchema) {
    const std::string dir = (kFixtures / "bad_schema").string();
    // toolset "custom" and no approval, so the header reads "Approval: no".
    const LoadOutput output = load(dir, "custom", false);
    EXPECT_TRUE(output.out.starts_with(header(dir, "custom", "no")));
    EXPECT_NE(output.out.find("[PluginLoader] Plugin loaded successfully: BadSchema (Tool: bad_schema_tool)\n"),
              std::string::npos);
    EXPECT_EQ(output.err,
              "[PluginLoader] Invalid parameter schema in plugin 'BadSchema', using an empty object schema\n");

    ASSERT_EQ(loader_.plugins().size(), 1u);
    // The record keeps the plug-in's original text; only the registered schema is replaced.
    EXPECT_EQ(loader_.plugins()[0].parameters, "{\"type\": \"object\", properties: }");
    const std::vector<ToolDefinition> tools = registry_.getToolsByToolset("custom");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_FALSE(tools[0].requires_approval);
    // Tool definitions are written out for the model and the API; this one must write too.
    EXPECT_EQ(tools[0].parameters.dump(), R"({"properties":{},"type":"object"})");
}

TEST_F(PluginLoaderTest, LaterPluginWithTheSameToolNameReplacesTheEarlier) {
    const LoadOutput output = load((kFixtures / "duplicate").string());
    // Both libraries load and count; the registry keeps only one tool under the shared name.
    EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 2 plugin(s).\n")) << output.out;

    ASSERT_EQ(loader_.plugins().size(), 2u);
    const LoadedPlugin& later = loader_.plugins()[1];
    const std::vector<ToolDefinition> tools = registry_.getToolsByToolset("plugin");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].description, later.description);
    // Running the tool reaches the later library, whose name starts the reply.
    EXPECT_EQ(registry_.executeTool("dup_tool", json::object()), later.plugin_name + " got {}");
}

TEST_F(PluginLoaderTest, OnlyExactPrefixAndSuffixAreCandidates) {
    // Names that differ in case, carry an extra prefix or a version suffix, or use another
    // extension; none may be taken.
    for (const char* name : {"QuorvelPluginGood.SO", "quorvelpluginGood.so", "QUORVELPLUGINGood.so",
                             "libQuorvelPluginGood.so", "QuorvelPluginGood.so.1", "QuorvelPluginGood.dll"}) {
        placeFixture("good/QuorvelPluginGood.so", fs::path("plugins") / name);
    }
    LoadOutput output = load("plugins");
    // With no candidate, the loader prints this line instead of the count line.
    EXPECT_EQ(output.out, header("plugins") + "[PluginLoader] No plugin DLLs found.\n");
    EXPECT_EQ(output.err, "");

    // A matching file that is no library is reported, and the rest still load.
    placeFixture("good/QuorvelPluginGood.so", "plugins/QuorvelPluginGood.so");
    // The name matches but the content is not a library, so loading it fails with an error code in
    // the message.
    writeBytes("plugins/QuorvelPluginBroken.so", "not a shared library");
    output = load("plugins");
    EXPECT_TRUE(output.err.starts_with("[PluginLoader] Failed to load: QuorvelPluginBroken.so (Error code: "))
        << output.err;
    EXPECT_TRUE(output.err.ends_with(")\n"));
    EXPECT_NE(output.out.find("[PluginLoader] Loading plugin: QuorvelPluginBroken.so\n"), std::string::npos);
    // The broken file is reported and skipped, and the good library still loads, giving a count of
    // 1.
    EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 1 plugin(s).\n")) << output.out;
    ASSERT_EQ(loader_.plugins().size(), 1u);
    EXPECT_EQ(loader_.plugins()[0].tool_name, "good_tool");
}

TEST_F(PluginLoaderTest, FirstCandidateDirectoryWithAPluginIsTheOnlyOneLoaded) {
    // Backslashes are ordinary file-name bytes here: "plugins\bin\Release" is one folder name.
    struct Case {
        const char* withPlugin;
        const char* lowerPriority;  // holds another plug-in that must not load; may be null
    };
    // Candidates in priority order: each case puts Good in one candidate and NoCleanup in the
    // next, and only Good may load.
    const Case cases[] = {
        {"plugins", "bin/Release"},
        {"bin/Release", "bin/Debug"},
        {"bin/Debug", "plugins\\bin\\Release"},
        {"plugins\\bin\\Release", "plugins\\bin\\Debug"},
        {"plugins\\bin\\Debug", "plugins/bin/Release"},
        {"plugins/bin/Release", "plugins/bin/Debug"},
        {"plugins/bin/Debug", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withPlugin);
        // Clears every candidate left by the previous case; names with backslashes are single
        // entries in the working directory.
        fs::remove_all("plugins");
        fs::remove_all("bin");
        fs::remove_all("plugins\\bin\\Release");
        fs::remove_all("plugins\\bin\\Debug");
        // "plugins" exists in every case, empty when the plug-in sits elsewhere, so an empty
        // directory must not end the search.
        fs::create_directories("plugins");
        placeFixture("good/QuorvelPluginGood.so", fs::path(c.withPlugin) / "QuorvelPluginGood.so");
        if (c.lowerPriority) {
            placeFixture("good/QuorvelPluginNoCleanup.so", fs::path(c.lowerPriority) / "QuorvelPluginNoCleanup.so");
        }

        // A fresh registry and loader per case, so tools from earlier cases cannot satisfy the
        // checks.
        ToolRegistry caseRegistry;
        PluginLoader caseLoader(caseRegistry);
        testing::internal::CaptureStdout();
        caseLoader.loadPlugins("plugins", "plugin", true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(
            out.ends_with("[PluginLoader] Loading plugin: QuorvelPluginGood.so\n"
                          "[PluginLoader] Plugin loaded successfully: Good (Tool: good_tool)\n"
                          "[PluginLoader] Loaded 1 plugin(s).\n"))
            << out;
        EXPECT_TRUE(caseRegistry.hasTool("good_tool"));
        EXPECT_FALSE(caseRegistry.hasTool("no_cleanup_tool"));
    }
}

TEST_F(PluginLoaderTest, CandidateThatCannotBeExaminedIsReportedAndSkipped) {
    // The link points to itself, so any lookup through it fails.
    fs::create_directory_symlink("loop", "loop");  // examining it fails with a symlink loop
    placeFixture("good/QuorvelPluginGood.so", "bin/Release/QuorvelPluginGood.so");
    const LoadOutput output = load("loop");
    EXPECT_TRUE(output.err.starts_with("[PluginLoader] Cannot examine directory: loop (")) << output.err;
    // After the failure the search goes on to bin/Release and loads Good from there.
    EXPECT_TRUE(output.out.ends_with("[PluginLoader] Loaded 1 plugin(s).\n")) << output.out;
}

TEST_F(PluginLoaderTest, OneLibraryReachedTwiceSharesOneLock) {
    placeFixture("good/QuorvelPluginGood.so", "plugins/QuorvelPluginGood.so");
    // A second name for the same file, so both names pass the name check.
    fs::create_symlink("QuorvelPluginGood.so", "plugins/QuorvelPluginGoodAlias.so");
    load("plugins");
    ASSERT_EQ(loader_.plugins().size(), 2u);
    // Both records must carry the same library handle, so calls through either name use the same
    // lock.
    EXPECT_EQ(loader_.plugins()[0].handle, loader_.plugins()[1].handle);
}

TEST(PluginLoaderConcurrency, CallsIntoOnePluginNeverOverlap) {
    ToolRegistry registry;
    PluginLoader loader(registry);
    testing::internal::CaptureStdout();
    loader.loadPlugins((kFixtures / "concurrency").string(), "plugin", true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(registry.hasTool("concurrency_tool"));

    // Each call stays 0.2 ms inside the plug-in: unguarded, these calls would overlap many times over.
    constexpr int kThreads = 8;
    // 8 threads × 50 calls = 400 calls to one plug-in.
    constexpr int kCalls = 50;
    std::vector<std::vector<std::string>> mismatches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const json args = {{"call", i}, {"thread", t}};
                // Each caller must get its own call's answer, never another's or an overlap error.
                const std::string result = registry.executeTool("concurrency_tool", args);
                // The fixture replies with the arguments it received, so the reply must equal this
                // call's own arguments as JSON text.
                if (result != args.dump()) mismatches[t].push_back(result);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // The streamed message is evaluated only when the check fails, so front() is never called
        // on an empty vector.
        EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t].front();
    }
}

}  // namespace
