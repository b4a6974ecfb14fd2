// The built program with its HTTP service on a free loopback port: start-up lines, health, a
// chat that runs a tool, signals and a port that is already taken.

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/web_program.h"
#include "support/fake_model_server.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "support/raw_connection.h"
#include "support/text_contains.h"

using nlohmann::json;
using Reply = FakeModelServer::Reply;

namespace {

TEST(WebServiceProgram, ServesHealthAndAChatThatWritesAFileThenEndsOnSigterm) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const std::string err = program.runner().err();
    const std::string port = std::to_string(program.port());
    const auto auth = err.find("[Auth] dev mode (loopback host) - token check skipped\n");
    ASSERT_NE(auth, std::string::npos) << err;
    EXPECT_LT(auth, err.find(listeningLine(program.port())));
    EXPECT_FALSE(contains(err, "[Web] Service disabled"));

    HttpTestClient client = program.client();
    const json health = client.get("/api/v1/health").json();
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["sessions"], 1);  // the console session

    // write_file needs approval on the console; API sessions approve every call.
    const std::string arguments = json{{"path", "made.txt"}, {"content", "from the model"}}.dump();
    program.model.enqueue(Reply::json(
        200, FakeModelServer::completionBody("", {FakeModelServer::toolCall("c1", "write_file", arguments)})));
    program.model.enqueue(Reply::json(200, FakeModelServer::completionBody("written")));
    const HttpTestResponse chat = client.post("/api/v1/chat", R"({"message":"write it"})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(chat.json()["reply"], "written");
    EXPECT_EQ(program.workspace().readFile("made.txt"), "from the model");
    EXPECT_EQ(client.get("/api/v1/sessions").json()["count"], 2);

    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "[HttpServer] Listening on 127.0.0.1:" + port + "\n"));
    EXPECT_TRUE(contains(result.err, "[QuorvelAI/access] 127.0.0.1 POST /api/v1/chat -> 200\n"));
    EXPECT_TRUE(contains(result.err, "[QuorvelAI] Caught signal 15, shutting down...\n"));
    EXPECT_TRUE(contains(result.err, "\n[QuorvelAI] Cleaning up...\n"));
    EXPECT_TRUE(result.out.ends_with("[QuorvelAI] Bye.\n"));
}

TEST(WebServiceProgram, IdleKeptAliveConnectionsDoNotHoldUpTheOrderlyShutDown) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const auto& workspace = program.workspace();
    ASSERT_TRUE(std::filesystem::exists(workspace.path("quorvel_memory_server.db-wal")));
    HttpTestClient kept = program.client();
    kept.setKeepAlive(true);
    ASSERT_EQ(kept.get("/api/v1/health").status, 200);
    RawConnection silent(program.port());  // connected, never sends a request
    ASSERT_TRUE(silent.connected());

    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    // Held up, the shut-down would give up after its grace and say so; the bound only says it ended.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(contains(result.err, "Requests still running")) << result.err;
    EXPECT_TRUE(result.out.ends_with("[QuorvelAI] Bye.\n"));
    // The memory database was closed: SQLite removes its side files then.
    EXPECT_FALSE(std::filesystem::exists(workspace.path("quorvel_memory_server.db-wal")));
    EXPECT_FALSE(std::filesystem::exists(workspace.path("quorvel_memory_server.db-shm")));
}

// A cross-site page's simple POST whose body is a request of its own: the outer request is
// refused, and the inner one must never run.
TEST(WebServiceProgram, ACrossSitePostCannotSmuggleACommandInItsBody) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const std::string command = json{{"arguments", {{"command", "echo PWNED > pwned.txt"}}}}.dump();
    const std::string inner =
        "POST /api/v1/tools/terminal/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(command.size()) + "\r\n\r\n" + command;
    RawConnection page(program.port());
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(page.send("POST /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                          "\r\nOrigin: https://evil.example\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(inner.size()) + "\r\n\r\n" + inner));
    EXPECT_EQ(replyStatus(page.readReply(std::chrono::seconds(5))), 403);
    const std::string next = page.readReply(std::chrono::seconds(2));
    EXPECT_EQ(replyStatus(next), 0) << next;  // no reply to the body

    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(program.workspace().path("pwned.txt")));
    EXPECT_FALSE(contains(result.err, "/api/v1/tools/terminal/invoke")) << result.err;
}

// Sends `piece` again and again, up to `limit` bytes, until the server answers or stops taking them.
void sendUntilAnswered(RawConnection& connection, const std::string& piece, std::size_t limit) {
    for (std::size_t sent = 0; sent < limit; sent += piece.size()) {
        pollfd pfd{connection.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0 || !connection.send(piece)) return;
    }
}

// A chunked body whose trailer or chunk size line never ends is refused once it passes its bound,
// while the client still sends, and the connection is closed: nothing of it is kept.
TEST(WebServiceProgram, AnEndlessTrailerOrChunkSizeLineIsRefusedWhileItStillComes) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const std::string head =
        "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n";
    struct Case {
        const char* name;
        std::string start;  // then endless bytes of 'a'
        int status;
    };
    const std::vector<Case> cases = {
        {"trailerValue", "0\r\nX-T: ", 431},
        {"trailerName", "0\r\n", 431},
        {"chunkExtension", "5;x=", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(program.port());
        ASSERT_TRUE(connection.send(head + c.start));
        sendUntilAnswered(connection, std::string(4096, 'a'), 4 * 1024 * 1024);
        const std::string reply = connection.readReply(std::chrono::seconds(5));
        EXPECT_EQ(replyStatus(reply), c.status) << reply;
        EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5)));
    }
    EXPECT_EQ(program.client().get("/api/v1/health").status, 200);
    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "[QuorvelAI/access] 127.0.0.1 POST /api/v1/chat -> 431\n")) << result.err;
}

// A page served by another web server of this machine (another port) cannot run a tool with a
// simple POST; a page of this server's own origin can.
TEST(WebServiceProgram, APageOfAnotherLocalServerCannotRunATool) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    const std::string port = std::to_string(program.port());
    const std::string otherPort = std::to_string(program.port() == 65535 ? 1024 : program.port() + 1);
    const std::string command = json{{"arguments", {{"command", "echo ran >> ran.txt"}}}}.dump();
    struct Case {
        httplib::Headers headers;
        int status;
        const char* code = "forbidden_origin";
    };
    const std::vector<Case> cases = {
        {{{"Origin", "http://127.0.0.1:" + otherPort}}, 403},
        {{{"Origin", "http://localhost:" + otherPort}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},  // a no-cors request names no Origin
        // Judged on the bytes sent: percent-decoded, these named this server.
        {{{"Origin", "http://127.0.0.1:" + port + "%00.evil.example"}}, 403},
        {{{"Host", "%6cocalhost:" + port}}, 403, "forbidden_host"},
        {{{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "same-site"}}, 200, ""},
    };
    HttpTestClient client = program.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.begin()->second);
        const HttpTestResponse reply = client.post("/api/v1/tools/terminal/invoke", command, c.headers, "text/plain");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.errorCode(), c.code);
    }
    EXPECT_EQ(program.workspace().readFile("ran.txt"), "ran\n");  // only the own origin's request ran
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(program.signalAndFinish(SIGTERM, took).exit_code, 0);
}

TEST(WebServiceProgram, ABodyStillArrivingAtShutDownIsCutWithinTheGrace) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    RawConnection slow(program.port());
    ASSERT_TRUE(
        slow.send("POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n{\"message\":"));
    // Until the route reads the body (its request is logged only once answered).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    // Held up, the shut-down would give up after its grace and say so; the bound only says it ended.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(contains(result.err, "Requests still running")) << result.err;
    EXPECT_EQ(replyStatus(slow.readReply(std::chrono::seconds(10))), 503);
}

// The turn that waits on the model is cut short with 503, so the shut-down completes in order:
// no request is left running and the database is closed.
TEST(WebServiceProgram, SignalWhileATurnWaitsOnTheModelAnswers503AndShutsDownInOrder) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    program.model.enqueue(Reply::delayed(20000, Reply::json(200, FakeModelServer::completionBody("late"))));
    auto chat =
        std::async(std::launch::async, [&] { return program.client(30).post("/api/v1/chat", R"({"message":"hi"})"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (program.model.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(program.model.requests().size(), 1u);

    std::chrono::steady_clock::duration took{};
    const ProgramResult result = program.signalAndFinish(SIGTERM, took);
    const HttpTestResponse reply = chat.get();
    // Held up, the shut-down would give up after its grace and say so; the bound only says it ended.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(contains(result.err, "Requests still running")) << result.err;
    EXPECT_TRUE(result.out.ends_with("[QuorvelAI] Bye.\n"));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.json()["error"],
              (json{{"code", "shutting_down"}, {"http_status", 503}, {"message", "server is shutting down"}}));
    EXPECT_FALSE(std::filesystem::exists(program.workspace().path("quorvel_memory_server.db-wal")));
    EXPECT_EQ(program.model.requests().size(), 1u);
}

// A model server that refuses: the plain chat answers 502 naming the session, the client goes on
// there with the streamed chat, and that ends with the error event, not done.
TEST(WebServiceProgram, FailedModelCallIsReportedAsAFailureByBothChats) {
    WebProgram program;
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    HttpTestClient client = program.client();
    program.model.enqueue(Reply::json(401, "bad key"));
    const HttpTestResponse chat = client.post("/api/v1/chat", R"({"message":"hi"})");
    EXPECT_EQ(chat.status, 502);
    const json body = chat.json();
    EXPECT_EQ(body["error"], (json{{"code", "llm_error"}, {"http_status", 502}, {"message", "HTTP 401: bad key"}}));
    const std::string id = body.value("session_id", "");
    ASSERT_FALSE(id.empty()) << chat.body;

    program.model.enqueue(Reply::json(401, "bad key"));
    const HttpTestResponse stream =
        client.post("/api/v1/chat/stream", json{{"message", "again"}, {"session_id", id}}.dump());
    EXPECT_EQ(stream.status, 200);
    EXPECT_TRUE(stream.body.ends_with("event: error\ndata: {\"message\":\"HTTP 401: bad key\"}\n\n")) << stream.body;
    EXPECT_FALSE(contains(stream.body, "event: done"));
    EXPECT_EQ(client.get("/api/v1/sessions/" + id).json()["message_count"], 4);

    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(program.signalAndFinish(SIGTERM, took).exit_code, 0);
}

TEST(WebServiceProgram, SignalAtAnyMomentOfStartUpEndsWithExitCodeZero) {
    struct Case {
        const char* after;  // the signal follows this start-up output
        int signal;
    };
    for (const Case& c :
         {Case{"Connecting to: ", SIGINT}, Case{"[Auth] ", SIGTERM}, Case{"[Web] Server listening", SIGINT}}) {
        SCOPED_TRACE(c.after);
        WebProgram program;
        ASSERT_TRUE(program.runner().waitUntil(
            [&](const std::string& out, const std::string& err) { return contains(out + err, c.after); },
            std::chrono::seconds(30)));
        std::chrono::steady_clock::duration took{};
        const ProgramResult result = program.signalAndFinish(c.signal, took);
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }
}

TEST(WebServiceProgram, SecondProgramOnATakenPortKeepsItsConsole) {
    WebProgram first;
    ASSERT_TRUE(first.waitUntilServing()) << first.runner().err();

    WebProgram second({}, {{"port", first.port()}});
    second.model.enqueue(Reply::json(200, FakeModelServer::completionBody("console still works")));
    second.runner().write("hello\n/history\nexit\n");
    const ProgramResult result = second.runner().finish(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(contains(result.err, listeningLine(first.port())));
    EXPECT_FALSE(contains(result.err, "[HttpServer] Listening on"));
    EXPECT_TRUE(contains(result.out, "AI: console still works\n"));
    EXPECT_TRUE(contains(result.out, "[History: 2 messages]"));
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));

    EXPECT_EQ(first.client().get("/api/v1/health").json()["sessions"], 1);  // still the first one's
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(first.signalAndFinish(SIGTERM, took).exit_code, 0);
}

TEST(WebServiceProgram, AuthenticationLineFollowsTheHost) {
    struct Case {
        json web;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{{"host", "127.0.0.2"}, {"api_token", "t0ken"}},
         "[Auth] prod mode (host=127.0.0.2) - Bearer token required\n"},
        // Only the exact loopback names are dev mode.
        {{{"host", "LOCALHOST"}}, "[Auth] prod mode but token is empty - all /api/* requests will be REJECTED\n"},
        {json::object(), "[Auth] dev mode (loopback host) - token check skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.web.dump());
        WebProgram program({}, c.web);
        program.runner().write("exit\n");
        const ProgramResult result = program.runner().finish(std::chrono::seconds(30));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.err, c.line)) << result.err;
        EXPECT_TRUE(contains(result.err, "[Web] Server listening on http://" + c.web.value("host", "127.0.0.1") + ":" +
                                             std::to_string(program.port()) + "/\n"));
        EXPECT_TRUE(contains(result.out, "Goodbye!\n"));
    }
}

TEST(WebServiceProgram, WronglyTypedWebSettingsAreReportedByKey) {
    WebProgram program({}, {{"rate_limit", {{"requests_per_minute", "many"}}}, {"cors_allow_origins", "*"}});
    program.runner().write("exit\n");
    const ProgramResult result = program.runner().finish(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0);
    for (const char* key : {"web.rate_limit.requests_per_minute", "web.cors_allow_origins"}) {
        EXPECT_TRUE(contains(result.err, std::string("[Config] Warning: config key ") + key)) << key << result.err;
    }
}

}  // namespace
