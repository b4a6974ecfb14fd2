// The streamed chat route over a real loopback server, against the scripted model server.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_parse.h"
#include "web_service/api_test_server.h"
#include "web_service/routes/chat_stream_route.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using Reply = FakeModelServer::Reply;

// One parsed server-sent event: the name from its "event:" line and its "data:" line parsed as
// JSON.
struct SseEvent {
    std::string name;
    json data;
};

// Splits a stream written exactly as "event: NAME\ndata: JSON\n\n" per event; anything else
// fails the test.
std::vector<SseEvent> parseEvents(const std::string& body) {
    // Walks the body one event at a time; an empty body gives no events and no failure.
    std::vector<SseEvent> events;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t end = body.find("\n\n", pos);
        const std::size_t lineEnd = body.find('\n', pos);
        // An event must start with "event: ", its second line must start with "data: ", and the
        // first newline after the data line must begin the blank line, so data is exactly one
        // line.
        if (end == std::string::npos || body.compare(pos, 7, "event: ") != 0 ||
            body.compare(lineEnd + 1, 6, "data: ") != 0 || body.find('\n', lineEnd + 1) != end) {
            // The failure is non-fatal and parsing stops here, so the caller gets the events read
            // so far and its own name checks report the rest.
            ADD_FAILURE() << "not an event at byte " << pos << ": " << body.substr(pos);
            break;
        }
        // For "event: meta\ndata: {}\n\n": lineEnd is 11 and end is 20, so the name is the 4 bytes
        // from 7, "meta", and the data is the 2 bytes from 18 (newline plus "data: "), "{}".
        events.push_back(
            {body.substr(pos + 7, lineEnd - pos - 7), parseJson(body.substr(lineEnd + 7, end - lineEnd - 7))});
        // Skips both newlines of the blank line, to the next event or the end.
        pos = end + 2;
    }
    return events;
}

// Event names in arrival order, so a test can compare the whole sequence at once.
std::vector<std::string> namesOf(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const SseEvent& event : events) names.push_back(event.name);
    return names;
}

// What one streamed POST returned; a default time point means the moment was never reached.
struct StreamResult {
    int status = 0;
    httplib::Headers headers;
    std::string body;
    Clock::time_point started;
    Clock::time_point first_delta;  // when the first delta event had fully arrived
    Clock::time_point ended;

    // Parsed on each call, so a malformed body fails the test where events are read.
    std::vector<SseEvent> events() const { return parseEvents(body); }
    // Collects every value sent under the name, so a header sent twice shows up as two entries
    // rather than being hidden.
    std::vector<std::string> headerValues(const std::string& name) const {
        std::vector<std::string> values;
        auto [from, to] = headers.equal_range(name);
        for (auto it = from; it != to; ++it) values.push_back(it->second);
        return values;
    }
};

// POSTs to the streamed chat and reads the body as it arrives. `keep` sees the body so far after
// every block; false closes the connection.
StreamResult postStream(int port, const std::string& body, const std::function<bool(const std::string&)>& keep = {}) {
    // Each call uses a new client and connection, independent of the server's other clients.
    httplib::Client client("127.0.0.1", port);
    // Fifteen seconds is longer than the default ten-second model time-out, so a model that times
    // out ends in an error event before the client gives up reading.
    client.set_read_timeout(15, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/chat/stream";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    // A compressed event stream would hold pieces back until the compressor flushes.
    req.set_header("Accept-Encoding", "gzip, deflate, br");
    StreamResult result;
    // Called once the status line and headers are in, before any body; returning true keeps
    // reading.
    req.response_handler = [&](const httplib::Response& res) {
        result.status = res.status;
        result.headers = res.headers;
        return true;
    };
    // Called once per received block; an event can be split across blocks, so checks look at the
    // whole body so far.
    req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
        result.body.append(data, length);
        // The first delta counts only once a blank line follows its start, i.e. once that whole
        // event has arrived, and the time is taken only once.
        if (result.first_delta == Clock::time_point() && result.body.find("event: delta\n") != std::string::npos &&
            result.body.rfind("\n\n") > result.body.find("event: delta\n")) {
            result.first_delta = Clock::now();
        }
        // Without a keep callback every block is accepted; a false return makes the client stop
        // reading and close the connection.
        return !keep || keep(result.body);
    };
    result.started = Clock::now();
    // Blocks until the body ends, the receiver stops it or the read times out; the result is not
    // checked, so status stays 0 if no response came.
    client.send(req);
    result.ended = Clock::now();
    return result;
}

// One chunk of the model's own stream that carries text.
std::string textEvent(const std::string& text) { return FakeModelServer::sseEvent(FakeModelServer::textChunk(text)); }

// For {"Hel", "lo"} the model sends three chunks: two text events and the done marker; pauseMs is
// handed to the scripted reply.
Reply textStream(const std::vector<std::string>& pieces, int pauseMs = 0) {
    std::vector<std::string> chunks;
    for (const std::string& piece : pieces) chunks.push_back(textEvent(piece));
    chunks.push_back(FakeModelServer::sseDone());
    return Reply::stream(chunks, pauseMs);
}

// Error replies have this shape; json objects compare by key, not by written order.
json errorBody(int status, const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"http_status", status}, {"message", message}}}};
}

// Waits (bounded) until the session can be shown with `count` messages; gives its last reply.
json waitForHistory(const ApiTestServer& api, const std::string& id, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    HttpTestClient client = api.client();
    while (Clock::now() < deadline) {
        const HttpTestResponse shown = client.get("/api/v1/sessions/" + id);
        if (shown.status == 200 && shown.json()["message_count"] == count) return shown.json();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "session " << id << " never showed " << count << " messages";
    return json();
}

// Each bad body must get a JSON error with the charset content type, and no case may create a
// session or reach the model.
TEST(ChatStreamRoute, BadRequestsAnswerJsonErrorsAndCreateNothing) {
    ApiTestServer api;
    struct Case {
        std::string body;
        int status;
        json reply;
    };
    const std::vector<Case> cases = {
        // Unlike /api/v1/chat, a missing or unparsable body is no {}.
        {"", 400, errorBody(400, "validation_error", "body must be JSON")},
        {"{\"message\":", 400, errorBody(400, "validation_error", "body must be JSON")},
        {"{}", 400, errorBody(400, "validation_error", "message is required")},
        {R"({"message":"","session_id":"x"})", 400, errorBody(400, "validation_error", "message is required")},
        {R"({"message":"hi","session_id":"no-such-id"})", 404,
         errorBody(404, "session_not_found", "invalid session_id")},
    };
    for (const Case& c : cases) {
        const StreamResult result = postStream(api.port(), c.body);
        EXPECT_EQ(result.status, c.status) << c.body;
        // The whole parsed error body must match, not just the status.
        EXPECT_EQ(parseJsonOrDiscarded(result.body), c.reply) << c.body;
        // Exactly one Content-Type value, so a streaming header is not added on top of the JSON
        // one.
        EXPECT_EQ(result.headerValues("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    }
    // Wrongly typed fields are the server's 500.
    for (const char* body : {R"({"message":5})", R"({"message":"hi","session_id":null})", "[1]"}) {
        const StreamResult result = postStream(api.port(), body);
        EXPECT_EQ(result.status, 500) << body;
        EXPECT_EQ(parseJsonOrDiscarded(result.body)["error"]["code"], "internal_error") << body;
    }
    // Checked after all cases: none of them left a session behind or asked the model anything.
    EXPECT_EQ(api.sessions.count(), 0);
    EXPECT_TRUE(api.model.requests().empty());
}

// With room for one session and that one leased by the test, a new chat has nowhere to go (503)
// and a chat to that session finds it busy (409).
TEST(ChatStreamRoute, FullTableAnswers503AndBusySession409) {
    ApiTestOptions options;
    options.max_sessions = 1;
    ApiTestServer api(options);
    // Fills the only slot in the session table.
    const std::string id = api.createSession();
    ASSERT_FALSE(id.empty());
    quorvel::SessionLease held = api.sessions.acquire(id);  // as the console holds its own
    ASSERT_TRUE(held);

    // The one session is in use, so none can make room for a new one.
    StreamResult full = postStream(api.port(), chatBody("hi"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(parseJsonOrDiscarded(full.body), errorBody(503, "max_concurrent", "max concurrent sessions reached"));

    const StreamResult busy = postStream(api.port(), chatBody("hi", id));
    EXPECT_EQ(busy.status, 409);
    const json refusal = errorBody(409, "session_busy", "session is in use; try again once its current turn has ended");
    EXPECT_EQ(parseJsonOrDiscarded(busy.body), refusal);
    // The plain chat refuses a busy session in the same words.
    EXPECT_EQ(api.client().post("/api/v1/chat", chatBody("hi", id)).json(), refusal);
    // Neither refusal reached the model.
    EXPECT_TRUE(api.model.requests().empty());

    // Once the lease is given back the same session is accepted; the queued reply lets the turn
    // finish.
    held.release();
    api.model.enqueue(textStream({"ok"}));
    EXPECT_EQ(postStream(api.port(), chatBody("hi", id)).status, 200);
}

// A two-piece reply to a new session gives meta, one delta per piece, then done, with the
// streaming headers and no compression even though the request offered gzip, deflate and br.
TEST(ChatStreamRoute, TwoPiecesGiveMetaDeltaDeltaDoneForANewListedSession) {
    ApiTestServer api;
    api.model.enqueue(textStream({"Hel", "lo"}));
    const StreamResult result = postStream(api.port(), chatBody("hi"));
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.headerValues("Content-Type"), std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(result.headerValues("Cache-Control"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(result.headerValues("X-Accel-Buffering"), std::vector<std::string>{"no"});
    EXPECT_TRUE(result.headerValues("Content-Encoding").empty());

    const std::vector<SseEvent> events = result.events();
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"meta", "delta", "delta", "done"}));
    // The meta event carries the new session's id, needed to build the exact expected body.
    const std::string id = events[0].data["session_id"];
    // The done event's keys appear sorted because nlohmann::json objects are ordered by key by
    // default; reply is the joined pieces.
    EXPECT_EQ(result.body, "event: meta\ndata: {\"session_id\":\"" + id +
                               "\"}\n\n"
                               "event: delta\ndata: {\"text\":\"Hel\"}\n\n"
                               "event: delta\ndata: {\"text\":\"lo\"}\n\n"
                               "event: done\ndata: {\"elapsed_ms\":0,\"ok\":true,\"reply\":\"Hello\"}\n\n");

    const json listed = api.client().get("/api/v1/sessions").json();
    ASSERT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["sessions"][0]["id"], id);
    // Two messages: the user's and the assistant's.
    EXPECT_EQ(listed["sessions"][0]["msg_count"], 2);

    // The session is free as soon as done has been read: the next turn is not refused.
    api.model.enqueue(textStream({"again"}));
    // A second turn on the same session is not refused as busy, and it adds two more messages,
    // four in all.
    const StreamResult next = postStream(api.port(), chatBody("more", id));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(namesOf(next.events()), (std::vector<std::string>{"meta", "delta", "done"}));
    EXPECT_EQ(api.client().get("/api/v1/sessions/" + id).json()["message_count"], 4);
}

// The first model round streams text and then two tool calls; the arguments of call 0 arrive in
// two pieces, and the later piece has an empty id and name, so it continues call 0 by index. Both
// tool names are unknown, so each result is an error, and the second queued reply answers the next
// round.
TEST(ChatStreamRoute, ToolCallsAreStreamedBetweenTheRounds) {
    ApiTestServer api;
    api.model.enqueue(Reply::stream(
        {textEvent("Looking"), FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(0, "c1", "no_such_a", "{\"pa")),
         FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(1, "c2", "no_such_b", "{\"q\":1}")),
         FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(0, "", "", "th\":\"x\"}")),
         FakeModelServer::sseDone()}));
    api.model.enqueue(textStream({"Done"}));
    const std::vector<SseEvent> events = postStream(api.port(), chatBody("go")).events();
    // Each call is followed by its result before the next call, in index order; the second round's
    // text follows.
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"meta", "delta", "tool", "tool_result", "tool", "tool_result",
                                                         "delta", "done"}));
    EXPECT_EQ(events[1].data, (json{{"text", "Looking"}}));
    // The two argument pieces joined give {"path":"x"}.
    EXPECT_EQ(events[2].data, (json{{"arguments", {{"path", "x"}}}, {"id", "c1"}, {"name", "no_such_a"}}));
    EXPECT_EQ(events[4].data, (json{{"arguments", {{"q", 1}}}, {"id", "c2"}, {"name", "no_such_b"}}));
    for (const SseEvent* result : {&events[3], &events[5]}) {
        EXPECT_EQ(result->data["is_error"], true);  // no such tool
        EXPECT_FALSE(result->data["result"].get<std::string>().empty());
    }
    EXPECT_EQ(events[3].data["id"], "c1");
    EXPECT_EQ(events[5].data["name"], "no_such_b");
    EXPECT_EQ(events[6].data, (json{{"text", "Done"}}));
    // The done reply joins the text of both rounds.
    EXPECT_EQ(events[7].data["reply"], "LookingDone");
}

// A failed model call fails the turn: after the notice (and whatever was already shown) the stream
// ends with the error carrying what went wrong, never with done.
TEST(ChatStreamRoute, FailedModelCallEndsWithTheErrorEvent) {
    // Each scripted failure of the model's stream runs against a new server, so a failure's queued
    // replies and requests stay separate.
    for (const FakeModelServer::Failure& failure : FakeModelServer::streamFailures()) {
        SCOPED_TRACE(failure.name);
        ApiTestOptions options;
        // Only the silent server needs a short time-out; for any other a slow answer must not
        // read as one.
        if (failure.timed_out) options.model_timeout = std::chrono::milliseconds(300);
        ApiTestServer api(options);
        failure.script(api.model);
        const std::vector<SseEvent> events = postStream(api.port(), chatBody("hi")).events();
        // At least meta, the error notice as a delta, and the error itself.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().name, "meta");
        ASSERT_EQ(events.back().name, "error");
        const std::string message = events.back().data["message"];
        EXPECT_NE(message.find(failure.says), std::string::npos) << message;
        // The last delta shows the same message to the reader, wrapped as "\n[Error: ...]\n".
        const SseEvent& notice = events[events.size() - 2];
        EXPECT_EQ(notice.data, (json{{"text", "\n[Error: " + message + "]\n"}}));
        for (const SseEvent& event : events) EXPECT_NE(event.name, "done");
        // The tool call that a cut stream had begun did not run: nothing more was asked.
        EXPECT_LE(api.model.requests().size(), 1u);
        // Even a failed turn leaves two messages, the second from the assistant.
        const json shown = waitForHistory(api, events[0].data["session_id"], 2);
        EXPECT_EQ(shown["history"][1]["role"], "assistant");
    }
}

// Only the model client's own error fails a round: a reply may well begin with "Error:".
TEST(ChatStreamRoute, GoodReplyThatBeginsWithErrorIsStreamedAndReturnedExactly) {
    // A reply whose text begins with "Error:" is still a good reply: it streams as deltas and ends
    // with done, on both the streamed and the plain chat route.
    ApiTestServer api;
    const std::string text = "Error: the file you named does not exist.";
    api.model.enqueue(textStream({"Error: the file ", "you named does not exist."}));
    const std::vector<SseEvent> events = postStream(api.port(), chatBody("hi")).events();
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"meta", "delta", "delta", "done"}));
    EXPECT_EQ(events[3].data, (json{{"elapsed_ms", 0}, {"ok", true}, {"reply", text}}));

    // The plain chat route gets a whole completion rather than a stream and must return the same
    // text.
    api.model.enqueue(Reply::json(200, FakeModelServer::completionBody(text)));
    const HttpTestResponse whole = api.client().post("/api/v1/chat", chatBody("hi"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.json()["reply"], text);
}

// A turn that ends in an error text of its own ends the stream with that text as the error.
TEST(ChatStreamRoute, TurnEndingInAnErrorTextEndsWithTheErrorEvent) {
    // Each case gives a configuration, the model replies to queue, the expected event names, the
    // final error message, and how many messages stay stored.
    struct Case {
        const char* what;
        nlohmann::json config;
        std::vector<Reply> replies;
        std::vector<std::string> names;
        std::string message;
        std::size_t stored;  // messages in the history afterwards
    };
    // A stream holding only the done marker, i.e. a reply with no text; four are queued so each
    // retry meets one too.
    const Reply empty = Reply::stream({FakeModelServer::sseDone()});
    const Reply toolCall = Reply::stream(
        {textEvent("Looking"), FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(0, "c1", "no_such", "{}")),
         FakeModelServer::sseDone()});
    // clang-format off
    const std::vector<Case> cases = {
        {"empty replies", json::object(), {empty, empty, empty, empty}, {"meta", "error"},
         "Error: LLM returned empty response after retries.", 1},
        {"iteration limit", {{"agent", {{"max_iterations", 0}}}}, {toolCall}, {"meta", "delta", "error"},
         "Looking\n[Error: max iterations reached, stopping tool loop]", 2},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a server built with its own configuration.
        ApiTestServer api(withConfig(c.config));
        for (const Reply& reply : c.replies) api.model.enqueue(reply);
        const std::vector<SseEvent> events = postStream(api.port(), chatBody("hi")).events();
        // The empty case streams no delta at all; with max_iterations 0 the tool-call reply shows
        // its text and then the error, without running the tool.
        ASSERT_EQ(namesOf(events), c.names);
        EXPECT_EQ(events.back().data, (json{{"message", c.message}}));
        // The empty case keeps only the user message; the limit case also keeps the assistant
        // text.
        waitForHistory(api, events[0].data["session_id"], c.stored);
    }
}

// enabled_toolsets is a string where the turn reads it otherwise, so the turn throws; the stream
// still ends with one error naming the setting.
TEST(ChatStreamRoute, ExceptionOfTheTurnEndsWithOneErrorEvent) {
    // A wrongly typed setting read during the turn throws out of it.
    ApiTestServer api(withConfig({{"tools", {{"enabled_toolsets", "core"}}}}));
    const std::vector<SseEvent> events = postStream(api.port(), chatBody("hi")).events();
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"meta", "error"}));
    EXPECT_NE(events[1].data["message"].get<std::string>().find("tools.enabled_toolsets"), std::string::npos);
    // The user message the turn had added stays, and the session is free again.
    const json shown = waitForHistory(api, events[0].data["session_id"], 1);
    EXPECT_EQ(shown["history"][0]["content"], "hi");
}

// The route is registered by hand so the handler's third argument can be a callable that throws
// with a 0xFF byte, which is not valid UTF-8 on its own.
TEST(ChatStreamRoute, ExceptionTextThatIsNotUtf8StillGivesTheErrorEvent) {
    FakeModelServer model;
    Config config;
    ToolExecutor executor;
    quorvel::SessionManager sessions;
    // Same model server address and limits as the test server, with room for four sessions.
    sessions.configure(model.baseUrl(), "m", 10, 10, &executor, &config, {}, nullptr, 4);
    quorvel::HttpServer server("127.0.0.1", 0);
    server.PostRaw("/api/v1/chat/stream", [&](const httplib::Request& req, httplib::Response& res) {
        quorvel::chatStreamHandler(req, res, sessions, []() -> bool { throw std::runtime_error("bad \xff byte"); });
    });
    ListeningServer running(server);
    // The queued reply gives the turn something to answer; its text is never expected in the
    // stream.
    model.enqueue(textStream({"never shown"}));
    const StreamResult result = postStream(running.port(), chatBody("hi"));
    const std::vector<SseEvent> events = result.events();
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{"meta", "error"}));
    EXPECT_EQ(events[1].data["message"], "bad \xC3\xBF byte");  // the byte read as Windows-1252
}

// Five pieces with 200 ms between them on the model's side: if pieces were held back until the
// end, the first delta would arrive just before the end.
TEST(ChatStreamRoute, PiecesReachTheClientWhileTheModelStillStreams) {
    ApiTestServer api;
    api.model.enqueue(textStream({"a", "b", "c", "d", "e"}, 200));
    const StreamResult result = postStream(api.port(), chatBody("hi"));
    ASSERT_EQ(namesOf(result.events()),
              (std::vector<std::string>{"meta", "delta", "delta", "delta", "delta", "delta", "done"}));
    ASSERT_NE(result.first_delta, Clock::time_point());
    // Four more pauses of 200 ms follow the first piece on the model's side.
    EXPECT_GE(result.ended - result.first_delta, std::chrono::milliseconds(600));
}

// The client closes as soon as meta has arrived; the turn must still run to the end and store the
// full reply.
TEST(ChatStreamRoute, ClientGoneAfterMetaLeavesTheTurnToComplete) {
    ApiTestServer api;
    api.model.enqueue(textStream({"one ", "two ", "three"}, 100));
    // Returns false once meta is in, which ends the read.
    const StreamResult result = postStream(api.port(), chatBody("hi"), [](const std::string& body) {
        return body.find("event: meta\n") == std::string::npos;
    });
    const std::vector<SseEvent> events = result.events();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events[0].name, "meta");
    const json shown = waitForHistory(api, events[0].data["session_id"], 2);
    // The stored reply is the three pieces joined, though none was delivered.
    EXPECT_EQ(shown["history"][1], (json{{"role", "assistant"}, {"content", "one two three"}}));
}

// Whether the model keeps sending pieces or has gone silent: the stop ends the turn with the error.
TEST(ChatStreamRoute, ServerStopEndsARunningStreamPromptly) {
    // 150 pieces with 200 ms pauses last thirty seconds; with 30000 ms only the first piece
    // arrives before a long silence.
    for (const int pauseMs : {200, 30000}) {  // thirty seconds of pieces, or one piece and silence
        SCOPED_TRACE(pauseMs);
        ApiTestServer api;
        std::vector<std::string> pieces(150, "x");
        api.model.enqueue(textStream(pieces, pauseMs));
        const StreamResult result = postStream(api.port(), chatBody("hi"), [&](const std::string& body) {
            // Stops the server from the client's reading thread once a delta is in; it is called
            // again on every later block, and reading continues until the server ends the stream.
            if (body.find("event: delta\n") != std::string::npos) api.server.stop();
            return true;
        });
        // Well below the thirty seconds the model's stream would take.
        EXPECT_LT(result.ended - result.started, std::chrono::seconds(10));
        const std::vector<SseEvent> events = result.events();
        // At least meta, one delta and the final error.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.back().name, "error");
        EXPECT_EQ(events.back().data["message"], "server is shutting down");
        const auto stopStarted = Clock::now();
        // Stopping the listener afterwards must succeed and not hang on the ended turn.
        EXPECT_TRUE(api.running->stop());
        EXPECT_LT(Clock::now() - stopStarted, std::chrono::seconds(10));
    }
}

// Calling the handler directly, without any server, shows the lease it takes is given back when
// the response is dropped unsent.
TEST(ChatStreamRoute, StreamDroppedWithoutRunningFreesTheSession) {
    ApiTestServer api;
    const std::string id = api.createSession();
    {
        httplib::Request req;
        req.body = chatBody("hi", id);
        httplib::Response res;
        // The handler takes the session's lease and sets headers, but the response's content is
        // never run here.
        quorvel::chatStreamHandler(req, res, api.sessions);
        EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
        // While the response lives, the session is held: acquiring it again reports Busy.
        EXPECT_EQ(api.sessions.acquire(id).status(), quorvel::SessionStatus::Busy);
    }  // the server would drop the response like this when the client is gone before the headers
    // After the response is destroyed at the end of the block the session can be acquired again,
    // and the model was never called.
    EXPECT_TRUE(api.sessions.acquire(id));
    EXPECT_TRUE(api.model.requests().empty());
}

// The callback on its own, with a sink that records every write.
class RecordingSink {
public:
    RecordingSink() {
        // Captures this, so a RecordingSink must not be copied or moved: the copy's sink would
        // still write to the original.
        sink.write = [this](const char* data, std::size_t length) {
            writes.emplace_back(data, length);
            return true;
        };
    }
    httplib::DataSink sink;
    std::vector<std::string> writes;
};

// An event with no text writes nothing and still returns true; a delta or tool event is exactly
// one write, and only delta text is added to the reply.
TEST(ChatStreamEvent, EachEventIsOneWriteAndEmptyTextNone) {
    RecordingSink recorder;
    std::string reply = "so far ";
    StreamEvent empty;
    EXPECT_TRUE(quorvel::onStreamEvent(empty, recorder.sink, reply));
    EXPECT_TRUE(recorder.writes.empty());

    StreamEvent delta;
    // The two bytes of é pass through the event unescaped.
    delta.content = "h\xC3\xA9";
    quorvel::onStreamEvent(delta, recorder.sink, reply);
    StreamEvent tool;
    tool.type = StreamEventType::Tool;
    tool.tool_call_id = "c1";
    tool.tool_name = "read_file";
    tool.tool_args = {{"path", "a.txt"}};
    quorvel::onStreamEvent(tool, recorder.sink, reply);
    EXPECT_EQ(recorder.writes,
              (std::vector<std::string>{
                  "event: delta\ndata: {\"text\":\"h\xC3\xA9\"}\n\n",
                  "event: tool\ndata: {\"arguments\":{\"path\":\"a.txt\"},\"id\":\"c1\",\"name\":\"read_file\"}\n\n"}));
    // The tool event left the reply as it was; only the delta's text was appended.
    EXPECT_EQ(reply, "so far h\xC3\xA9");
}

// Tool results over 500 bytes are cut to the last whole UTF-8 character that fits and marked with
// "... (truncated)".
TEST(ChatStreamEvent, ToolResultIsCutAfter500BytesOnACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string result;
        std::string sent;
    };
    // 499 a plus é would end the cut halfway through é, so it stops at 499; with 498 a the euro
    // sign's three bytes run past 500 and are dropped; with 497 a it ends exactly at 500 and is
    // kept.
    const std::vector<Case> cases = {
        {std::string(500, 'a'), std::string(500, 'a')},
        {std::string(501, 'a'), std::string(500, 'a') + "... (truncated)"},
        {std::string(499, 'a') + "\xC3\xA9", std::string(499, 'a') + "... (truncated)"},  // é at bytes 500-501
        {std::string(498, 'a') + euro + "b", std::string(498, 'a') + "... (truncated)"},  // € at 499-501
        {std::string(497, 'a') + euro + "b", std::string(497, 'a') + euro + "... (truncated)"},
    };
    for (const Case& c : cases) {
        RecordingSink recorder;
        std::string reply;
        StreamEvent event;
        event.type = StreamEventType::ToolResult;
        event.tool_call_id = "c9";
        event.tool_name = "run_command";
        event.tool_result = c.result;
        // The error flag is passed through into the event as is.
        event.is_error = true;
        quorvel::onStreamEvent(event, recorder.sink, reply);
        ASSERT_EQ(recorder.writes.size(), 1u);
        // The single write parses as one well-formed tool_result event.
        const std::vector<SseEvent> events = parseEvents(recorder.writes[0]);
        ASSERT_EQ(namesOf(events), std::vector<std::string>{"tool_result"});
        EXPECT_EQ(events[0].data, (json{{"id", "c9"}, {"is_error", true}, {"name", "run_command"}, {"result", c.sent}}))
            << c.result.size();
        // A tool result never adds to the reply text.
        EXPECT_TRUE(reply.empty());
    }
}

}  // namespace
