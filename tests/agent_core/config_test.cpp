/*
 * Tests Config: its defaults, where each key is read in the nested JSON, and how numbers become
 * ints. Further cases cover port checking, type errors that name the key, checkSettings warning
 * about refused values and then giving their defaults, isHttpUrl, and load() reading files.
 * Getters either return a value or throw ConfigError carrying the dotted key, while checkSettings
 * reports refused values once to a stream and makes later reads return the default. The ConfigFile
 * fixture gives each file test a scratch directory of its own and captures what load writes to
 * standard error.
 */
#include "agent_core/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "tools_and_memory/tool_registry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a directory of its own, so tests may run in parallel.
class ConfigFile : public testing::Test {
protected:
    // Overwrites config.json in the scratch directory with text and returns its path, so one test
    // can write several documents in turn.
    std::string write(const std::string& text) {
        const auto path = scratch_ / "config.json";
        writeBytes(path, text);
        return path;
    }

    // Loads path into config and returns what the load wrote to standard error.
    static std::string loadCapturingStderr(Config& config, const std::string& path, bool expected) {
        // Capture has to start before load runs. The EXPECT, not an ASSERT, still returns the
        // captured text when load gives the wrong result.
        testing::internal::CaptureStderr();
        EXPECT_EQ(config.load(path), expected);
        return testing::internal::GetCapturedStderr();
    }

    // Declared before dir_, so root() is called on a ScratchDir that is already constructed.
    ScratchDir scratch_;
    const fs::path dir_ = scratch_.root();
};

// A subset of the defaults, checked wherever a document or file was refused or left keys out.
void expectStartupDefaults(const Config& config) {
    EXPECT_EQ(config.getLlmBaseUrl(), "http://localhost:8080");
    EXPECT_EQ(config.getLlmModel(), "llama3");
    EXPECT_EQ(config.getWebHost(), "127.0.0.1");
    EXPECT_EQ(config.getWebPort(), 8765);
    EXPECT_TRUE(config.getWebEnabled());
}

using StringList = std::vector<std::string>;

}  // namespace

// Config::defaults() must hold every value that a config with nothing set would give.
TEST(Config, EveryDefault) {
    const Config& config = Config::defaults();
    expectStartupDefaults(config);
    EXPECT_FALSE(config.getDebugConversation());
    EXPECT_TRUE(config.getEnableSummarization());
    EXPECT_EQ(config.getPreserveRecentMessages(), 10);
    EXPECT_EQ(config.getSlidingWindowTokens(), 2048);
    EXPECT_EQ(config.getMaxIterations(), 50);
    EXPECT_EQ(config.getEmptyResponseRetries(), 3);
    EXPECT_EQ(config.getCurlTimeoutSeconds(), 120);
    EXPECT_EQ(config.getStreamTimeoutSeconds(), 300);
    EXPECT_EQ(config.getMaxFileReadChars(), 100000);
    EXPECT_EQ(config.getApprovalRequired(), (StringList{"write_file", "remove_file", "terminal", "patch", "bash_script",
                                                        "create_file", "web_browser"}));
    EXPECT_EQ(config.getEnabledToolsets(), (StringList{"core", "terminal", "edit", "search", "memory", "todo"}));
    EXPECT_EQ(config.getApiToken(), "");
    EXPECT_EQ(config.getStaticDir(), "web/static");
    EXPECT_EQ(config.getTemplatesDir(), "web/templates");
    EXPECT_EQ(config.getCorsAllowOrigins(), StringList{"*"});
    EXPECT_TRUE(config.getEnableExternalApi());
    EXPECT_EQ(config.getExternalServices(), json::object());
    EXPECT_EQ(config.getRequestsPerMinute(), 120);
    EXPECT_TRUE(config.getAccessLog());
    EXPECT_EQ(config.getSessionDbPath(), "quorvel_memory_server.db");
    EXPECT_EQ(config.getSessionMaxConcurrent(), 64);
}

// The prompt guards nothing if one tool that writes or runs commands slips past it.
TEST(Config, DefaultApprovalListCoversEveryToolThatAsksForIt) {
    // A default-constructed Config, with no document, supplies the default approval list.
    const StringList defaults = Config().getApprovalRequired();
    const ToolRegistry registry;
    // Each registry tool flagged requires_approval must be on the default list; the test does not
    // require the list to hold only such tools.
    for (const ToolDefinition& tool : registry.getAllTools()) {
        if (tool.requires_approval) {
            EXPECT_NE(std::find(defaults.begin(), defaults.end(), tool.name), defaults.end()) << tool.name;
        }
    }
}

TEST(Config, EveryKeyIsReadFromItsPlace) {
    // Every key is set away from its default, so a getter that reads the wrong place or falls back
    // to the default fails. An empty approval list and an array for external_services are kept as
    // given.
    const Config config(json::parse(R"({
        "llm": {"base_url": "http://127.0.0.1:9000", "model": "m", "debug_conversation": true,
                "enable_summarization": false, "preserve_recent_messages": 4, "sliding_window_tokens": 512},
        "agent": {"max_iterations": 7, "empty_response_retries": 1},
        "http": {"curl_timeout_seconds": 5, "stream_timeout_seconds": 6},
        "security": {"max_file_read_chars": 42},
        "tools": {"approval_required": [], "enabled_toolsets": ["core", "plugin"]},
        "web": {"enabled": false, "host": "0.0.0.0", "port": 1, "api_token": "t", "static_dir": "s",
                "templates_dir": "tp", "cors_allow_origins": ["http://a", "http://b"],
                "enable_external_api": false, "external_services": [1, "x"],
                "rate_limit": {"requests_per_minute": 30}, "log": {"access_log": false},
                "session": {"db_path": "x.db", "max_concurrent": 5}}
    })"));
    EXPECT_EQ(config.getLlmBaseUrl(), "http://127.0.0.1:9000");
    EXPECT_EQ(config.getLlmModel(), "m");
    EXPECT_TRUE(config.getDebugConversation());
    EXPECT_FALSE(config.getEnableSummarization());
    EXPECT_EQ(config.getPreserveRecentMessages(), 4);
    EXPECT_EQ(config.getSlidingWindowTokens(), 512);
    EXPECT_EQ(config.getMaxIterations(), 7);
    EXPECT_EQ(config.getEmptyResponseRetries(), 1);
    EXPECT_EQ(config.getCurlTimeoutSeconds(), 5);
    EXPECT_EQ(config.getStreamTimeoutSeconds(), 6);
    EXPECT_EQ(config.getMaxFileReadChars(), 42);
    EXPECT_EQ(config.getApprovalRequired(), StringList{});  // empty, not the default list
    EXPECT_EQ(config.getEnabledToolsets(), (StringList{"core", "plugin"}));
    EXPECT_FALSE(config.getWebEnabled());
    EXPECT_EQ(config.getWebHost(), "0.0.0.0");
    EXPECT_EQ(config.getWebPort(), 1);
    EXPECT_EQ(config.getApiToken(), "t");
    EXPECT_EQ(config.getStaticDir(), "s");
    EXPECT_EQ(config.getTemplatesDir(), "tp");
    EXPECT_EQ(config.getCorsAllowOrigins(), (StringList{"http://a", "http://b"}));
    EXPECT_FALSE(config.getEnableExternalApi());
    EXPECT_EQ(config.getExternalServices(), json::parse(R"([1, "x"])"));
    EXPECT_EQ(config.getRequestsPerMinute(), 30);
    EXPECT_FALSE(config.getAccessLog());
    EXPECT_EQ(config.getSessionDbPath(), "x.db");
    EXPECT_EQ(config.getSessionMaxConcurrent(), 5);
}

TEST(Config, IntConversion) {
    struct Case {
        const char* number;
        int expected;
    };
    // A fraction is cut toward zero (8080.9 to 8080, -3.7 to -3), true and false read as 1 and 0,
    // and anything past the 32-bit range, integer or floating, clamps to INT_MAX or INT_MIN.
    const Case cases[] = {
        {"8080.9", 8080},
        {"-3.7", -3},
        {"true", 1},
        {"false", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Outside the 32-bit range: clamped, not wrapped.
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"18446744073709551615", INT_MAX},
        {"1e12", INT_MAX},
        {"-1e12", INT_MIN},
    };
    for (const auto& c : cases) {
        // Each case builds {"agent": {"max_iterations": N}} from the number's text, so it is
        // parsed as JSON reads it.
        const Config config(json::parse(std::string(R"({"agent": {"max_iterations": )") + c.number + "}}"));
        EXPECT_EQ(config.getMaxIterations(), c.expected) << c.number;
    }
}

// A number the socket layer would wrap to another port is a configuration error.
TEST(Config, PortOutsideOneTo65535IsAConfigurationError) {
    // 8080.9 is accepted as 8080: the fraction is cut, not refused.
    const std::pair<const char*, int> ports[] = {{"1", 1}, {"65535", 65535}, {"8080.9", 8080}};
    for (const auto& [port, expected] : ports) {
        EXPECT_EQ(Config(json::parse(std::string(R"({"web": {"port": )") + port + "}}")).getWebPort(), expected);
    }
    // A boolean would read as port 0 or 1.
    for (const char* port : {"0", "-1", "65536", "70000", "99999999999", "1e12", "true", "false"}) {
        const Config config(json::parse(std::string(R"({"web": {"port": )") + port + "}}"));
        // When no error comes, ADD_FAILURE records it. An exception of another type escapes the
        // try and fails the test.
        try {
            config.getWebPort();
            ADD_FAILURE() << port << ": no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.key(), "web.port");
            // The message quotes the value as the JSON library dumps it, followed by the allowed
            // range.
            EXPECT_EQ(std::string(e.what()), std::string("config key web.port: ") + json::parse(port).dump() +
                                                 " is not a port number (1 to 65535)");
        }
    }
}

// A value of the wrong type throws ConfigError on each read. The error names the dotted key and is
// followed by the library's type_error.302 text.
TEST(Config, WrongTypeNamesTheKeyOnEveryCall) {
    struct Case {
        const char* document;
        std::function<void(const Config&)> read;
        const char* key;
        const char* libraryMessage;
    };
    const Case cases[] = {
        {R"({"web": {"port": "8080"}})", [](const Config& c) { c.getWebPort(); }, "web.port",
         "type must be number, but is string"},
        {R"({"llm": {"model": null}})", [](const Config& c) { c.getLlmModel(); }, "llm.model",
         "type must be string, but is null"},
        {R"({"web": {"enabled": 1}})", [](const Config& c) { c.getWebEnabled(); }, "web.enabled",
         "type must be boolean, but is number"},
        {R"({"tools": {"approval_required": "terminal"}})", [](const Config& c) { c.getApprovalRequired(); },
         "tools.approval_required", "type must be array, but is string"},
        {R"({"tools": {"enabled_toolsets": ["core", 1]}})", [](const Config& c) { c.getEnabledToolsets(); },
         "tools.enabled_toolsets", "type must be string, but is number"},
        {R"({"web": {"session": {"max_concurrent": []}}})", [](const Config& c) { c.getSessionMaxConcurrent(); },
         "web.session.max_concurrent", "type must be number, but is array"},
    };
    for (const auto& c : cases) {
        const Config config(json::parse(c.document));
        // A second read must throw the same error, not return a value the first read left behind.
        for (int call = 0; call < 2; ++call) {
            try {
                c.read(config);
                ADD_FAILURE() << c.key << ": no error";
            } catch (const ConfigError& e) {
                EXPECT_EQ(e.key(), c.key);
                EXPECT_EQ(std::string(e.what()),
                          std::string("config key ") + c.key + ": [json.exception.type_error.302] " + c.libraryMessage);
            }
        }
    }
}

// Start-up names each refused value with its key, and from then on every part of the program
// (a turn, a route) reads the default instead of failing or taking the value for another.
TEST(ConfigCheck, RefusedValuesAreNamedAndGiveWayToTheDefault) {
    // One refused setting: the document holding it, its key, the problem text of the warning, and
    // a check that the getter now gives the default.
    struct Case {
        json document;
        const char* key;
        const char* problem;
        std::function<bool(const Config&)> hasDefault;
    };
    constexpr const char* kNotArray = "[json.exception.type_error.302] type must be array, but is string";
    constexpr const char* kNotBool = "[json.exception.type_error.302] type must be boolean, but is string";
    // A default-constructed Config gives the reference value for defaults that are lists or URLs.
    const Config defaults;
    // clang-format off
    const Case cases[] = {
        // Read by every turn or every external call, where they failed each one.
        {{{"tools", {{"enabled_toolsets", "core"}}}}, "tools.enabled_toolsets", kNotArray,
         [&](const Config& c) { return c.getEnabledToolsets() == defaults.getEnabledToolsets(); }},
        {{{"llm", {{"debug_conversation", "yes"}}}}, "llm.debug_conversation", kNotBool,
         [](const Config& c) { return !c.getDebugConversation(); }},
        {{{"llm", {{"sliding_window_tokens", "big"}}}}, "llm.sliding_window_tokens",
         "[json.exception.type_error.302] type must be number, but is string",
         [](const Config& c) { return c.getSlidingWindowTokens() == 2048; }},
        {{{"web", {{"enable_external_api", "no"}}}}, "web.enable_external_api", kNotBool,
         [](const Config& c) { return c.getEnableExternalApi(); }},
        // Numbers that would mean something else than they seem to.
        {{{"http", {{"curl_timeout_seconds", 0}}}}, "http.curl_timeout_seconds", "0 is less than 1",
         [](const Config& c) { return c.getCurlTimeoutSeconds() == 120; }},
        {{{"http", {{"curl_timeout_seconds", -2}}}}, "http.curl_timeout_seconds", "-2 is less than 1",
         [](const Config& c) { return c.getCurlTimeoutSeconds() == 120; }},
        {{{"http", {{"stream_timeout_seconds", 0.5}}}}, "http.stream_timeout_seconds", "0.5 is less than 1",
         [](const Config& c) { return c.getStreamTimeoutSeconds() == 300; }},
        {{{"security", {{"max_file_read_chars", -1}}}}, "security.max_file_read_chars", "-1 is less than 1",
         [](const Config& c) { return c.getMaxFileReadChars() == 100000; }},
        {{{"security", {{"max_file_read_chars", 0}}}}, "security.max_file_read_chars", "0 is less than 1",
         [](const Config& c) { return c.getMaxFileReadChars() == 100000; }},
        {{{"web", {{"port", true}}}}, "web.port", "true is not a port number (1 to 65535)",
         [](const Config& c) { return c.getWebPort() == 8765; }},
        {{{"web", {{"session", {{"max_concurrent", 0}}}}}}, "web.session.max_concurrent", "0 is less than 1",
         [](const Config& c) { return c.getSessionMaxConcurrent() == 64; }},
        {{{"web", {{"host", ""}}}}, "web.host", "\"\" is not a host name",
         [](const Config& c) { return c.getWebHost() == "127.0.0.1"; }},
        {{{"llm", {{"base_url", "ftp://127.0.0.1/"}}}}, "llm.base_url",
         "\"ftp://127.0.0.1/\" is not an http:// or https:// URL",
         [&](const Config& c) { return c.getLlmBaseUrl() == defaults.getLlmBaseUrl(); }},
        // The forwarder's own setting: only the time-out goes, the host lists stay.
        {{{"web", {{"external_services", {{"timeout_seconds", -5}, {"allowed_hosts", {"a.example"}}}}}}},
         "web.external_services.timeout_seconds", "-5 is less than 1",
         [](const Config& c) { return c.getExternalServices() == json{{"allowed_hosts", {"a.example"}}}; }},
        {{{"web", {{"external_services", {{"timeout_seconds", "10"}}}}}}, "web.external_services.timeout_seconds",
         "[json.exception.type_error.302] type must be number, but is string",
         [](const Config& c) { return c.getExternalServices() == json::object(); }},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Failures inside the loop name the document they came from.
        SCOPED_TRACE(c.document.dump());
        Config config(c.document);
        std::ostringstream err;
        // checkSettings writes one warning line per refused key, in the form "[Config] Warning:
        // config key K: P - using the default for K".
        config.checkSettings(err);
        EXPECT_EQ(err.str(), std::string("[Config] Warning: config key ") + c.key + ": " + c.problem +
                                 " - using the default for " + c.key + "\n");
        // After the check, the getter returns the default where before it threw or returned the
        // refused number.
        EXPECT_TRUE(c.hasDefault(config));
        std::ostringstream again;
        // A second check finds nothing, since the refused value is gone; each warning comes only
        // once.
        config.checkSettings(again);
        EXPECT_EQ(again.str(), "");
    }
}

TEST(ConfigCheck, AcceptedValuesStayAndAreNotMentioned) {
    // Numbers with no minimum may be 0 or negative (sliding_window_tokens -1, max_iterations 0,
    // requests_per_minute 0). The timeout 1.9 passes the at-least-1 check and reads as 1. The URL
    // scheme is matched without regard to case and kept as written.
    const json document = json::parse(R"({
        "llm": {"base_url": "HTTPS://models.example:9/v1", "sliding_window_tokens": -1, "preserve_recent_messages": 0},
        "agent": {"max_iterations": 0, "empty_response_retries": 0},
        "http": {"curl_timeout_seconds": 1, "stream_timeout_seconds": 1.9},
        "security": {"max_file_read_chars": 1},
        "web": {"host": "0.0.0.0", "port": 65535, "session": {"max_concurrent": 1},
                "external_services": {"timeout_seconds": 1}, "rate_limit": {"requests_per_minute": 0}}
    })");
    Config config(document);
    std::ostringstream err;
    config.checkSettings(err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(config.getStreamTimeoutSeconds(), 1);
    EXPECT_EQ(config.getExternalServices(), (json{{"timeout_seconds", 1}}));
    EXPECT_EQ(config.getLlmBaseUrl(), "HTTPS://models.example:9/v1");
}

TEST(ConfigCheck, SeveralRefusedValuesAreEachNamedOnceAndTheRestKept) {
    // Three refused keys each give one warning in the order shown. The accepted base_url and host
    // "::1" are kept.
    Config config(json{{"llm", {{"model", 42}, {"base_url", "http://127.0.0.1:1"}}},
                       {"web", {{"port", 70000}, {"host", "::1"}, {"session", {{"max_concurrent", -3}}}}}});
    std::ostringstream err;
    config.checkSettings(err);
    EXPECT_EQ(err.str(),
              "[Config] Warning: config key llm.model: [json.exception.type_error.302] type must be string, but is "
              "number - using the default for llm.model\n"
              "[Config] Warning: config key web.port: 70000 is not a port number (1 to 65535) - using the default "
              "for web.port\n"
              "[Config] Warning: config key web.session.max_concurrent: -3 is less than 1 - using the default for "
              "web.session.max_concurrent\n");
    EXPECT_EQ(config.getLlmModel(), "llama3");
    EXPECT_EQ(config.getLlmBaseUrl(), "http://127.0.0.1:1");
    EXPECT_EQ(config.getWebHost(), "::1");
}

TEST(ModelServerUrl, OnlyHttpOrHttpsWithAHost) {
    for (const char* url : {"http://127.0.0.1:8080", "https://models.example/v1", "HTTP://h", "hTtPs://h:1"}) {
        EXPECT_TRUE(isHttpUrl(url)) << url;
    }
    for (const char* url : {"", "ftp://h", "file:///etc/passwd", "localhost:8080", "http:/h", "http://", "https://",
                            "http:///path", "http://?q", "--verbose", "-weird"}) {
        EXPECT_FALSE(isHttpUrl(url)) << url;
    }
}

// A web section that is a string, array or null, a key in the wrong case, or a top-level value
// that is no object all give the defaults. webSection() then returns an empty object.
TEST(Config, ContainersThatAreNotObjectsGiveDefaults) {
    for (const char* document :
         {R"({"web": "on"})", R"({"web": [1, 2]})", R"({"web": null})", R"({"WEB": {"port": 1, "enabled": false}})",
          R"([{"web": {"port": 1}}])", R"("text")"}) {
        const Config config(json::parse(document));
        expectStartupDefaults(config);
        EXPECT_TRUE(config.webSection().is_object()) << document;
        EXPECT_TRUE(config.webSection().empty()) << document;
    }
    // Nested sections that are not objects give their own defaults, and so does an llm section
    // that is a number.
    const Config nested(json::parse(R"({"web": {"session": "x.db", "rate_limit": 5, "log": []}, "llm": 3})"));
    EXPECT_EQ(nested.getSessionDbPath(), "quorvel_memory_server.db");
    EXPECT_EQ(nested.getRequestsPerMinute(), 120);
    EXPECT_TRUE(nested.getAccessLog());
    EXPECT_EQ(nested.getLlmModel(), "llama3");
}

// The "config" subdirectory does not exist. load returns false and warns with the path, and the
// defaults stay.
TEST_F(ConfigFile, MissingFileWarnsAndKeepsDefaults) {
    Config config;
    const auto path = (dir_ / "config" / "config.json").string();
    EXPECT_EQ(loadCapturingStderr(config, path, false),
              "[Config] Warning: Config file not found,Use default: " + path + "\n");
    expectStartupDefaults(config);
}

// A FIFO would block the open forever; neither it nor a directory holds settings. What is there
// but cannot be read is not simply missing: the warning says why.
TEST_F(ConfigFile, PathThatIsNoReadableFileWarnsWithTheCause) {
    // Each of these paths exists but is no regular readable file, and the warning adds the cause
    // in parentheses. "plain" is a file, so a path beneath it fails with "Not a directory".
    fs::create_directory(dir_ / "a_dir");
    // ASSERT stops the test if the FIFO cannot be made, since the cases below rely on it.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    writeBytes(dir_ / "plain", "{}");
    const std::pair<const char*, const char*> cases[] = {
        {"a_dir", "Is a directory"}, {"fifo", "not a regular file"}, {"plain/config.json", "Not a directory"}};
    for (const auto& [name, cause] : cases) {
        Config config;
        const auto path = (dir_ / name).string();
        EXPECT_EQ(loadCapturingStderr(config, path, false),
                  "[Config] Warning: Config file not found,Use default: " + path + " (" + cause + ")\n");
        expectStartupDefaults(config);
    }
}

TEST_F(ConfigFile, DeepNestingIsAParseErrorAndKeepsWhatCameBefore) {
    Config config;
    // A valid member followed by 50000 opening brackets: parsing stops with a nesting error past
    // 256 levels. The model read before the error is kept.
    const std::string deep = R"({"llm": {"model": "m"}, "x": )" + std::string(50000, '[');
    const std::string err = loadCapturingStderr(config, write(deep), false);
    EXPECT_NE(err.find("[Config] Parase config file failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("nesting deeper than 256 levels"), std::string::npos) << err;
    EXPECT_EQ(config.getLlmModel(), "m");
}

TEST_F(ConfigFile, EmptyFileReportsTheParseError) {
    Config config;
    EXPECT_EQ(loadCapturingStderr(config, write(""), false),
              "[Config] Parase config file failed: [json.exception.parse_error.101] parse error at line 1, "
              "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
              "literal\n");
    expectStartupDefaults(config);
}

// Text after the first complete value is not read. load returns true and writes nothing.
TEST_F(ConfigFile, TextAfterTheFirstValueIsIgnored) {
    Config config;
    EXPECT_EQ(loadCapturingStderr(config, write(R"({"llm": {"model": "m"}} trailing {oops)"), true), "");
    EXPECT_EQ(config.getLlmModel(), "m");
}

// Members parsed before the error are kept, and keys never reached give their defaults.
TEST_F(ConfigFile, BrokenFileKeepsWhatWasReadBeforeTheError) {
    Config config;
    const auto err =
        loadCapturingStderr(config, write(R"({"llm": {"model": "m", "base_url": "http://127.0.0.1:1"}, oops)"), false);
    EXPECT_EQ(err.rfind("[Config] Parase config file failed: [json.exception.parse_error.101]", 0), 0u) << err;
    EXPECT_EQ(config.getLlmModel(), "m");
    EXPECT_EQ(config.getLlmBaseUrl(), "http://127.0.0.1:1");
    EXPECT_EQ(config.getWebPort(), 8765);
    EXPECT_EQ(config.getMaxIterations(), 50);
}

// A key whose value was cut off takes the default, while the member before it is kept.
TEST_F(ConfigFile, MemberCutOffAfterItsKeyTakesTheDefault) {
    Config config;
    const auto err = loadCapturingStderr(config, write(R"({"llm": {"model": "m", "base_url": )"), false);
    EXPECT_EQ(err.rfind("[Config] Parase config file failed: [json.exception.parse_error.101]", 0), 0u) << err;
    EXPECT_EQ(config.getLlmModel(), "m");
    EXPECT_EQ(config.getLlmBaseUrl(), "http://localhost:8080");
}

// A file read without error returns true and writes nothing. Its port 8080.9 reads as 8080.
TEST_F(ConfigFile, LoadsAWholeFile) {
    Config config;
    EXPECT_EQ(loadCapturingStderr(config, write(R"({"web": {"port": 8080.9, "host": "::1"}})"), true), "");
    EXPECT_EQ(config.getWebPort(), 8080);
    EXPECT_EQ(config.getWebHost(), "::1");
}

// instance() returns the same object on every call.
TEST(Config, InstanceIsOneObject) { EXPECT_EQ(&Config::instance(), &Config::instance()); }
