// Start-up and shut-down of the built program: command line, configuration, exit codes, signals.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "e2e/e2e_workspace.h"
#include "e2e/web_program.h"
#include "support/fake_model_server.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "support/shipped_config.h"
#include "support/text_contains.h"

using nlohmann::json;
using Reply = FakeModelServer::Reply;

namespace {

// The exact help text. Whole streams are compared against it, so any change to the program's usage
// wording must be made here too.
const std::string kUsage =
    "Usage: QuorvelAI [url] [model] [--no-web] [--no-cli]\n"
    "  --no-web  Disable the Web/HTTP service (CLI only)\n"
    "  --no-cli  Disable the CLI REPL (Web only, run as daemon)\n"
    "  --web-only  Same as --no-cli\n"
    "  -h, --help  Show this help and exit\n";

// In each argument list -h or --help comes after other options, a URL or an unknown option, so
// help must win over every parsing error and over whatever precedes it.
TEST(ProgramStartup, HelpPrintsUsageAndDoesNothingElse) {
    // Asking for help gets it, also after a wrong argument.
    for (const auto& args : {std::vector<std::string>{"--no-web", "--help"},
                             std::vector<std::string>{"http://127.0.0.1:1", "m", "-h", "--no-cli"},
                             std::vector<std::string>{"--verbose", "ftp://x", "-h"}}) {
        // A fresh workspace per case lets is_empty show that the run created nothing, neither a
        // database nor a configuration file.
        E2eWorkspace workspace;
        const ProgramResult result = workspace.run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");  // the configuration is not even read
        EXPECT_TRUE(std::filesystem::is_empty(workspace.dir()));
    }
}

// Nothing is taken for what it is not: an option never becomes the model server's URL.
TEST(ProgramStartup, WrongCommandLineShowsTheUsageWithWhatIsWrong) {
    // Pairs an argument list with the exact error text expected after the error prefix on standard
    // error.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The first three cases show that anything beginning with a dash is treated as an option and
    // refused when unknown; the fourth shows that a third positional argument is refused; the last
    // two show that a URL needs an http or https scheme and a host, so a bare host and port such
    // as localhost:8080 is refused too.
    const Case cases[] = {
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"http://127.0.0.1:1", "--port=9000"}, "unknown option '--port=9000'"},
        {{"-weird", "--no-web"}, "unknown option '-weird'"},
        {{"http://127.0.0.1:1", "m", "extra"}, "unexpected argument 'extra' (only a URL and a model name are taken)"},
        {{"ftp://127.0.0.1/", "m"},
         "the model server's URL must begin with http:// or https:// and name a host: 'ftp://127.0.0.1/'"},
        {{"localhost:8080"},
         "the model server's URL must begin with http:// or https:// and name a host: 'localhost:8080'"},
    };
    for (const Case& c : cases) {
        E2eWorkspace workspace;
        // exit is fed on standard input so that a run that wrongly got past parsing would still
        // end instead of waiting for input.
        const ProgramResult result = workspace.run(c.args, "exit\n");
        // Exit code 2 marks a command-line error, apart from 0 for help and 1 for a web-only run
        // whose port is taken.
        EXPECT_EQ(result.exit_code, 2) << c.error;
        EXPECT_EQ(result.out, "") << c.error;
        // Standard error holds only the error line followed by the usage; nothing from
        // configuration loading may come before it.
        EXPECT_EQ(result.err, "[QuorvelAI] Error: " + c.error + "\n" + kUsage);
        EXPECT_TRUE(std::filesystem::is_empty(workspace.dir())) << c.error;  // no database made
    }
}

TEST(ProgramStartup, WithoutConfigurationFileUsesDefaults) {
    struct Case {
        std::vector<std::string> args;
        std::string db;
    };
    // Without "--no-web" the defaults would start the web service on its fixed port.
    for (const Case& c : {Case{{"--no-web"}, "quorvel_memory.db"}}) {
        E2eWorkspace workspace;
        // No input is given, so standard input is at its end as soon as the console reads it.
        const ProgramResult result = workspace.run(c.args);
        EXPECT_EQ(result.exit_code, 0);
        // The warning is matched character for character, comma and all.
        EXPECT_TRUE(contains(result.err, "[Config] Warning: Config file not found,Use default: config/config.json\n"));
        // The expected URL is taken from a default-built Config, so the test follows that default;
        // the model name llama3 is written out as the default.
        EXPECT_TRUE(contains(result.out, "Connecting to: " + Config().getLlmBaseUrl() + "\nModel: llama3\n"));
        EXPECT_TRUE(contains(result.out, "[MemoryDB] Opened: " + c.db + "\n"));
        // The database must exist as a file in the workspace, not only be named in the output.
        EXPECT_TRUE(std::filesystem::exists(workspace.path(c.db)));
        EXPECT_TRUE(contains(result.out, "  Web service: disabled\n"));
        EXPECT_TRUE(contains(result.err, "[Web] Service disabled\n"));
        // End of input ends the console without a goodbye; the shut-down texts follow.
        EXPECT_FALSE(contains(result.out, "Goodbye!"));
        EXPECT_TRUE(contains(result.err, "\n[QuorvelAI] Cleaning up...\n"));
        // The prompt "> " is still on the line when end of input arrives, so the bye line follows
        // it directly.
        EXPECT_TRUE(result.out.ends_with("\n> [QuorvelAI] Bye.\n")) << result.out;
    }
}

// web.enabled false without the --no-web flag: the database is then the web session's default
// file, quorvel_memory_server.db, while the --no-web runs open quorvel_memory.db.
TEST(ProgramStartup, WebDisabledKeepsTheConfiguredDatabasePath) {
    E2eWorkspace workspace;
    workspace.writeConfig({{"web", {{"enabled", false}}}});
    const ProgramResult result = workspace.run({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out, "[MemoryDB] Opened: quorvel_memory_server.db\n"));
    EXPECT_TRUE(contains(result.err, "[Web] Service disabled\n"));
    EXPECT_TRUE(contains(result.out, "  Web service: disabled\n"));
    EXPECT_FALSE(contains(result.err, "Listening on"));
}

// Two runs share one workspace and configuration: the first shows the URL argument overriding the
// configured one while the model still comes from the file; the second shows both positional
// arguments taking over.
TEST(ProgramStartup, CommandLineChoosesServerAndModel) {
    E2eWorkspace workspace;
    // The port is written into web.port so that the second run, which starts the web service, does
    // not use the fixed default port.
    const HeldLoopbackPort port;
    workspace.writeConfig(
        {{"llm", {{"base_url", "http://127.0.0.1:7"}, {"model", "configured"}}},
         {"web", {{"api_token", "s3cret-token"}, {"port", port.port()}, {"session", {{"db_path", "x.db"}}}}}});
    // The scheme is given in capitals and still accepted, and with --no-web the database is
    // quorvel_memory.db despite the configured db_path.
    const ProgramResult one = workspace.run({"HTTPS://127.0.0.1:8", "--no-web"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(contains(one.out, "Connecting to: HTTPS://127.0.0.1:8\nModel: configured\n"));
    EXPECT_TRUE(contains(one.out, "[MemoryDB] Opened: quorvel_memory.db\n"));

    const ProgramResult two = workspace.run({"http://127.0.0.1:9", "cli-model"});
    EXPECT_EQ(two.exit_code, 0) << two.err;
    EXPECT_TRUE(contains(two.out, "Connecting to: http://127.0.0.1:9\nModel: cli-model\n"));
    // With the web service on, the session's db_path x.db from the configuration is the database
    // in use.
    EXPECT_TRUE(contains(two.out, "[MemoryDB] Opened: x.db\n"));
    // The banner shows the server and model in use, and never the token itself.
    EXPECT_TRUE(contains(two.out, "  LLM       : http://127.0.0.1:9  Model: cli-model\n"));
    EXPECT_TRUE(contains(two.out, "  Auth Token: "));
    // Both streams are searched so that the token showing up anywhere, banner or log line, fails
    // the test.
    EXPECT_FALSE(contains(two.out + two.err, "s3cret"));
}

// The client adds /v1/chat/completions to the URL, so one that ends in /v1 asks for /v1/v1/...
TEST(ProgramStartup, UrlEndingInV1IsWarnedAbout) {
    // One configured URL, the arguments of one run, and the URL that the warning is expected to
    // name.
    struct Case {
        std::string configured;
        std::vector<std::string> args;
        std::string warned;  // "" when nothing is
    };
    // The second case ends in /v1/ with a trailing slash and is still warned about; the third
    // shows the warning follows the URL in use, here the command line's; the fourth shows that
    // /v10 does not count as ending in /v1.
    const Case cases[] = {
        {"http://127.0.0.1:7/v1", {"--no-web"}, "http://127.0.0.1:7/v1"},
        {"http://127.0.0.1:7", {"http://127.0.0.1:8/v1/", "--no-web"}, "http://127.0.0.1:8/v1/"},
        {"http://127.0.0.1:7/v1", {"http://127.0.0.1:8", "--no-web"}, ""},  // the configured one is not used
        {"http://127.0.0.1:7/api/v10", {"--no-web"}, ""},
    };
    for (const Case& c : cases) {
        E2eWorkspace workspace;
        workspace.writeConfig({{"llm", {{"base_url", c.configured}}}});
        const ProgramResult result = workspace.run(c.args, "exit\n");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::string warning = "[Config] Warning: the model server URL " + c.warned +
                                    " ends in /v1, and /v1/chat/completions is added to it - give the URL "
                                    "without /v1\n";
        // The full warning must name the URL in use, and the second check makes sure no other
        // ends-in-/v1 warning appears where none is expected, as one naming the unused configured
        // URL in the third case would.
        EXPECT_EQ(contains(result.err, warning), !c.warned.empty()) << result.err;
        EXPECT_EQ(contains(result.err, "ends in /v1"), !c.warned.empty()) << result.err;
    }
}

// Builds the line start-up prints when a value is refused and the default taken; for example, key
// http.stream_timeout_seconds with problem "-2 is less than 1" gives "[Config] Warning: config key
// http.stream_timeout_seconds: -2 is less than 1 - using the default for
// http.stream_timeout_seconds" and a newline.
std::string defaultUsed(const std::string& key, const std::string& problem) {
    return "[Config] Warning: config key " + key + ": " + problem + " - using the default for " + key + "\n";
}

// A session limit of 0 left no room for the console's session, and a read cap of 0 made every
// read empty: start-up names them and the defaults serve. The file read reaches the model.
TEST(ProgramStartup, NumbersOutOfRangeAreNamedAtStartUpAndTheDefaultsUsed) {
    // The replies are queued in order: the first asks for read_file on n.txt, the second is the
    // final answer once the tool result has been sent back.
    FakeModelServer server;
    server.enqueue(Reply::json(200, FakeModelServer::completionBody(
                                        "", {FakeModelServer::toolCall("c1", "read_file", R"({"path":"n.txt"})")})));
    server.enqueue(Reply::json(200, FakeModelServer::completionBody("read it")));
    E2eWorkspace workspace;
    workspace.writeFile("n.txt", "the note");
    // All four numbers are below their ranges; the turn can only succeed if the read cap falls
    // back to a non-zero default and the session limit leaves room for the console's session.
    workspace.writeConfig({{"llm", {{"base_url", server.baseUrl()}}},
                           {"http", {{"curl_timeout_seconds", 0}, {"stream_timeout_seconds", -2}}},
                           {"security", {{"max_file_read_chars", 0}}},
                           {"web", {{"session", {{"max_concurrent", 0}}}}}});
    const ProgramResult result = workspace.run({"--no-web"}, "read n.txt\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(contains(result.err, "[FATAL]"));
    // For these keys only the warning's prefix is checked; the stream timeout's problem text is
    // matched in full below.
    for (const char* key : {"http.curl_timeout_seconds", "http.stream_timeout_seconds", "security.max_file_read_chars",
                            "web.session.max_concurrent"}) {
        EXPECT_TRUE(contains(result.err, "[Config] Warning: config key " + std::string(key) + ": ")) << key;
    }
    EXPECT_TRUE(contains(result.err, defaultUsed("http.stream_timeout_seconds", "-2 is less than 1"))) << result.err;
    EXPECT_TRUE(contains(result.out, "\nAI: read it\n")) << result.out;
    // Exactly two model calls: the one that asked for the tool, and the follow-up carrying its
    // output.
    ASSERT_EQ(server.requests().size(), 2u);
    const json messages = json::parse(server.requests()[1].body)["messages"];
    EXPECT_EQ(messages.back()["role"], "tool");
    // The last message sent is the tool result, and it must hold the file's text, which a read cap
    // of 0 would have left empty.
    EXPECT_TRUE(contains(messages.back()["content"].get<std::string>(), "the note")) << messages.dump();
}

TEST(ProgramStartup, WronglyTypedSettingsAreReportedAndTheProgramRuns) {
    FakeModelServer server;
    server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("still here")));
    E2eWorkspace workspace;
    // Three type errors: the model is a number, the timeout a string and db_path null.
    workspace.writeConfig({{"llm", {{"base_url", server.baseUrl()}, {"model", 42}}},
                           {"http", {{"curl_timeout_seconds", "soon"}}},
                           {"web", {{"enabled", false}, {"session", {{"db_path", nullptr}}}}}});
    // Without "--no-web" the database path comes from the broken web.session.db_path.
    const ProgramResult result = workspace.run({}, "hello\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const char* key : {"llm.model", "http.curl_timeout_seconds", "web.session.db_path"}) {
        EXPECT_TRUE(contains(result.err, std::string("[Config] Warning: config key ") + key)) << key;
    }
    // The refused model 42 gives way to the default llama3.
    EXPECT_TRUE(contains(result.out, "Model: llama3\n"));
    // The null db_path gives way to the web session's default file name.
    EXPECT_TRUE(contains(result.out, "[MemoryDB] Opened: quorvel_memory_server.db\n"));
    EXPECT_TRUE(contains(result.out, "\nAI: still here\n"));
    // Goodbye! appears because the console read exit, unlike runs that end on end of input.
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));
}

// Settings that every turn reads were found only by the turn, which then failed as if the model
// server had: start-up names them, and the turn runs on the defaults.
TEST(ProgramStartup, WronglyTypedSettingsOfATurnAreNamedAtStartUpAndTheTurnRuns) {
    FakeModelServer server;
    server.enqueue(Reply::json(200, FakeModelServer::completionBody("plain answer")));
    E2eWorkspace workspace;
    // Each of the three values has a type other than the one its key takes: two strings where
    // other kinds are read, and a string for the toolset list.
    workspace.writeConfig(
        {{"llm", {{"base_url", server.baseUrl()}, {"debug_conversation", "yes"}, {"sliding_window_tokens", "big"}}},
         {"tools", {{"enabled_toolsets", "core"}}}});
    const ProgramResult result = workspace.run({"--no-web"}, "hello\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const char* key : {"llm.debug_conversation", "llm.sliding_window_tokens", "tools.enabled_toolsets"}) {
        EXPECT_TRUE(contains(result.err, "[Config] Warning: config key " + std::string(key) + ": ")) << key;
    }
    // Reported before anything else is done.
    EXPECT_LT(result.err.find("tools.enabled_toolsets"), result.err.find("[Web] Service disabled"));
    EXPECT_FALSE(contains(result.err, "[CLI] Error")) << result.err;
    EXPECT_TRUE(contains(result.out, "\nAI: plain answer\n")) << result.out;
    // The string "yes" must not turn conversation debugging on; its marker text in the output
    // would mean it had.
    EXPECT_FALSE(contains(result.out, "DEBUG-CONVERSATION"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The default toolsets are offered: a core tool and a terminal tool among them.
    const json request = json::parse(server.requests()[0].body);
    std::vector<std::string> tools;
    for (const json& tool : request["tools"]) tools.push_back(tool["function"]["name"]);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end()) << request["tools"].dump();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "terminal"), tools.end());
}

// The web service's settings: an empty host bound only [::1] and refused every request, a
// session limit of 0 ended start-up, a wrongly typed switch made every external call fail.
TEST(ProgramStartup, WrongWebSettingsAreNamedAtStartUpAndTheServiceRunsOnDefaults) {
    // The second argument holds web settings, as the warnings name them under web.; four bad
    // values: an empty host, a string for a switch, a session limit of 0 and a negative timeout.
    WebProgram program({"--no-cli"}, {{"host", ""},
                                      {"enable_external_api", "no"},
                                      {"session", {{"max_concurrent", 0}}},
                                      {"external_services", {{"timeout_seconds", -5}}}});
    // Serving at all shows that start-up got past the session limit of 0.
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const std::string err = program.runner().err();
    EXPECT_TRUE(contains(err, defaultUsed("web.host", "\"\" is not a host name"))) << err;
    EXPECT_TRUE(contains(err, defaultUsed("web.session.max_concurrent", "0 is less than 1"))) << err;
    EXPECT_TRUE(contains(err, defaultUsed("web.external_services.timeout_seconds", "-5 is less than 1"))) << err;
    EXPECT_TRUE(contains(err, "[Config] Warning: config key web.enable_external_api: ")) << err;

    HttpTestClient client = program.client();
    // A working echo shows the string-typed switch was replaced by its default rather than
    // breaking external calls.
    const HttpTestResponse echo = client.post("/api/v1/external/echo", R"({"action":"ping","params":{"n":1}})");
    EXPECT_EQ(echo.status, 200) << echo.body;
    // A new session is created, which a limit of 0 would forbid.
    EXPECT_EQ(client.post("/api/v1/sessions", "{}").status, 201);
    // signalAndFinish reports the shut-down time through took; this test does not look at it.
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(program.signalAndFinish(SIGTERM, took).exit_code, 0);
}

TEST(ProgramStartup, WronglyTypedLoopLimitIsReportedByKeyAndTheProgramRuns) {
    E2eWorkspace workspace;
    // A string where the iteration limit takes a number.
    workspace.writeConfig({{"agent", {{"max_iterations", "x"}}}});
    const ProgramResult result = workspace.run({"--no-web"}, "exit\n");
    EXPECT_TRUE(contains(result.err, "[Config] Warning: config key agent.max_iterations")) << result.err;
    EXPECT_EQ(result.exit_code, 0);
    // Goodbye! shows the console ran to exit despite the bad loop limit.
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));
}

TEST(ProgramStartup, WithoutConsoleASignalEndsTheWaitPromptly) {
    struct Case {
        const char* option;
        int signal;
    };
    // Both spellings of the web-only option are tried, each stopped by a different signal.
    for (const Case& c : {Case{"--no-cli", SIGTERM}, Case{"--web-only", SIGINT}}) {
        E2eWorkspace workspace;
        // --no-web together with the console option leaves the program nothing to do but wait for
        // a signal; no input is given so the wait is not ended by end of input.
        ProgramRunner runner(QUORVEL_BINARY, {"--no-web", c.option}, workspace.dir());
        ASSERT_TRUE(runner.waitUntil(
            [](const std::string&, const std::string& err) {
                return contains(err, "[CLI] REPL disabled (--no-cli). Press Ctrl+C to stop.\n");
            },
            std::chrono::seconds(30)))
            << runner.err();
        // Timing starts just before the signal, so only shut-down is measured.
        const auto sent = std::chrono::steady_clock::now();
        runner.signal(c.signal);
        const ProgramResult result = runner.finish(std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - sent;

        // Ended by the signal, not by the runner's time-out (a loaded machine takes seconds).
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0);
        // The caught-signal line must be followed directly by the clean-up line; std::to_string
        // gives the signal number in decimal.
        EXPECT_TRUE(contains(result.err, "\n[QuorvelAI] Caught signal " + std::to_string(c.signal) +
                                             ", shutting down...\n\n[QuorvelAI] Cleaning up...\n"))
            << result.err;
        EXPECT_TRUE(result.out.ends_with("[QuorvelAI] Bye.\n"));
    }
}

TEST(ProgramStartup, SignalEndsTheConsoleWhileItWaitsForInput) {
    E2eWorkspace workspace;
    ProgramRunner runner(QUORVEL_BINARY, {"--no-web"}, workspace.dir());
    // Output ending in "\n> " means the prompt is showing and the console is blocked reading its
    // input.
    ASSERT_TRUE(runner.waitUntil([](const std::string& out, const std::string&) { return out.ends_with("\n> "); },
                                 std::chrono::seconds(30)))
        << runner.out();
    // SIGINT is the signal Ctrl+C sends.
    runner.signal(SIGINT);
    // Standard input stays open: only the signal can end the read.
    EXPECT_TRUE(
        runner.waitUntil([](const std::string& out, const std::string&) { return contains(out, "[QuorvelAI] Bye.\n"); },
                         std::chrono::seconds(20)))
        << runner.out() << runner.err();
    const ProgramResult result = runner.finish(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0);
    // Signal 2 is SIGINT, as sent above.
    EXPECT_TRUE(contains(result.err, "[QuorvelAI] Caught signal 2, shutting down...\n\n[QuorvelAI] Cleaning up...\n"))
        << result.err;
    // No goodbye, because the console never read exit.
    EXPECT_FALSE(contains(result.out, "Goodbye!"));
}

// Neither a FIFO (whose open would block forever) nor a directory holds settings or a session.
TEST(ProgramStartup, FifoOrDirectoryAsConfigurationOrSessionIsReportedAndNeverBlocks) {
    struct Case {
        const char* kind;
        const char* loadCause;
    };
    // loadCause is the reason both messages give: "not a regular file" for a FIFO, whose type must
    // be checked before any open, and the system's "Is a directory" text for a directory.
    for (const Case& c : {Case{"fifo", "not a regular file"}, Case{"directory", "Is a directory"}}) {
        E2eWorkspace workspace;
        // The config directory must exist before config/config.json can be made there as a FIFO or
        // directory.
        std::filesystem::create_directories(workspace.path("config"));
        for (const char* name : {"config/config.json", "session.json"}) {
            if (c.kind == std::string("fifo")) {
                // 0600 gives the owner read and write only; ASSERT ends the case if the FIFO
                // cannot be made.
                ASSERT_EQ(::mkfifo(workspace.path(name).c_str(), 0600), 0);
            } else {
                std::filesystem::create_directory(workspace.path(name));
            }
        }
        // The commands load, save and show history on the bad session path, then exit; the 20
        // second limit is what a blocking open of a FIFO would run into, setting timed_out.
        const ProgramResult result = workspace.run(
            {"--no-web"}, "/load session.json\n/save session.json\n/history\nexit\n", std::chrono::seconds(20));

        EXPECT_FALSE(result.timed_out) << c.kind;
        EXPECT_EQ(result.exit_code, 0) << c.kind;
        EXPECT_TRUE(contains(result.err, std::string("[Config] Warning: Config file not found,Use default: "
                                                     "config/config.json (") +
                                             c.loadCause + ")\n"))
            << c.kind << result.err;
        EXPECT_TRUE(contains(result.err,
                             std::string("[CLI] Error: cannot load session from session.json: ") + c.loadCause + "\n"))
            << c.kind << result.err;
        EXPECT_TRUE(contains(result.err, "[CLI] Error: cannot save session to session.json: ")) << c.kind << result.err;
        EXPECT_FALSE(contains(result.out, "[Session ")) << c.kind;
        EXPECT_TRUE(contains(result.out, "Goodbye!\n")) << c.kind;
    }
}

// Lines typed ahead while a turn runs are not answered once a stop signal came.
// A stop signal during a turn cuts it short (the silent model's call is ended), the lines typed
// ahead are dropped, and the program ends at once.
TEST(ProgramStartup, SignalDuringATurnStopsItAndDropsBufferedLines) {
    // The first reply is held back a minute so the turn is still waiting when the signal arrives;
    // the four later replies would answer the typed-ahead lines if they were not dropped.
    FakeModelServer server;
    server.enqueue(FakeModelServer::Reply::delayed(
        60000, FakeModelServer::Reply::json(200, FakeModelServer::completionBody("first answer"))));
    for (int i = 0; i < 4; ++i) {
        server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("later answer")));
    }
    E2eWorkspace workspace;
    workspace.writeConfig({{"llm", {{"base_url", server.baseUrl()}}}});
    ProgramRunner runner(QUORVEL_BINARY, {"--no-web"}, workspace.dir());
    // Five lines are written at once, before any answer; only the first can start a turn before
    // the signal.
    runner.write("one\ntwo\nthree\nfour\nfive\n");
    // The runner feeds the input while it reads the output.
    runner.waitUntil([&](const std::string&, const std::string&) { return !server.requests().empty(); },
                     std::chrono::seconds(30));
    ASSERT_EQ(server.requests().size(), 1u) << runner.out();
    const auto signalled = std::chrono::steady_clock::now();
    runner.signal(SIGTERM);
    const ProgramResult result = runner.finish(std::chrono::seconds(30));

    // Not by the model's answer, a minute away.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, 0);
    // The stopped turn is reported as the AI's reply, followed straight by the bye line with no
    // prompt between them.
    EXPECT_TRUE(contains(result.out, "\nAI: [Stopped: the program is shutting down]\n[QuorvelAI] Bye.\n"))
        << result.out;
    // No text containing "answer" at all: neither the delayed first answer nor any later one
    // reached the output.
    EXPECT_FALSE(contains(result.out, "answer"));
    // Still one request, so none of the four buffered lines was sent to the model.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Without a console nothing holds the console session: it serves the API like any other, so
// with room for one session only a client still gets one.
TEST(ProgramStartup, WithoutConsoleItsSessionIsFreeForTheApi) {
    // Room for one session, and no console; the one listed session is the one start-up makes.
    WebProgram program({"--no-cli"}, {{"session", {{"max_concurrent", 1}}}});
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    HttpTestClient client = program.client();
    const json sessions = client.get("/api/v1/sessions").json();
    // The session made at start-up is listed even without a console.
    ASSERT_EQ(sessions["count"], 1) << sessions.dump();
    const std::string id = sessions["sessions"][0]["id"];
    const std::string turn = json{{"session_id", id}, {"message", "hi"}}.dump();

    // Each reply is queued on the program's fake model just before the call that uses it.
    program.model.enqueue(Reply::json(200, FakeModelServer::completionBody("plain answer")));
    const HttpTestResponse chat = client.post("/api/v1/chat", turn);
    EXPECT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(chat.json()["reply"], "plain answer");
    // The stream reply is two server-sent events: one text chunk, then the end marker.
    program.model.enqueue(Reply::stream(
        {FakeModelServer::sseEvent(FakeModelServer::textChunk("streamed answer")), FakeModelServer::sseDone()}));
    const HttpTestResponse stream = client.post("/api/v1/chat/stream", turn);
    EXPECT_EQ(stream.status, 200) << stream.body;
    EXPECT_TRUE(contains(stream.body, "streamed answer")) << stream.body;
    // Clearing and deleting both succeed on the start-up session, and once it is gone a new one
    // can be made under the limit of one.
    EXPECT_EQ(client.post("/api/v1/sessions/" + id + "/clear", "{}").status, 200);
    EXPECT_EQ(client.del("/api/v1/sessions/" + id).status, 200);
    EXPECT_EQ(client.post("/api/v1/sessions", "{}").status, 201);

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(program.signalAndFinish(SIGTERM, took).exit_code, 0);
}

TEST(ProgramStartup, WhileTheConsoleRunsItsSessionIsBusyForTheApi) {
    // No arguments: both the console and the web service run.
    WebProgram program(std::vector<std::string>{});
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    HttpTestClient client = program.client();
    // The first listed session is the console's, held for as long as the console runs.
    const std::string id = client.get("/api/v1/sessions").json()["sessions"][0]["id"];
    const HttpTestResponse chat = client.post("/api/v1/chat", json{{"session_id", id}, {"message", "hi"}}.dump());
    // A chat on the console's session is refused as busy, and so is deleting it.
    EXPECT_EQ(chat.status, 409);
    EXPECT_EQ(chat.errorCode(), "session_busy");
    EXPECT_EQ(client.del("/api/v1/sessions/" + id).errorCode(), "session_busy");
    // exit on standard input ends the console and with it the program.
    program.runner().write("exit\n");
    EXPECT_EQ(program.runner().finish(std::chrono::seconds(30)).exit_code, 0);
}

// A port that is taken is reported in place of the listening lines; without a console nothing is
// left to serve, so the program shuts down as usual and ends with exit code 1.
TEST(ProgramStartup, TakenPortIsReportedAndEndsTheProgramWithoutConsole) {
    // The first program holds the port; the daemon and the console runs below both ask for the
    // same one.
    WebProgram first;
    ASSERT_TRUE(first.waitUntilServing()) << first.runner().err();
    const std::string port = std::to_string(first.port());
    // The error names host and port with the system's reason, and says the HTTP service is not
    // running.
    const std::string error = "[Web] Error: cannot listen on 127.0.0.1:" + port +
                              " (Address already in use) - the HTTP service is not running\n";

    WebProgram daemon({"--no-cli"}, {{"port", first.port()}});
    // Without a console nothing is left to serve, so the program ends on its own, without a
    // signal, and with exit code 1.
    const ProgramResult ended = daemon.runner().finish(std::chrono::seconds(30));
    EXPECT_EQ(ended.exit_code, 1) << ended.err;
    EXPECT_FALSE(contains(ended.err, listeningLine(first.port())));
    EXPECT_FALSE(contains(ended.err, "[HttpServer] Listening on"));
    EXPECT_TRUE(contains(ended.err, error)) << ended.err;
    EXPECT_TRUE(contains(ended.err, "\n[QuorvelAI] Cleaning up...\n"));
    EXPECT_TRUE(ended.out.ends_with("[QuorvelAI] Bye.\n"));

    // With a console the same error is only reported; the console goes on until exit and the run
    // ends with code 0.
    WebProgram console({}, {{"port", first.port()}});
    ASSERT_TRUE(console.runner().waitUntil(
        [&](const std::string&, const std::string& err) { return contains(err, error); }, std::chrono::seconds(30)))
        << console.runner().err();
    console.runner().write("exit\n");
    const ProgramResult kept = console.runner().finish(std::chrono::seconds(30));
    EXPECT_EQ(kept.exit_code, 0);
    EXPECT_TRUE(contains(kept.out, "Goodbye!\n"));

    std::chrono::steady_clock::duration took{};
    // The first program is still serving until it is signalled here.
    EXPECT_EQ(first.signalAndFinish(SIGTERM, took).exit_code, 0);
}

// The banner's token line says what the [Auth] line says: an empty token on a host that is not
// a loopback name is no dev mode, every request is refused.
TEST(ProgramStartup, BannerTellsTheAuthenticationModeAsTheAuthLineDoes) {
    struct Case {
        std::string host;
        std::string token;
        std::string authLine;
        std::string banner;
    };
    const Case cases[] = {
        {"127.0.0.2", "", "prod mode but token is empty - all /api/* requests will be REJECTED",
         "(empty - all /api/* requests will be REJECTED)"},
        {"127.0.0.2", "s3cret", "prod mode (host=127.0.0.2) - Bearer token required", "(set, hidden)"},
        {"127.0.0.1", "", "dev mode (loopback host) - token check skipped", "(disabled, dev mode)"},
        {"127.0.0.1", "s3cret", "dev mode (loopback host) - token check skipped",
         "(set, hidden; not checked in dev mode)"},
    };
    for (const Case& c : cases) {
        E2eWorkspace workspace;
        // The port is held on the case's own host.
        const HeldLoopbackPort port(c.host);
        workspace.writeConfig({{"web", {{"host", c.host}, {"port", port.port()}, {"api_token", c.token}}}});
        const ProgramResult result = workspace.run({}, "exit\n");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.err, "[Auth] " + c.authLine + "\n")) << result.err;
        EXPECT_TRUE(contains(result.out, "  Auth Token: " + c.banner + "\n")) << result.out;
    }
}

// 70000 would be wrapped to 4464 by the socket layer. The default port may be taken on this
// machine (by another run of this test, or anything else): the program then says so, naming the
// address it tried, which is the default's all the same.
TEST(ProgramStartup, PortOutsideTheRangeIsReportedAndTheDefaultUsed) {
    E2eWorkspace workspace;
    // 70000 is above 65535, the highest port number.
    workspace.writeConfig({{"web", {{"host", "127.0.0.3"}, {"port", 70000}}}});
    const ProgramResult result = workspace.run({}, "exit\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.err,
                         "[Config] Warning: config key web.port: 70000 is not a port number (1 to 65535) - "
                         "using the default for web.port\n"))
        << result.err;
    // 8765 is the default port that the refused 70000 gives way to.
    const std::string address = "127.0.0.3:8765";
    // Both outcomes are accepted: the default port busy, shown by the error and a "not running"
    // banner, or the default port free, shown by the listening lines and the Web UI line.
    if (contains(result.err, "[Web] Error: cannot listen on " + address + " (")) {
        EXPECT_FALSE(contains(result.err, "[HttpServer] Listening on")) << result.err;
        EXPECT_TRUE(contains(result.out, "  Web service: not running (see the error above)\n")) << result.out;
    } else {
        EXPECT_TRUE(contains(result.err, "[HttpServer] Listening on " + address + "\n")) << result.err;
        EXPECT_TRUE(contains(result.err, "[Web] Server listening on http://" + address + "/\n")) << result.err;
        EXPECT_TRUE(contains(result.out, "  Web UI    : http://" + address + "/\n")) << result.out;
    }
    // 70000 minus 65536 is 4464: neither the refused number nor its wrapped form may appear
    // anywhere.
    for (const char* wrapped : {":70000", ":4464"}) EXPECT_FALSE(contains(result.out + result.err, wrapped)) << wrapped;
}

// A read-only directory keeps the database's log from being made; a directory in its place
// does the same for root.
TEST(ProgramStartup, DatabaseThatCannotBeWrittenIsReportedAtStartUp) {
    E2eWorkspace workspace;
    ASSERT_EQ(workspace.run({"--no-web"}, "exit\n").exit_code, 0);  // makes the database
    // A directory with the name of SQLite's write-ahead log file keeps the log from being made,
    // whatever the user's rights.
    std::filesystem::create_directory(workspace.path("quorvel_memory.db-wal"));
    const ProgramResult result = workspace.run({"--no-web"}, "exit\n");
    EXPECT_EQ(result.exit_code, 0);
    // No "Opened" line: a database that cannot be written is reported as unavailable, not as
    // opened.
    EXPECT_FALSE(contains(result.out, "[MemoryDB] Opened"));
    EXPECT_TRUE(contains(result.err,
                         "[MemoryDB] Warning: cannot write quorvel_memory.db (unable to open database file) - "
                         "memory and tool history are unavailable\n"))
        << result.err;
}

// A database in a directory that is not there: the warning and every memory call name the cause,
// where the calls only said that there was no database.
TEST(ProgramStartup, DatabaseThatCannotBeOpenedIsReportedWithItsCause) {
    FakeModelServer server;
    // The model first asks memory_tool to list; the second request carries the tool's error, and
    // the final reply ends the turn.
    server.enqueue(Reply::json(200, FakeModelServer::completionBody(
                                        "", {FakeModelServer::toolCall("c1", "memory_tool", R"({"action":"list"})")})));
    server.enqueue(Reply::json(200, FakeModelServer::completionBody("no notes")));
    E2eWorkspace workspace;
    workspace.writeConfig({{"llm", {{"base_url", server.baseUrl()}}},
                           {"web", {{"enabled", false}, {"session", {{"db_path", "no/such/dir/mem.db"}}}}}});
    const ProgramResult result = workspace.run({}, "any notes?\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The cause joins the database's message and the system's reason.
    const std::string cause = "unable to open database file: No such file or directory";
    EXPECT_TRUE(contains(result.err, "[MemoryDB] Warning: could not open no/such/dir/mem.db (" + cause +
                                         ") - memory and tool history are unavailable\n"))
        << result.err;
    ASSERT_EQ(server.requests().size(), 2u);
    const json messages = json::parse(server.requests()[1].body)["messages"];
    // The tool result sent back to the model names the same cause as the start-up warning.
    EXPECT_EQ(messages.back()["content"], "Error: memory database cannot be written: " + cause) << messages.dump();
    // Opening the database did not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists(workspace.path("no")));
}

// The file as committed: a user's own model server or port in the working copy is no failure.
TEST(ShippedConfiguration, HoldsEveryKeyAtItsDefault) {
    const ShippedConfig file = readShippedConfig();
    // The test is skipped, not failed, whenever readShippedConfig gives a reason to skip.
    if (!file.skipReason.empty()) GTEST_SKIP() << file.skipReason;
    ASSERT_TRUE(file.document) << file.failure;
    Config shipped(*file.document);
    std::ostringstream warnings;
    // checkSettings writes every warning into the stream; the shipped file must give none.
    shipped.checkSettings(warnings);
    EXPECT_EQ(warnings.str(), "");
    const Config defaults;
    EXPECT_EQ(shipped.getLlmBaseUrl(), defaults.getLlmBaseUrl());
    EXPECT_EQ(shipped.getLlmModel(), defaults.getLlmModel());
    EXPECT_EQ(shipped.getDebugConversation(), defaults.getDebugConversation());
    EXPECT_EQ(shipped.getEnableSummarization(), defaults.getEnableSummarization());
    EXPECT_EQ(shipped.getPreserveRecentMessages(), defaults.getPreserveRecentMessages());
    EXPECT_EQ(shipped.getSlidingWindowTokens(), defaults.getSlidingWindowTokens());
    EXPECT_EQ(shipped.getMaxIterations(), defaults.getMaxIterations());
    EXPECT_EQ(shipped.getEmptyResponseRetries(), defaults.getEmptyResponseRetries());
    EXPECT_EQ(shipped.getCurlTimeoutSeconds(), defaults.getCurlTimeoutSeconds());
    EXPECT_EQ(shipped.getStreamTimeoutSeconds(), defaults.getStreamTimeoutSeconds());
    EXPECT_EQ(shipped.getMaxFileReadChars(), defaults.getMaxFileReadChars());
    EXPECT_EQ(shipped.getApprovalRequired(), defaults.getApprovalRequired());
    EXPECT_EQ(shipped.getEnabledToolsets(), defaults.getEnabledToolsets());
    EXPECT_EQ(shipped.getWebEnabled(), defaults.getWebEnabled());
    EXPECT_EQ(shipped.getWebHost(), defaults.getWebHost());
    EXPECT_EQ(shipped.getWebPort(), defaults.getWebPort());
    // The shipped token must be empty rather than equal to whatever the default is.
    EXPECT_EQ(shipped.getApiToken(), "");
    EXPECT_EQ(shipped.getStaticDir(), defaults.getStaticDir());
    EXPECT_EQ(shipped.getTemplatesDir(), defaults.getTemplatesDir());
    EXPECT_EQ(shipped.getCorsAllowOrigins(), defaults.getCorsAllowOrigins());
    EXPECT_EQ(shipped.getEnableExternalApi(), defaults.getEnableExternalApi());
    // The web service reads its members, each shipped with the value its absence gives
    // (ExternalServicesSetup.ShippedKeysGiveTheDefaults).
    EXPECT_TRUE(shipped.getExternalServices().is_object());
    EXPECT_EQ(shipped.getRequestsPerMinute(), defaults.getRequestsPerMinute());
    EXPECT_EQ(shipped.getAccessLog(), defaults.getAccessLog());
    EXPECT_EQ(shipped.getSessionDbPath(), defaults.getSessionDbPath());
    EXPECT_EQ(shipped.getSessionMaxConcurrent(), defaults.getSessionMaxConcurrent());
}

}  // namespace
