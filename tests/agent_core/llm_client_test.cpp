/*
 * Tests LLMClient against a local fake model server: what it sends (request bytes, headers,
 * connection reuse), how it sorts failures into error types, how it retries, and how it reads good
 * and malformed replies. Each test queues the server's replies in order, runs chat or chatStream,
 * then checks the returned LLMResponse, getLastError, the requests the server recorded and the log
 * captured from standard error. Retries never really wait in the fixture's tests: the injected
 * sleep function only records each delay. Only AbortCutsTheWaitBeforeARetry uses a client without
 * that hook, so its wait is real.
 */
#include "agent_core/llm_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model_server.h"
#include "support/text_contains.h"

namespace {

using nlohmann::json;
using Reply = FakeModelServer::Reply;

// The fixture gives each test one server and one client pointed at it, plus the delays and log a
// call produced.
class LLMClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Delays are recorded rather than slept, so retry schedules are checked as lists of
        // seconds (for example {5, 10} after two 503s) with no real waiting.
        client_.setSleepFunction([this](int seconds) { sleeps_.push_back(seconds); });
    }

    // One chat with a single user message; its standard error goes to `log`.
    LLMResponse chatCapturingLog(const std::vector<ToolDefinition>& tools = {}) {
        // The capture must start before the call and end after it, so log_ holds exactly that
        // call's lines, including any retry messages.
        testing::internal::CaptureStderr();
        LLMResponse response = client_.chat({{"user", "hi", {}, {}}}, tools);
        log_ = testing::internal::GetCapturedStderr();
        return response;
    }

    void enqueueTimes(int times, const Reply& reply) {
        // One reply per attempt the test expects, since the server answers requests in queue
        // order.
        for (int i = 0; i < times; ++i) server_.enqueue(reply);
    }

    // Declared before client_ so that, by member initialization order, the server exists when
    // client_ is built from its baseUrl.
    FakeModelServer server_;
    LLMClient client_{server_.baseUrl(), "test-model"};
    std::vector<int> sleeps_;
    std::string log_;
};

// The body must be compact JSON with keys in sorted order and non-ASCII text written as raw UTF-8.
// Unset optional fields are left out, while the tool message carries both name and tool_call_id.
TEST_F(LLMClientTest, SendsTheConversationAsCompactSortedUtf8) {
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("ok")));
    const std::vector<ChatMessage> messages = {
        {"system", "You are terse.", {}, {}},
        {"user", "Grüße, 世界\n\"quoted\"", {}, {}},
        {"assistant", "", {}, {}},
        {"tool", "42", "call_1", "calc"},
    };
    const LLMResponse response = client_.chat(messages, {});
    EXPECT_EQ(response.content, "ok");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Both headers read as empty, so no API key and no user agent of its own reach the server.
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[0].header("User-Agent"), "");
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"You are terse.","role":"system"},)"
                                R"({"content":"Grüße, 世界\n\"quoted\"","role":"user"},)"
                                R"({"content":"","role":"assistant"},)"
                                R"({"content":"42","name":"calc","role":"tool","tool_call_id":"call_1"}],)"
                                R"("model":"test-model","stream":false})");
}

TEST_F(LLMClientTest, SendsToolsWithAutomaticChoice) {
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("ok")));
    const ToolDefinition tool{
        "read_file", "Reads a file.",
        json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
    // An engaged but empty std::string still writes "tool_call_id":"", unlike the unset {} fields,
    // which write nothing.
    client_.chat({{"user", "hi", std::string(), {}}}, {tool});

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Tools add "tool_choice":"auto" and are wrapped as {"type":"function","function":{...}}; the
    // schema's keys come out sorted too.
    EXPECT_EQ(requests[0].body,
              R"({"messages":[{"content":"hi","role":"user","tool_call_id":""}],"model":"test-model","stream":false,)"
              R"("tool_choice":"auto","tools":[{"function":{"description":"Reads a file.","name":"read_file",)"
              R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},)"
              R"("type":"function"}]})");
}

TEST_F(LLMClientTest, LargeRequestsAskForNoContinueAnswer) {
    // The content is 1.5 MiB (1536 * 1024 bytes), large enough that libcurl would normally add an
    // "Expect: 100-continue" header to the POST.
    const std::vector<ChatMessage> large = {{"user", std::string(1536 * 1024, 'x'), {}, {}}};
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("ok")));
    server_.enqueue(Reply::streamBody(200, "data: [DONE]\n"));
    EXPECT_EQ(client_.chat(large, {}).content, "ok");
    client_.chatStream(large, {}, [](const std::string&) { return true; });
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Expect"), "");
        EXPECT_EQ(json::parse(request.body)["messages"][0]["content"], large[0].content);
    }
}

TEST_F(LLMClientTest, RequestsOfOneClientShareAConnectionAndMatchThoseOfFreshClients) {
    const std::vector<ChatMessage> messages = {{"user", "hi", {}, {}}};
    const ToolDefinition tool{"read_file", "Reads a file.", json{{"type", "object"}}};
    // The same four replies are queued twice, once for the shared client and once for a run of
    // fresh clients, so the two runs can be compared request by request.
    const auto script = [](FakeModelServer& target) {  // one of each kind of request
        target.enqueue(Reply::json(200, FakeModelServer::completionBody("one")));
        // Bytes after the end marker are not read, but the transfer still runs to its end.
        target.enqueue(Reply::streamBody(200, "data: [DONE]\n\ndata: {}\n\n"));
        target.enqueue(Reply::json(401, "denied"));
        target.enqueue(Reply::json(200, FakeModelServer::completionBody("four")));
    };
    const auto run = [&](const std::function<LLMClient&()>& clientFor) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(clientFor().chat(messages, {}).content, "one");
        clientFor().chatStream(messages, {tool}, [](const std::string&) { return true; });
        // An HTTP error (here a non-retryable 401) does not stop the next request from reusing the
        // connection.
        EXPECT_EQ(clientFor().chat(messages, {tool}).content, "Error: HTTP 401: denied");
        EXPECT_EQ(clientFor().chat(messages, {}).content, "four");
        testing::internal::GetCapturedStderr();
    };
    // What a request says, apart from the client's port.
    const auto sent = [](const FakeModelServer::Request& request) {
        json headers = json::object();
        for (const auto& [name, value] : request.headers) {
            // REMOTE_PORT is the one header that differs between connections, so it is dropped
            // before the comparison.
            if (name != "REMOTE_PORT") headers[name] = value;
        }
        return json{request.method, request.path, request.body, headers};
    };

    script(server_);
    run([&]() -> LLMClient& { return client_; });
    script(server_);
    std::vector<std::unique_ptr<LLMClient>> fresh;
    // Every call builds a new client, so each of these four requests opens its own connection;
    // fresh keeps the clients alive until the test ends.
    run([&]() -> LLMClient& {
        return *fresh.emplace_back(std::make_unique<LLMClient>(server_.baseUrl(), "test-model"));
    });

    const auto reused = server_.requests();
    ASSERT_EQ(reused.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // All four requests of the shared client come from the same port as its first, so one
        // kept-alive connection carried them.
        EXPECT_EQ(reused[i].remote_port, reused[0].remote_port);
        // Reusing the connection must not change a single byte of method, path, body or the
        // remaining headers.
        EXPECT_EQ(sent(reused[i]), sent(reused[4 + i]));
        if (i > 0) {
            // Each fresh client's request comes from a different port than the one before it.
            EXPECT_NE(reused[4 + i].remote_port, reused[4 + i - 1].remote_port);
        }
    }
}

TEST_F(LLMClientTest, InvalidUtf8ThrowsAndSendsNothing) {
    // The invalid byte makes serialization throw json::type_error before anything is sent; the
    // call does not turn it into an error text.
    EXPECT_THROW(client_.chat({{"user", "caf\xE9", {}, {}}}, {}), json::type_error);
    EXPECT_TRUE(server_.requests().empty());
}

// One row per failure: the status and body the server returns, the error type expected, the delays
// expected before each retry (their count is the number of retries), and the text the log must end
// with.
struct HttpFailureCase {
    int status;
    std::string body;
    LLMErrorType type;
    std::vector<int> delays;
    std::string last_log_line;
};

TEST_F(LLMClientTest, ClassifiesHttpFailuresAndRetriesOnTheirSchedule) {
    // Every non-retryable case expects this as its last log line.
    const std::string overflow = "[LLMClient] Non-retryable error, giving up\n";
    // clang-format off
    std::vector<HttpFailureCase> cases = {
        {400, "bad request", LLMErrorType::ServerError, {5, 10}, "[LLMClient] All retries exhausted after 2 attempts\n"},
        {400, "Context window is full", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
        {422, "Request size exceeds limit", LLMErrorType::ContextOverflow, {}, overflow},
        {422, "unprocessable", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
        {401, "bad key", LLMErrorType::AuthError, {}, overflow},
        {403, "forbidden", LLMErrorType::AuthError, {}, overflow},
        {429, "slow down", LLMErrorType::RateLimited, {10, 20, 40}, "[LLMClient] All retries exhausted after 3 attempts\n"},
        {404, "no such model", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
        {503, "busy", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
        // Other servers and the proxies in front of them say "too long" in their own ways.
        {413, "<h1>413 Request Entity Too Large</h1>", LLMErrorType::ContextOverflow, {}, overflow},
        {413, "", LLMErrorType::ContextOverflow, {}, overflow},
        {422, "Input validation error: `inputs` tokens + `max_new_tokens` must be <= 8192. Given: 30000 `inputs` tokens "
              "and 1024 `max_new_tokens`", LLMErrorType::ContextOverflow, {}, overflow},
        {422, "Input validation error: `inputs` must have less than 4096 tokens. Given: 5000",
              LLMErrorType::ContextOverflow, {}, overflow},
        {500, R"({"error":"the input length exceeds the context length"})", LLMErrorType::ContextOverflow, {}, overflow},
        {400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it",)"
              R"("type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
              LLMErrorType::ContextOverflow, {}, overflow},
        {502, "This model's maximum context length is 8192 tokens", LLMErrorType::ContextOverflow, {}, overflow},
        {503, "Maximum Context Length exceeded", LLMErrorType::ContextOverflow, {}, overflow},
        // A 5xx is trusted only with those phrases: here "context" is a proxy's time-out.
        {504, "upstream: context deadline exceeded", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
        {500, "input too long for the tokenizer cache", LLMErrorType::ServerError, {5, 10}, "exhausted after 2 attempts\n"},
    };
    // clang-format on
    for (const char* keyword : {"context", "too long", "too many tokens", "maximum context", "prompt too long",
                                "token limit", "context_length", "Request size"}) {
        // Each keyword, lowercase inside a 400 body, must count as overflow. The earlier 400
        // "Context window is full" stays a retried ServerError, so this match is case-sensitive.
        // For 5xx, the 503 "Maximum Context Length" row shows its phrases match regardless of
        // case.
        cases.push_back({400, std::string("error: ") + keyword, LLMErrorType::ContextOverflow, {}, overflow});
    }

    // A fresh server and client per case keep one case's queued replies and last error from
    // leaking into the next.
    for (const HttpFailureCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        FakeModelServer fresh;
        LLMClient failing(fresh.baseUrl(), "test-model");
        std::vector<int> delays;
        failing.setSleepFunction([&](int seconds) { delays.push_back(seconds); });
        // One reply per attempt: {5, 10} means three requests, and {} means one.
        for (size_t i = 0; i <= c.delays.size(); ++i) fresh.enqueue(Reply::json(c.status, c.body));

        testing::internal::CaptureStderr();
        const LLMResponse response = failing.chat({{"user", "hi", {}, {}}}, {});
        const std::string stderrText = testing::internal::GetCapturedStderr();

        // For example, 429 with "slow down" must give content "Error: HTTP 429: slow down", and
        // getLastError().message must equal it without the "Error: " prefix.
        const std::string message = "HTTP " + std::to_string(c.status) + ": " + c.body;
        EXPECT_EQ(response.content, "Error: " + message);
        EXPECT_FALSE(response.has_tool_calls);
        const LLMError error = failing.getLastError();
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.http_status, c.status);
        EXPECT_EQ(delays, c.delays);
        // An extra request would mean a retry beyond the schedule, and a missing one a retry cut
        // short.
        EXPECT_EQ(fresh.requests().size(), c.delays.size() + 1);
        EXPECT_TRUE(contains(stderrText, "[LLMClient] " + message + "\n"));
        // Checking the end of the log tells exhaustion ("after 2 attempts" for ServerError, 3 for
        // RateLimited) apart from an immediate give-up.
        EXPECT_TRUE(stderrText.ends_with(c.last_log_line)) << stderrText;
    }
}

// A retry that succeeds resets getLastError to None with an empty message and status 0.
TEST_F(LLMClientTest, RetrySucceedsAndClearsTheError) {
    server_.enqueue(Reply::json(503, "busy"));
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("finally")));
    const LLMResponse response = chatCapturingLog();
    EXPECT_EQ(response.content, "finally");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::None);
    EXPECT_EQ(client_.getLastError().message, "");
    EXPECT_EQ(client_.getLastError().http_status, 0);
    // The type is logged as its number, 4 for this 503, with two retries allowed. One retry after
    // 5 seconds was enough, so the log reports success after 1 attempt.
    EXPECT_EQ(log_,
              "[LLMClient] HTTP 503: busy\n"
              "[LLMClient] Retrying... type=4 max_retries=2\n"
              "[LLMClient] Retry 1/2 after 5 seconds...\n"
              "[LLMClient] Retry succeeded after 1 attempts\n");
}

TEST_F(LLMClientTest, TimeoutThenAuthErrorGivesUp) {
    // A one-second timeout against a reply delayed 1.5 s makes the first attempt a curl timeout.
    client_.setTimeout(1);
    server_.enqueue(Reply::delayed(1500, Reply::json(200, FakeModelServer::completionBody("late"))));
    server_.enqueue(Reply::json(401, "bad key"));
    const LLMResponse response = chatCapturingLog();
    EXPECT_EQ(response.content, "Error: HTTP 401: bad key");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::AuthError);
    // The timeout schedule starts at 2 s. The 401 on the retry is judged on its own and ends the
    // retries at once, so there is only one delay.
    EXPECT_EQ(sleeps_, std::vector<int>({2}));
    EXPECT_TRUE(
        log_.starts_with("[LLMClient] curl error: Timeout was reached\n"
                         "[LLMClient] Retrying... type=1 max_retries=3\n"))
        << log_;
    EXPECT_TRUE(log_.ends_with("[LLMClient] New error is non-retryable, giving up\n")) << log_;
}

TEST_F(LLMClientTest, TimeoutThenServerErrorsKeepTheTimeoutSchedule) {
    client_.setTimeout(1);
    server_.enqueue(Reply::delayed(1500, Reply::json(200, FakeModelServer::completionBody("late"))));
    enqueueTimes(3, Reply::json(503, "busy"));
    const LLMResponse response = chatCapturingLog();
    EXPECT_EQ(response.content, "Error: HTTP 503: busy");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::ServerError);
    // After a timeout, the later 503s keep the timeout's schedule of 2, 4, 8 seconds and three
    // retries, not the ServerError one of 5, 10. The schedule is set by the first failure.
    EXPECT_EQ(sleeps_, std::vector<int>({2, 4, 8}));
    EXPECT_TRUE(log_.ends_with("[LLMClient] All retries exhausted after 3 attempts\n")) << log_;
}

// The program is stopping: a call ends at once, wherever it is, and sends nothing more.
TEST_F(LLMClientTest, AbortEndsTheCallWhileTheServerIsSilentAndBeforeItStarts) {
    using Clock = std::chrono::steady_clock;
    // The server would answer only after 20 s, so finishing within 3 s proves the abort cut the
    // wait short.
    server_.enqueue(Reply::delayed(20000, Reply::json(200, FakeModelServer::completionBody("late"))));
    const auto started = Clock::now();
    testing::internal::CaptureStderr();
    const LLMResponse response =
        client_.chat({{"user", "hi", {}, {}}}, {}, [this] { return !server_.requests().empty(); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(response.content, "Error: request stopped");
    EXPECT_EQ(client_.getLastError().message, "request stopped");
    // An abort is logged once, with no retry line and no recorded sleep.
    EXPECT_EQ(log, "[LLMClient] request stopped\n");  // no retry is planned
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(server_.requests().size(), 1u);

    // With the callback already true, the call ends before sending: the request count stays at 1.
    EXPECT_EQ(client_.chat({{"user", "hi", {}, {}}}, {}, [] { return true; }).content, "Error: request stopped");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST(LLMClientRetryWait, AbortCutsTheWaitBeforeARetry) {
    using Clock = std::chrono::steady_clock;
    FakeModelServer server;
    // No sleep function is set, so the 5-second retry wait is real and only the abort can shorten
    // it.
    LLMClient client(server.baseUrl(), "test-model");  // the real wait: 5 seconds after a 500
    server.enqueue(Reply::json(500, "down"));
    std::atomic<bool> stop{false};
    const auto started = Clock::now();
    testing::internal::CaptureStderr();
    const LLMResponse response = client.chat({{"user", "hi", {}, {}}}, {}, [&] {
        // Set once the first failure is in and its wait has begun.
        if (Clock::now() - started > std::chrono::milliseconds(300)) stop = true;
        return stop.load();
    });
    const std::string log = testing::internal::GetCapturedStderr();
    // Finishing under 4 s shows the callback is polled during the wait, not only between attempts.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));  // not after the 5 seconds
    // The abort does not replace the error: the 500 that started the wait is what the call
    // returns.
    EXPECT_EQ(response.content, "Error: HTTP 500: down");  // the last failure stands
    EXPECT_TRUE(contains(log, "[LLMClient] Retry 1/2 after 5 seconds...\n")) << log;
    // The retry the wait was for is never sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LLMClientTest, DroppedConnectionIsANetworkError) {
    // Four drops cover the first attempt and all three network-error retries.
    enqueueTimes(4, Reply::drop());
    const LLMResponse response = chatCapturingLog();
    const LLMError error = client_.getLastError();
    EXPECT_EQ(error.type, LLMErrorType::NetworkError);
    // The message is curl's own text, and http_status stays 0 because no status line arrived.
    EXPECT_EQ(error.message, "curl error: Server returned nothing (no headers, no data)");
    EXPECT_EQ(error.http_status, 0);
    EXPECT_EQ(response.content, "Error: " + error.message);
    EXPECT_EQ(sleeps_, std::vector<int>({2, 4, 8}));
    EXPECT_EQ(server_.requests().size(), 4u);
}

// A failure of the server whatever its status: the caller learns it from the error, not the text.
TEST_F(LLMClientTest, ErrorStringInA200IsAFailureThatIsNotRetried) {
    // A 200 whose body is an "error" string is reported as a ParseError carrying that string, and
    // it is never retried.
    server_.enqueue(Reply::json(200, R"({"error":"model overloaded"})"));
    const LLMResponse response = chatCapturingLog();
    EXPECT_EQ(response.content, "Error: model overloaded");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::ParseError);
    EXPECT_EQ(client_.getLastError().message, "model overloaded");
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(log_, "[LLMClient] Non-retryable error, giving up\n");
}

// The server's own error body on a retry is judged by itself, not taken for the failure before
// it: it ends the retries, and the call reports it.
TEST_F(LLMClientTest, ErrorStringInA200OnARetryEndsTheRetries) {
    server_.enqueue(Reply::json(503, "busy"));
    server_.enqueue(Reply::json(200, R"({"error":"model overloaded"})"));
    // This reply stays queued: only two requests are made, because the 200 error body ends the
    // retries after the first 5-second wait.
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("never asked for")));
    const LLMResponse response = chatCapturingLog();
    EXPECT_EQ(response.content, "Error: model overloaded");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::ParseError);
    EXPECT_EQ(client_.getLastError().message, "model overloaded");
    EXPECT_EQ(sleeps_, std::vector<int>({5}));
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_TRUE(log_.ends_with("[LLMClient] New error is non-retryable, giving up\n")) << log_;
}

TEST_F(LLMClientTest, ErrorObjectInA200Throws) {
    server_.enqueue(Reply::json(200, R"({"error":{"message":"boom"}})"));
    testing::internal::CaptureStderr();
    // When "error" is an object rather than a string, chat lets json::type_error escape instead of
    // returning an error text.
    EXPECT_THROW(client_.chat({{"user", "hi", {}, {}}}, {}), json::type_error);
    testing::internal::GetCapturedStderr();
}

TEST_F(LLMClientTest, BodyThatIsNotJsonIsAParseError) {
    server_.enqueue(Reply::text(200, "<html>gateway</html>", "text/html"));
    const LLMResponse response = chatCapturingLog();
    const LLMError error = client_.getLastError();
    EXPECT_EQ(error.type, LLMErrorType::ParseError);
    // A body that fails to parse gives "parse error: " followed by the library's exception text.
    // Its status stays 200, and no retry is made.
    EXPECT_TRUE(error.message.starts_with("parse error: [json.exception.parse_error.101]")) << error.message;
    EXPECT_EQ(error.http_status, 200);
    EXPECT_EQ(response.content, "Error: " + error.message);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(log_.starts_with("[LLMClient] JSON parse error: [json.exception.parse_error.101]")) << log_;
    EXPECT_TRUE(log_.ends_with("[LLMClient] Non-retryable error, giving up\n")) << log_;
}

TEST_F(LLMClientTest, NumberOutOfRangeIsAnErrorText) {
    // The number 1e400 overflows a double, so parsing the whole body fails with out_of_range.406,
    // reported under the "parse error" prefix.
    server_.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"x","n":1e400}}]})"));
    const LLMResponse whole = chatCapturingLog();
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::ParseError);
    EXPECT_TRUE(whole.content.starts_with("Error: parse error: [json.exception.out_of_range.406]")) << whole.content;

    server_.enqueue(Reply::json(200, FakeModelServer::completionBody(
                                         "", {FakeModelServer::toolCall("c1", "read_file", R"({"offset":1e400})")})));
    const LLMResponse argument = chatCapturingLog();
    EXPECT_TRUE(argument.content.starts_with("Error parsing response: [json.exception.out_of_range.406]"))
        << argument.content;
    EXPECT_FALSE(argument.has_tool_calls);
}

TEST_F(LLMClientTest, ReplyBeyondTheSizeBoundIsAnErrorAndNotRetried) {
    const std::string fits = FakeModelServer::completionBody("ok");
    // The bound is inclusive: a reply exactly fits.size() bytes long is accepted.
    client_.setMaxReplyBytes(fits.size());
    server_.enqueue(Reply::json(200, fits));
    EXPECT_EQ(chatCapturingLog().content, "ok");

    // This body is one character longer than the bound, so it is rejected as a ParseError with
    // status 200 and is not retried.
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("ok!")));
    const LLMResponse response = chatCapturingLog();
    const std::string message = "reply too large: more than " + std::to_string(fits.size()) + " bytes";
    EXPECT_EQ(response.content, "Error: " + message);
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::ParseError);
    EXPECT_EQ(client_.getLastError().http_status, 200);
    EXPECT_TRUE(log_.starts_with("[LLMClient] " + message + "\n")) << log_;
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(LLMClientTest, ErrorTextsFromRawBytesAreValidUtf8) {
    // The two replies are used in order, by the loop's first and second passes.
    server_.enqueue(Reply::text(401, "denied caf\xE9", "text/plain"));
    server_.enqueue(Reply::text(200, "caf\xE9", "text/plain"));
    // The raw 0xE9 byte must come out as valid UTF-8 in both the HTTP error text and the parse
    // error, so that dumping it as JSON does not throw.
    for (const char* expected : {"Error: HTTP 401: denied caf\xC3\xA9", "Error: parse error: "}) {
        const LLMResponse response = chatCapturingLog();
        EXPECT_TRUE(response.content.starts_with(expected)) << response.content;
        EXPECT_NO_THROW(json(response.content).dump());
        EXPECT_NO_THROW(json(client_.getLastError().message).dump());
    }
}

TEST_F(LLMClientTest, RedirectIsReadAsTheReplyAndNotFollowed) {
    // The 302 carries a normal completion body, and its Location points back at the same server.
    Reply moved = Reply::json(302, FakeModelServer::completionBody("from the redirect"));
    moved.headers.emplace("Location", server_.baseUrl() + "/elsewhere");
    server_.enqueue(moved);
    const LLMResponse response = client_.chat({{"user", "hi", {}, {}}}, {});
    EXPECT_EQ(response.content, "from the redirect");
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::None);
    // One request and no error: the redirect's body is used as the answer, and Location is never
    // followed.
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LLMClientTest, ReadsToolCallsWithNullOrMissingContent) {
    const json calls = json::array({FakeModelServer::toolCall("call_1", "read_file", R"({"path":"a.txt"})"),
                                    FakeModelServer::toolCall("call_2", "list_todos", "{}")});
    // The first reply has "content": null and the second has no content key; both must give empty
    // content.
    server_.enqueue(Reply::json(200, FakeModelServer::completionBodyWithMessage(
                                         {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}})));
    server_.enqueue(
        Reply::json(200, FakeModelServer::completionBodyWithMessage({{"role", "assistant"}, {"tool_calls", calls}})));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const LLMResponse response = client_.chat({{"user", "hi", {}, {}}}, {});
        EXPECT_EQ(response.content, "");
        ASSERT_TRUE(response.has_tool_calls);
        ASSERT_EQ(response.tool_calls.size(), 2u);
        EXPECT_EQ(response.tool_calls[0].id, "call_1");
        EXPECT_EQ(response.tool_calls[0].name, "read_file");
        // Arguments arrive as JSON text and come back parsed into objects; "{}" becomes an empty
        // object.
        EXPECT_EQ(response.tool_calls[0].arguments, json({{"path", "a.txt"}}));
        EXPECT_EQ(response.tool_calls[1].name, "list_todos");
        EXPECT_EQ(response.tool_calls[1].arguments, json::object());
    }
}

TEST_F(LLMClientTest, ReplyOfTheWrongShapeGivesAParseMessageAndNoToolCalls) {
    const json good_call = FakeModelServer::toolCall("call_1", "read_file", "{}");
    const struct {
        std::string body;
        std::string content;
    } cases[] = {
        {FakeModelServer::completionBodyWithMessage({{"role", "assistant"}, {"content", 7}}),
         "Error parsing response: [json.exception.type_error.302] type must be string, but is number"},
        {FakeModelServer::completionBody("", {good_call, FakeModelServer::toolCall("call_2", "x", "{not json")}),
         "Error parsing response: [json.exception.parse_error.101]"},
        {R"({"choices":[]})", "Error parsing response: \"choices\" is empty"},
        {R"({"object":"chat.completion"})", "Error parsing response: missing \"choices\" in reply"},
        {R"({"choices":{"message":{}}})", "Error parsing response: \"choices\" is not an array"},
        {R"({"choices":[{"index":0}]})", "Error parsing response: missing \"message\" in first choice"},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function"}]}}]})",
         "Error parsing response: missing \"function\" in tool call"},
        {R"([1,2])", "Error parsing response: reply is not an object"},
        {FakeModelServer::completionBody("", {good_call, FakeModelServer::toolCall("call_2", "", "{}")}),
         "Error parsing response: tool call \"call_2\" has no name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server_.enqueue(Reply::json(200, c.body));
        const LLMResponse response = client_.chat({{"user", "hi", {}, {}}}, {});
        EXPECT_TRUE(response.content.starts_with(c.content)) << response.content;
        EXPECT_FALSE(response.has_tool_calls);
        EXPECT_TRUE(response.tool_calls.empty());
        EXPECT_EQ(client_.getLastError().type, LLMErrorType::ParseError);
        // For shape errors the stored message includes the "Error parsing response:" prefix. HTTP
        // errors are different: their message leaves out the "Error: " prefix.
        EXPECT_EQ(client_.getLastError().message, response.content);
    }
    // The next good reply clears it.
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("fine")));
    EXPECT_EQ(client_.chat({{"user", "hi", {}, {}}}, {}).content, "fine");
    // A successful chat resets the last error left by the failed ones.
    EXPECT_EQ(client_.getLastError().type, LLMErrorType::None);
}

}  // namespace
