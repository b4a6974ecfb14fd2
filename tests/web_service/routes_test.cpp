// The route table's service routes and front-end files over a real loopback server.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "tools_and_memory/tool_registry.h"
#include "web_service/api_test_server.h"

using nlohmann::json;

namespace {

// Test tools in the process's registry, which the tool routes use.
void registerTestTools() {
    // The registry is one per process, so each test that calls this registers the same names
    // again; the tool-list test compares against the registry's own count rather than a fixed
    // number, so it holds whichever test registered them first.
    ToolRegistry& tools = ToolRegistry::instance();
    const json schema = {{"type", "object"}};
    tools.registerTool("route_test_echo", "echoes its arguments", schema, [](const json& args) { return args.dump(); });
    // Throws a plain std::runtime_error, which the invoke case below expects to see as its what()
    // text in error and, prefixed with "Error: ", in result.
    tools.registerTool("route_test_throws", "throws", schema,
                       [](const json&) -> std::string { throw std::runtime_error("boom"); });
    // Returns text that only begins with "Error:"; the route still reports is_error false and a
    // null error, so only a throw marks the call as failed.
    tools.registerTool("route_test_error_text", "answers an error text", schema,
                       [](const json&) { return std::string("Error: handled by the tool"); });
    // Returns bytes that are not valid UTF-8; the expected reply shows them turned into valid
    // UTF-8 before they are put into the JSON reply.
    tools.registerTool("route_test_bad_bytes", "answers bytes that are not UTF-8", schema,
                       [](const json&) { return std::string("caf\xE9"); });
    // The same kind of bytes, but inside an exception message, so both the error field and the
    // "Error: " result are converted.
    tools.registerTool("route_test_throws_bad_bytes", "throws bytes that are not UTF-8", schema,
                       [](const json&) -> std::string { throw std::runtime_error("bad \xFF"); });
    // 100001 bytes, one past the 100000 that the expected reply keeps before it appends the
    // truncation marker.
    tools.registerTool("route_test_big", "answers more than a result may hold", schema,
                       [](const json&) { return std::string(100001, 'x'); });
}

// Table-driven: each row gives method, path, body, expected status and optionally the whole JSON
// body; registerTestTools must run first so the route_test_* rows find their tools.
TEST(WebRoutes, ServiceRoutesAnswerTheirStatusAndBody) {
    registerTestTools();
    ApiTestServer api;
    HttpTestClient client = api.client();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        json expected;  // null: only the status is checked
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"GET", "/api/v1/version", "", 200, {{"protocol", "v1"}, {"server", "QuorvelAIServer"}, {"version", "1.0.0"}}},
        {"GET", "/api/v1/memory?key=a", "", 501,
         routeError(501, "not_implemented", "memory listing not yet wired; use /api/v1/tools/memory_tool/invoke")},
        {"GET", "/api/v1/memory/search?q=x", "", 501,
         routeError(501, "not_implemented", "memory search not yet wired; use /api/v1/tools/session_search/invoke")},
        {"POST", "/api/v1/tools/no_such_tool/invoke", "{}", 404,
         routeError(404, "tool_not_found", "tool 'no_such_tool' not registered")},
        // Arguments of any type pass unchanged; a missing or unparsable body gives {}.
        {"POST", "/api/v1/tools/route_test_echo/invoke", R"({"arguments":"as text"})", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", "\"as text\""}, {"tool", "route_test_echo"}}},
        {"POST", "/api/v1/tools/route_test_echo/invoke", "", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", "{}"}, {"tool", "route_test_echo"}}},
        {"POST", "/api/v1/tools/route_test_echo/invoke", "{not json", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", "{}"}, {"tool", "route_test_echo"}}},
        // A tool that throws is the tool's failure, not the route's.
        {"POST", "/api/v1/tools/route_test_throws/invoke", "{}", 200,
         {{"error", "boom"}, {"is_error", true}, {"result", "Error: boom"}, {"tool", "route_test_throws"}}},
        {"POST", "/api/v1/tools/route_test_error_text/invoke", "{}", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", "Error: handled by the tool"},
          {"tool", "route_test_error_text"}}},
        // The tool's text is cleaned and cut as for the model.
        {"POST", "/api/v1/tools/route_test_bad_bytes/invoke", "{}", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", "caf\xC3\xA9"}, {"tool", "route_test_bad_bytes"}}},
        {"POST", "/api/v1/tools/route_test_throws_bad_bytes/invoke", "{}", 200,
         {{"error", "bad \xC3\xBF"}, {"is_error", true}, {"result", "Error: bad \xC3\xBF"},
          {"tool", "route_test_throws_bad_bytes"}}},
        {"POST", "/api/v1/tools/route_test_big/invoke", "{}", 200,
         {{"error", nullptr}, {"is_error", false}, {"result", std::string(100000, 'x') + "\n... (truncated)"},
          {"tool", "route_test_big"}}},
        // A command's output that is not UTF-8 keeps its streams and exit code.
        {"POST", "/api/v1/tools/terminal/invoke",
         R"({"arguments":{"command":"echo build ok; printf 'r\\351sum\\351\\n'; exit 2"}})", 200,
         {{"error", nullptr}, {"is_error", false},
          {"result", json{{"exit_code", 2}, {"stderr", ""}, {"stdout", "build ok\nr\xC3\xA9sum\xC3\xA9\n"}}.dump()},
          {"tool", "terminal"}}},
        // JSON that is not an object fails before the name is looked up.
        {"POST", "/api/v1/tools/no_such_tool/invoke", "[1]", 500, nullptr},
        {"PUT", "/api/v1/sessions", "{}", 404, nullptr},  // no PUT route
        {"GET", "/index.html", "", 404, nullptr},
        {"GET", "/api/v1/health/", "", 404, nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Puts method, path and body into every failure message, so a failing row of the table can
        // be told apart from the others.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const std::string method = c.method;
        // Only GET and PUT are told apart; every other row, which here is always POST, goes
        // through post with its body.
        const HttpTestResponse reply = method == "GET"   ? client.get(c.path)
                                       : method == "PUT" ? client.put(c.path, c.body)
                                                         : client.post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        // A null expected value skips the body comparison, as for the 404 and 500 rows whose
        // bodies are only checked for shape elsewhere.
        if (!c.expected.is_null()) {
            EXPECT_EQ(reply.json(), c.expected);
        }
        // The one 500 row, a JSON body that is not an object, must still carry the internal_error
        // code even though its full body is not listed.
        if (c.status == 500) {
            EXPECT_EQ(reply.json()["error"]["code"], "internal_error");
        }
    }
}

// A client reads every refusal one way, whichever part of the service wrote it.
TEST(WebRoutes, EveryErrorBodyNamesItsStatus) {
    // Covers refusals from the session, chat, stream, memory, tool, external and cross-site
    // checks; each must parse as an object with exactly one key, error, holding exactly code,
    // message and http_status.
    registerTestTools();
    ApiTestServer api;
    HttpTestClient client = api.client();
    const std::string unknown = "/api/v1/sessions/00000000-0000-4000-8000-000000000000";
    struct Case {
        const char* method;
        std::string path;
        const char* body;
        int status;
        // Extra request headers; only the cross-site row sets one, and that Sec-Fetch-Site value
        // is what turns the health route's usual 200 into 403.
        httplib::Headers headers;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"GET", unknown, "", 404, {}},
        {"DELETE", unknown, "", 404, {}},
        {"POST", unknown + "/clear", "", 404, {}},
        {"POST", "/api/v1/chat", "{}", 400, {}},
        {"POST", "/api/v1/chat", R"({"message":"hi","session_id":"nope"})", 404, {}},
        {"POST", "/api/v1/chat", R"({"message":5})", 500, {}},
        {"POST", "/api/v1/chat/stream", "{}", 400, {}},
        {"GET", "/api/v1/memory", "", 501, {}},
        {"POST", "/api/v1/tools/no_such_tool/invoke", "{}", 404, {}},
        {"POST", "/api/v1/tools/no_such_tool/invoke", "[1]", 500, {}},
        {"POST", "/api/v1/external/echo", "{}", 400, {}},
        {"POST", "/api/v1/external/nope", R"({"action":"x"})", 404, {}},
        {"GET", "/api/v1/health", "", 403, {{"Sec-Fetch-Site", "cross-site"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const std::string method = c.method;
        // GET and DELETE are sent as such; every other row is a POST with its body and headers.
        const HttpTestResponse reply = method == "GET"      ? client.get(c.path, c.headers)
                                       : method == "DELETE" ? client.del(c.path, c.headers)
                                                            : client.post(c.path, c.body, c.headers);
        // ASSERT ends the test at the first wrong status, so the shape checks below never run
        // against an unrelated reply; the body is printed to help diagnosis.
        ASSERT_EQ(reply.status, c.status) << reply.body;
        const json body = reply.json();
        // Exactly one top-level key, so no route may add fields beside error.
        ASSERT_TRUE(body.is_object() && body.size() == 1 && body.contains("error")) << reply.body;
        const json& error = body.at("error");
        // Exactly three fields; with the checks below they must be string code and message and an
        // http_status equal to the reply's status.
        EXPECT_EQ(error.size(), 3u) << reply.body;
        EXPECT_TRUE(error.value("code", json()).is_string() && error.value("message", json()).is_string())
            << reply.body;
        // value() gives null for a missing key, so a missing http_status fails this comparison
        // instead of throwing.
        EXPECT_EQ(error.value("http_status", json()), c.status) << reply.body;
    }
}

// An empty body must run list_dir with an empty object; the expected result comes from calling the
// registry directly with json::object(), so the test holds in whatever directory it runs.
TEST(WebRoutes, ListDirWithEmptyBodyRunsWithEmptyArguments) {
    ApiTestServer api;
    const HttpTestResponse reply = api.client().post("/api/v1/tools/list_dir/invoke", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["result"], ToolRegistry::instance().executeTool("list_dir", json::object()));
}

// At shut-down the command of a direct tool call is ended, and the caller told so.
TEST(WebRoutes, ServerStopEndsTheCommandThatAToolCallRuns) {
    ApiTestServer api;
    const ScratchDir dir;
    // The shell writes its own PID here so the test can later check that this exact process is
    // gone.
    const std::string pidFile = dir / "pid";
    // Writing to a .new file and renaming it makes the PID file appear only once complete, so the
    // wait loop never reads a partial number; sleep 30 keeps the command running far past the
    // stop.
    const std::string command = "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; sleep 30";
    // Runs on its own thread because the POST blocks until the command ends or the server stops.
    auto call = std::async(std::launch::async, [&] {
        return api.client(30).post("/api/v1/tools/terminal/invoke", json{{"arguments", {{"command", command}}}}.dump());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 seconds until the PID file exists, which shows the command has started
    // before stop is issued.
    while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(pidFile));

    // Timed from just before stop(), so the 3-second bound measures how quickly the blocked call
    // is released, far below the 30-second sleep.
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(api.running->stop());
    // get() waits for the POST thread; its reply must be the structured shutting_down error with
    // status 503.
    const HttpTestResponse reply = call.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(
        reply.json(),
        (json{{"error", {{"code", "shutting_down"}, {"http_status", 503}, {"message", "server is shutting down"}}}}));
    // Reads the PID the shell wrote; it stays 0 if the file holds no number, which the next
    // assertion catches.
    pid_t shell = 0;
    std::ifstream(pidFile) >> shell;
    ASSERT_GT(shell, 0);
    EXPECT_NE(::kill(shell, 0), 0);  // killed and reaped
}

// Two sessions made through the helper must be counted by both routes; healthz is otherwise
// compared by field count only, since uptime_sec may tick between the two calls.
TEST(WebRoutes, HealthCountsSessionsAndHealthzIsTheSame) {
    ApiTestServer api;
    api.createSession();
    api.createSession();
    HttpTestClient client = api.client();
    const json health = client.get("/api/v1/health").json();
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["version"], "1.0.0");
    EXPECT_EQ(health["sessions"], 2);
    // Checked as an integer before get<int>() so a wrong type fails as an assertion rather than an
    // exception.
    ASSERT_TRUE(health["uptime_sec"].is_number_integer());
    EXPECT_GE(health["uptime_sec"].get<int>(), 0);
    const json healthz = client.get("/api/v1/healthz").json();
    EXPECT_EQ(healthz["sessions"], 2);
    EXPECT_EQ(healthz.size(), health.size());
}

// Compares with the registry's size rather than a fixed count, so tools registered by other tests
// in this process are included.
TEST(WebRoutes, ToolListHasEveryToolOnceInNameOrder) {
    registerTestTools();
    ApiTestServer api;
    const json body = api.client().get("/api/v1/tools").json();
    const json& tools = body["tools"];
    ASSERT_TRUE(tools.is_array());
    EXPECT_EQ(body["count"], tools.size());
    EXPECT_EQ(tools.size(), ToolRegistry::instance().getAllTools().size());
    // Strictly increasing names prove both the order and that no name appears twice.
    for (std::size_t i = 1; i < tools.size(); ++i) {
        EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
    }
    // write_file is found by name as one built-in tool whose metadata is checked; value() with a
    // default turns a missing key into a mismatch.
    const auto writeFile =
        std::find_if(tools.begin(), tools.end(), [](const json& t) { return t["name"] == "write_file"; });
    ASSERT_NE(writeFile, tools.end());
    EXPECT_EQ(writeFile->value("toolset", ""), "core");
    EXPECT_EQ(writeFile->value("requires_approval", false), true);
    EXPECT_TRUE((*writeFile)["parameters"].is_object());
    EXPECT_TRUE((*writeFile)["description"].is_string());
}

// A web/ tree of its own: templates/index.html and static/ files, plus a file beside static/
// that no request may reach.
class WebStaticFiles : public ::testing::Test {
protected:
    // Builds the tree in the fixture's scratch directory for each test; the a..b directory and
    // a..b.css exist so that refusing names containing .. is shown to come from the path text, not
    // from a missing file.
    WebStaticFiles() {
        for (const char* dir : {"web/templates", "web/static/css", "web/static/a..b"}) {
            std::filesystem::create_directories(scratch_ / dir);
        }
        // Sits beside static/, so any traversal case below that escaped the static root would
        // reach it.
        writeBytes(scratch_ / "web/secret.txt", "secret");
        writeBytes(scratch_ / "web/static/css/site.css", "body{}");
        writeBytes(scratch_ / "web/static/app.js", "let a;");
        writeBytes(scratch_ / "web/static/data.json", "{}");
        // An upper-case ending, which the table expects as application/octet-stream because
        // endings match case-sensitively.
        writeBytes(scratch_ / "web/static/logo.PNG", "PNG");
        // Seven bytes including a NUL, built with an explicit length so the string is not cut
        // there; the reply must return them byte for byte.
        writeBytes(scratch_ / "web/static/icon.png", std::string("\x89PNG\0\r\n", 7));
        writeBytes(scratch_ / "web/static/a..b.css", "x");
        // An empty file, which the route answers as not found.
        writeBytes(scratch_ / "web/static/empty.txt", "");
        ::mkfifo((scratch_ / "web/static/pipe.css").c_str(), 0600);
    }

    // Points both the templates and static directories at the scratch tree; given through
    // withConfig so the server reads from here rather than its defaults.
    json webConfig() const {
        return {{"web", {{"templates_dir", scratch_ / "web/templates"}, {"static_dir", scratch_ / "web/static"}}}};
    }

    ScratchDir scratch_;
};

// Every reply, refusals included, must carry exactly one Content-Type and an exact body: "bad
// path" for a rejected path, "not found" for anything not read as a non-empty regular file.
TEST_F(WebStaticFiles, ServesFilesWithTheirTypeAndRefusesPathsThatCouldLeave) {
    ApiTestServer api(withConfig(webConfig()));
    HttpTestClient client = api.client();
    struct Case {
        const char* path;
        int status;
        const char* content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/static/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/static/app.js?v=2", 200, "application/javascript; charset=utf-8", "let a;"},
        {"/static/data.json", 200, "application/json; charset=utf-8", "{}"},
        {"/static/logo.PNG", 200, "application/octet-stream", "PNG"},  // endings match case-sensitively
        {"/static/icon.png", 200, "image/png", std::string("\x89PNG\0\r\n", 7)},
        {"/static/empty.txt", 404, "text/plain", "not found"},
        {"/static/missing.css", 404, "text/plain", "not found"},
        {"/static/css", 404, "text/plain", "not found"},       // a directory reads as nothing
        {"/static/pipe.css", 404, "text/plain", "not found"},  // a FIFO without a writer never holds the request
        {"/static/", 400, "text/plain", "bad path"},
        {"/static//etc/passwd", 400, "text/plain", "bad path"},
        {"/static/%5Csecret.txt", 400, "text/plain", "bad path"},
        {"/static/../secret.txt", 400, "text/plain", "bad path"},
        {"/static/%2E%2E/secret.txt", 400, "text/plain", "bad path"},
        {"/static/css/%2e%2e/../secret.txt", 400, "text/plain", "bad path"},
        {"/static/a..b.css", 400, "text/plain", "bad path"},           // refused although it exists
        {"/static/data.json%00.html", 400, "text/plain", "bad path"},  // the name would end at the NUL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpTestResponse reply = client.get(c.path);
        EXPECT_EQ(reply.status, c.status);
        // headerValues returns every value, so a repeated Content-Type header would fail this
        // comparison.
        EXPECT_EQ(reply.headerValues("Content-Type"), std::vector<std::string>{c.content_type});
        EXPECT_EQ(reply.body, c.body);
    }
}

// The index is read per request: missing and empty files both give the 500 page naming the full
// path, and writing the file changes the next reply without restarting the server.
TEST_F(WebStaticFiles, IndexPageIsServedOrNamedWhenMissing) {
    ApiTestServer api(withConfig(webConfig()));
    HttpTestClient client = api.client();
    const std::string indexPath = scratch_ / "web/templates/index.html";
    // The error page embeds the configured scratch path, so its text differs from run to run.
    const std::string missingPage = "<h1>QuorvelAI</h1><p>index.html not found at " + indexPath + "</p>";

    HttpTestResponse reply = client.get("/");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, missingPage);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");

    // An empty index counts as missing and gives the same page.
    writeBytes(indexPath, "");
    EXPECT_EQ(client.get("/").body, missingPage);

    writeBytes(indexPath, "<html>hi</html>");  // read anew on every request
    reply = client.get("/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<html>hi</html>");
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    // Only the served index is checked for the open CORS header.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
}

// With no web config the index path is the default relative one, resolved against the working
// directory; the test relies on no such file existing where tests run.
TEST(WebStaticFilesDefaults, MissingIndexNamesTheDefaultTemplatesDirectory) {
    ApiTestServer api;
    const HttpTestResponse reply = api.client().get("/");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "<h1>QuorvelAI</h1><p>index.html not found at web/templates/index.html</p>");
}

}  // namespace
