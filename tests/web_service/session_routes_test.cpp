// Session and chat routes against the scripted model server, over a real loopback server.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "web_service/api_test_server.h"

using nlohmann::json;

namespace {

using Reply = FakeModelServer::Reply;

// Every route refuses a session in use with the same body, as the streamed chat does.
const json kBusy = routeError(409, "session_busy", "session is in use; try again once its current turn has ended");

// Waits (bounded) until the model server has received `count` requests.
bool waitForModelRequests(const FakeModelServer& model, std::size_t count) {
    // The wait is capped at ten seconds and polls every two milliseconds; it returns false rather
    // than hanging, so a caller can ASSERT on it when the model server never sees the request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model.requests().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An empty body, malformed JSON and an empty system_prompt all still create a session with 201;
// only a non-empty prompt replaces the default.
TEST(WebSessionRoutes, CreateGivesSessionWithItsPromptOrTheDefault) {
    ApiTestServer api;
    HttpTestClient client = api.client();
    for (const char* body : {"", "{not json", R"({"system_prompt":""})", R"({"system_prompt":"Be brief."})"}) {
        SCOPED_TRACE(body);
        const HttpTestResponse created = client.post("/api/v1/sessions", body);
        ASSERT_EQ(created.status, 201);
        const json reply = created.json();
        // The create reply carries exactly one key, session_id.
        ASSERT_EQ(reply.size(), 1u);
        const std::string id = reply["session_id"];

        // Each chat uses one scripted reply, so it is queued before the post.
        api.model.enqueue(Reply::json(200, FakeModelServer::completionBody("ok")));
        ASSERT_EQ(client.post("/api/v1/chat", chatBody("hi", id)).status, 200);
        // The model's last request is this chat's, and its first message is the system prompt.
        const json sent = json::parse(api.model.requests().back().body);
        // Only the fourth body contains "Be brief."; the other three, including the empty prompt,
        // expect kDefaultSystemPrompt.
        const std::string expected =
            std::string(body).find("Be brief.") != std::string::npos ? "Be brief." : quorvel::kDefaultSystemPrompt;
        EXPECT_EQ(sent["messages"][0], (json{{"role", "system"}, {"content", expected}}));
    }
}

// The id is a well-formed UUID that was never created; each route gives code session_not_found but
// its own message text.
TEST(WebSessionRoutes, UnknownIdsAnswer404WithTheirTexts) {
    ApiTestServer api;
    HttpTestClient client = api.client();
    const std::string path = "/api/v1/sessions/00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(client.get(path).json(), routeError(404, "session_not_found", "session_id does not exist"));
    EXPECT_EQ(client.del(path).json(), routeError(404, "session_not_found", "no such session"));
    EXPECT_EQ(client.post(path + "/clear", "").json(), routeError(404, "session_not_found", "no such session"));
    // A chat naming a malformed id like "nope" is also a 404, not a validation error.
    const HttpTestResponse chat = client.post("/api/v1/chat", chatBody("hi", "nope"));
    EXPECT_EQ(chat.status, 404);
    EXPECT_EQ(chat.json(), routeError(404, "session_not_found", "invalid session_id"));
    // Repeating the GET still gives 404, so failed lookups made no session.
    EXPECT_EQ(client.get(path).status, 404);
    // No lookup failure reached the model.
    EXPECT_TRUE(api.model.requests().empty());
}

TEST(WebSessionRoutes, ChatRunsToolsThenShowClearAndDelete) {
    ScratchDir dir;
    // One byte is written so that read_file has a real file to read between the two model replies.
    const std::string target = dir / "seen.txt";
    writeBytes(target, "x");
    ApiTestServer api;
    HttpTestClient client = api.client();
    // The first reply has empty content and one call with id c1; its arguments are the JSON text
    // of {"path": target}, and the second reply ends the turn with "done".
    api.model.enqueue(
        Reply::json(200, FakeModelServer::completionBody(
                             "", {FakeModelServer::toolCall("c1", "read_file", json{{"path", target}}.dump())})));
    api.model.enqueue(Reply::json(200, FakeModelServer::completionBody("done")));

    // No session named (or an empty one): a new one is made and named in the reply.
    const HttpTestResponse chat = client.post("/api/v1/chat", R"({"message":"look","session_id":""})");
    // The response body is printed on failure to show the server's error.
    ASSERT_EQ(chat.status, 200) << chat.body;
    const json reply = chat.json();
    const std::string id = reply["session_id"];
    EXPECT_EQ(reply["reply"], "done");
    // The reply's tool_calls is expected to be an empty array even though read_file ran.
    EXPECT_EQ(reply["tool_calls"], json::array());  // whatever tools the turn ran

    const json shown = client.get("/api/v1/sessions/" + id).json();
    EXPECT_EQ(shown["session_id"], id);
    ASSERT_EQ(shown["message_count"], 4);  // user, assistant call, tool result, assistant
    EXPECT_EQ(shown["history"].size(), 4u);
    EXPECT_EQ(shown["history"][0], (json{{"role", "user"}, {"content", "look"}}));
    // Index 2 is the tool result, which carries the id of the call it answers.
    EXPECT_EQ(shown["history"][2]["tool_call_id"], "c1");

    // The listing counts the same four messages under msg_count.
    const json listed = client.get("/api/v1/sessions").json();
    EXPECT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["sessions"][0]["id"], id);
    EXPECT_EQ(listed["sessions"][0]["msg_count"], 4);
    // Each listing entry has exactly four keys; only id and msg_count are checked by name.
    EXPECT_EQ(listed["sessions"][0].size(), 4u);

    // Clearing answers ok with the id and keeps the session, now with empty history.
    EXPECT_EQ(client.post("/api/v1/sessions/" + id + "/clear", "").json(), (json{{"ok", true}, {"session_id", id}}));
    EXPECT_EQ(client.get("/api/v1/sessions/" + id).json(),
              (json{{"history", json::array()}, {"message_count", 0}, {"session_id", id}}));

    // A second delete of the same id gives 404, and the listing is empty afterwards.
    EXPECT_EQ(client.del("/api/v1/sessions/" + id).json(), (json{{"ok", true}, {"session_id", id}}));
    EXPECT_EQ(client.del("/api/v1/sessions/" + id).json(), routeError(404, "session_not_found", "no such session"));
    EXPECT_EQ(client.get("/api/v1/sessions").json(), (json{{"count", 0}, {"sessions", json::array()}}));
}

// The 400 cases are a missing, empty or unparsable message and share one body. A wrongly typed
// message, a null session_id or a non-object body give 500 internal_error instead.
TEST(WebSessionRoutes, ChatBodyErrors) {
    ApiTestServer api;
    HttpTestClient client = api.client();
    struct Case {
        const char* body;
        int status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"{}", 400, "validation_error"},
        {R"({"message":""})", 400, "validation_error"},
        {"not json", 400, "validation_error"},
        {"", 400, "validation_error"},
        {R"({"message":5})", 500, "internal_error"},
        {R"({"message":"hi","session_id":null})", 500, "internal_error"},
        {"[1]", 500, "internal_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case uses a fresh client.
        const HttpTestResponse reply = api.client().post("/api/v1/chat", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json()["error"]["code"], c.code);
        // Only the 400 cases have their whole body compared.
        if (c.status == 400) {
            EXPECT_EQ(reply.json(), routeError(400, "validation_error", "message is required"));
        }
    }
    // A wrongly typed system_prompt on create is a 500, whereas an unparsable create body still
    // gives 201.
    EXPECT_EQ(client.post("/api/v1/sessions", R"({"system_prompt":7})").status, 500);
    // None of the failed requests made a session or reached the model.
    EXPECT_EQ(api.sessions.count(), 0);  // no session was made by any of them
    EXPECT_TRUE(api.model.requests().empty());
}

// A chat without a session id makes a session each time: at the limit the one idle longest makes
// room, and only a table of sessions all in use refuses.
TEST(WebSessionRoutes, NewSessionsTakeThePlaceOfTheIdlestUntilEveryOneIsInUse) {
    // The 66 chats below go two past the limit of 64.
    ApiTestOptions options;
    options.max_sessions = 64;
    ApiTestServer api(options);
    HttpTestClient client = api.client();
    // Each session keeps its own connection to the model server unless the reply closes it.
    Reply answer = Reply::json(200, FakeModelServer::completionBody("ok"));
    // With the connection closed after each reply, the sessions do not each keep a connection open
    // to the model server.
    answer.headers.emplace("Connection", "close");
    std::vector<std::string> ids;
    // Each chat without an id makes a new session. Chat 65 finds all 64 idle and evicts ids[0],
    // the idlest; chat 66 then evicts ids[1].
    for (int i = 0; i < 66; ++i) {
        api.model.enqueue(answer);
        const HttpTestResponse chat = client.post("/api/v1/chat", chatBody("hi"));
        ASSERT_EQ(chat.status, 200) << i << ": " << chat.body;
        ids.push_back(chat.json()["session_id"]);
    }
    EXPECT_EQ(api.sessions.count(), 64);
    EXPECT_EQ(client.get("/api/v1/sessions/" + ids[0]).status, 404);
    EXPECT_EQ(client.get("/api/v1/sessions/" + ids[1]).status, 404);
    // Surviving sessions hold the user message and the reply, which is 2.
    EXPECT_EQ(client.get("/api/v1/sessions/" + ids[2]).json()["message_count"], 2);
    EXPECT_EQ(client.get("/api/v1/sessions/" + ids.back()).json()["message_count"], 2);

    // A lease is taken on each of the 64 remaining sessions so that every one is in use; each must
    // be granted.
    std::vector<quorvel::SessionLease> held;
    for (const quorvel::SessionInfo& info : api.sessions.list()) {
        held.push_back(api.sessions.acquire(info.id));
        ASSERT_TRUE(held.back());
    }
    // Both session-less create and chat then answer 503 with the same body, and nothing is
    // evicted.
    const json full = routeError(503, "max_concurrent", "max concurrent sessions reached");
    for (const HttpTestResponse& reply :
         {client.post("/api/v1/sessions", "{}"), client.post("/api/v1/chat", chatBody("hi"))}) {
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.json(), full);
    }
    EXPECT_EQ(api.sessions.count(), 64);

    // Releasing one lease makes that session idle, so a create succeeds by taking its place and
    // the count stays 64.
    held.back().release();
    EXPECT_EQ(client.post("/api/v1/sessions", "{}").status, 201);
    EXPECT_EQ(api.sessions.count(), 64);
}

// enabled_toolsets is set to the string "core" rather than the type read during the turn. The
// exception becomes a 502 llm_error naming the setting, and the session made for the chat is still
// reported.
TEST(WebSessionRoutes, ExceptionOfTheTurnAnswers502) {
    // A wrongly typed setting read during the turn throws out of it.
    ApiTestServer api(withConfig({{"tools", {{"enabled_toolsets", "core"}}}}));
    const HttpTestResponse reply = api.client().post("/api/v1/chat", chatBody("hi"));
    EXPECT_EQ(reply.status, 502);
    const json body = reply.json();
    EXPECT_EQ(body["error"]["code"], "llm_error");
    EXPECT_NE(body["error"]["message"].get<std::string>().find("tools.enabled_toolsets"), std::string::npos);
    EXPECT_EQ(body["error"]["http_status"], 502);
    // The reported id is that of the only listed session.
    EXPECT_EQ(body["session_id"], api.client().get("/api/v1/sessions").json()["sessions"][0]["id"]);
}

// A failed model call is a failed turn: an error status in the API's error shape, with the session
// beside it so that the client can go on there; the session keeps the turn as stored.
TEST(WebSessionRoutes, FailedModelCallAnswersAnErrorStatusNamingTheSession) {
    // Each scripted failure gets a fresh server and model.
    for (const FakeModelServer::Failure& failure : FakeModelServer::replyFailures()) {
        SCOPED_TRACE(failure.name);
        ApiTestOptions options;
        // Only the silent server needs a short time-out; for any other a slow answer must not
        // read as one.
        if (failure.timed_out) options.model_timeout = std::chrono::milliseconds(300);
        ApiTestServer api(options);
        failure.script(api.model);
        const HttpTestResponse reply = api.client().post("/api/v1/chat", chatBody("hi"));
        // A timeout maps to 504 llm_timeout; every other failure maps to 502 llm_error.
        const int status = failure.timed_out ? 504 : 502;
        EXPECT_EQ(reply.status, status);
        const json body = reply.json();
        // The body is exactly error and session_id.
        ASSERT_EQ(body.size(), 2u) << body.dump();
        EXPECT_EQ(body["error"]["code"], failure.timed_out ? "llm_timeout" : "llm_error");
        EXPECT_EQ(body["error"]["http_status"], status);
        const std::string message = body["error"]["message"];
        EXPECT_NE(message.find(failure.says), std::string::npos) << message;

        // The session survives the failure with two messages: the user's "hi" and a stored
        // assistant message that contains the error text.
        const json shown = api.client().get("/api/v1/sessions/" + body["session_id"].get<std::string>()).json();
        ASSERT_EQ(shown["message_count"], 2);
        EXPECT_EQ(shown["history"][0]["content"], "hi");
        EXPECT_NE(shown["history"][1]["content"].get<std::string>().find(message), std::string::npos);
    }
}

// At shut-down a turn that waits on the model is cut short, and the server stops promptly.
TEST(WebSessionRoutes, ServerStopCutsARunningTurnShortWith503) {
    ApiTestServer api;
    // The model reply is delayed far beyond the three-second bound checked after stop.
    api.model.enqueue(Reply::delayed(20000, Reply::json(200, FakeModelServer::completionBody("late"))));
    auto turn = std::async(std::launch::async, [&] { return api.client(30).post("/api/v1/chat", chatBody("hi")); });
    // Waiting until the model holds the request makes stop hit a turn in progress, not one that
    // has not yet started.
    ASSERT_TRUE(waitForModelRequests(api.model, 1));

    const auto stopped = std::chrono::steady_clock::now();
    // stop must report success, and the turn must return within three seconds of it.
    EXPECT_TRUE(api.running->stop());
    const HttpTestResponse reply = turn.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    // The cut turn answers 503 shutting_down, still names its session, and the model saw only the
    // one request.
    EXPECT_EQ(reply.status, 503);
    const json body = reply.json();
    EXPECT_EQ(body["error"],
              (json{{"code", "shutting_down"}, {"http_status", 503}, {"message", "server is shutting down"}}));
    EXPECT_TRUE(body.contains("session_id"));
    EXPECT_EQ(api.model.requests().size(), 1u);
}

TEST(WebSessionRoutes, SessionHeldElsewhereIsBusyForChatClearAndDelete) {
    ApiTestServer api;
    HttpTestClient client = api.client();
    const std::string id = api.createSession();
    // As the console holds its session for the whole run.
    quorvel::SessionLease held = api.sessions.acquire(id);
    ASSERT_TRUE(held);
    const std::string path = "/api/v1/sessions/" + id;
    // Chat, clear and delete each answer 409 at once with kBusy.
    for (const HttpTestResponse& reply :
         {client.post("/api/v1/chat", chatBody("hi", id)), client.post(path + "/clear", ""), client.del(path)}) {
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.json(), kBusy);
    }
    EXPECT_EQ(client.get(path).status, 200);  // shown between turns
    EXPECT_EQ(client.get("/api/v1/sessions").json()["count"], 1);
    EXPECT_TRUE(api.model.requests().empty());

    // After release, the session is idle again and can be deleted.
    held.release();
    EXPECT_EQ(client.del(path).status, 200);
}

// A turn whose model reply is held back for 5000 holds the session. Unlike a lease held elsewhere,
// it makes even the GET busy.
TEST(WebSessionRoutes, RunningTurnMakesEveryOtherUseOfTheSessionBusyAtOnce) {
    ApiTestServer api;
    const std::string id = api.createSession();
    api.model.enqueue(Reply::delayed(5000, Reply::json(200, FakeModelServer::completionBody("slow"))));
    auto turn =
        std::async(std::launch::async, [&] { return api.client().post("/api/v1/chat", chatBody("first", id)); });
    ASSERT_TRUE(waitForModelRequests(api.model, 1));

    HttpTestClient client = api.client();
    const std::string path = "/api/v1/sessions/" + id;
    for (const HttpTestResponse& reply : {client.post("/api/v1/chat", chatBody("second", id)), client.get(path),
                                          client.post(path + "/clear", ""), client.del(path)}) {
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.json(), kBusy);
    }
    EXPECT_EQ(turn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // none of them waited for it
    // The listing still counts the messages as they were before the turn.
    EXPECT_EQ(client.get("/api/v1/sessions").json()["sessions"][0]["msg_count"], 0);

    // Once the turn ends it answers "slow", the second chat never reached the model, and the
    // history holds the first turn's two messages.
    const HttpTestResponse first = turn.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.json()["reply"], "slow");
    EXPECT_EQ(api.model.requests().size(), 1u);
    const json shown = client.get(path).json();
    EXPECT_EQ(shown["message_count"], 2);
    EXPECT_EQ(shown["history"][0]["content"], "first");
}

}  // namespace
