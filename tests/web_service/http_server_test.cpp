/*
 * Runs HttpServer end to end against real sockets and checks status codes, headers and JSON
 * bodies. Each test builds its own server on port 0 and registers its routes before
 * ListeningServer is constructed. It then sends requests through HttpTestClient, through
 * RawConnection for hand-framed bytes, or through httplib::Client. The free helpers bodyJson,
 * sendError, prepareSseResponse and dumpJson are also called directly on bare httplib objects. The
 * concurrency tests share one server object across threads to race stop() against listen(), and
 * park many handlers on a condition variable.
 */
#include "web_service/server/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "support/raw_connection.h"

using nlohmann::json;
using quorvel::HttpServer;
using quorvel::RequestCtx;

namespace {

// One handler with its expected reply. When code is non-empty, the error object must carry that
// code, http_status 500 and a message ending with message_ends_with. An empty suffix matches any
// message.
struct StatusCase {
    const char* name;
    std::function<json(const RequestCtx&)> handler;
    int status;
    json body;  // expected body; null: only the error code is checked
    std::string code;
    std::string message_ends_with;
};

// Each case is mounted on GET, POST, PUT and DELETE, so every expectation is checked four times. A
// numeric _status is removed from the body and becomes the status, and 201.9 truncates to 201. A
// non-number status, or 1e300, gives 500 internal_error. Arrays pass untouched even with _status
// inside. Thrown values become 500 carrying what() or "unknown", and invalid UTF-8 also ends in
// 500.
TEST(HttpServer, JsonRoutesApplyStatusKeyAndReportFailuresAs500) {
    // Captured by reference in the first handler; it outlives every request because the server is
    // torn down inside this test.
    const json not_found = {{"_status", 404},
                            {"error", {{"code", "session_not_found"}, {"message", "no such session"}}}};
    // clang-format off
    const std::vector<StatusCase> cases = {
        {"status404", [&](const RequestCtx&) { return not_found; }, 404,
         json{{"error", {{"code", "session_not_found"}, {"message", "no such session"}}}}, "", ""},
        {"floatTruncated", [](const RequestCtx&) { return json{{"_status", 201.9}, {"ok", true}}; }, 201,
         json{{"ok", true}}, "", ""},
        {"stringStatus", [](const RequestCtx&) { return json{{"_status", "404"}}; }, 500, nullptr, "internal_error",
         "type must be number, but is string"},
        {"nullStatus", [](const RequestCtx&) { return json{{"_status", nullptr}}; }, 500, nullptr, "internal_error",
         "type must be number, but is null"},
        {"hugeFloat", [](const RequestCtx&) { return json{{"_status", 1e300}}; }, 500, nullptr, "internal_error", ""},
        {"array", [](const RequestCtx&) { return json::array({1, {{"_status", 404}}}); }, 200,
         json::array({1, {{"_status", 404}}}), "", ""},
        {"plainObject", [](const RequestCtx&) { return json{{"a", "é"}}; }, 200, json{{"a", "é"}}, "", ""},
        {"throwsStd", [](const RequestCtx&) -> json { throw std::runtime_error("boom"); }, 500,
         json{{"error", {{"code", "internal_error"}, {"http_status", 500}, {"message", "boom"}}}}, "", ""},
        {"throwsOther", [](const RequestCtx&) -> json { throw 42; }, 500,
         json{{"error", {{"code", "internal_error"}, {"http_status", 500}, {"message", "unknown"}}}}, "", ""},
        {"invalidUtf8Result", [](const RequestCtx&) { return json{{"_status", 201}, {"text", "caf\xE9"}}; }, 500,
         nullptr, "internal_error", ""},
        {"invalidUtf8Exception", [](const RequestCtx&) -> json { throw std::runtime_error("bad \xFF"); }, 500, nullptr,
         "internal_error", ""},
    };
    // clang-format on

    HttpServer server("127.0.0.1", 0);
    // Each case name becomes its path, for example "/status404".
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = std::string("/") + cases[i].name;
        server.Get(path, cases[i].handler);
        server.Post(path, cases[i].handler);
        server.Put(path, cases[i].handler);
        server.Delete(path, cases[i].handler);
    }
    ListeningServer running(server);
    HttpTestClient client(running.port());

    for (const auto& c : cases) {
        const std::string path = std::string("/") + c.name;
        // clang-format off
        const std::vector<std::pair<const char*, HttpTestResponse>> replies = {
            {"GET", client.get(path)}, {"POST", client.post(path, "{}")},
            {"PUT", client.put(path, "{}")}, {"DELETE", client.del(path)}};
        // All four requests have already been sent by the time this loop checks any of them.
        for (const auto& [method, reply] : replies) {
            SCOPED_TRACE(std::string(c.name) + " " + method);
            EXPECT_EQ(reply.status, c.status);
            // Expected on 500 replies as well as on successful ones.
            EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
            const json body = reply.json();
            // A null expected body skips the exact comparison, leaving the error fields below as
            // the only check.
            if (!c.body.is_null()) {
                EXPECT_EQ(body, c.body) << reply.body;
            }
            if (!c.code.empty()) {
                EXPECT_EQ(body["error"]["code"], c.code) << reply.body;
                EXPECT_EQ(body["error"]["http_status"], 500);
                const std::string message = body["error"]["message"].get<std::string>();
                // ends_with("") is always true, so hugeFloat and the UTF-8 cases pin only the code
                // and the 500.
                EXPECT_TRUE(message.ends_with(c.message_ends_with)) << message;
            }
        }
        // clang-format on
    }
    // Written compactly, keys sorted, UTF-8 as it is.
    EXPECT_EQ(client.get("/plainObject").body, "{\"a\":\"\xC3\xA9\"}");
    // Byte-exact: the keys come out sorted as code, http_status, message, with no spaces.
    EXPECT_EQ(client.get("/throwsStd").body,
              "{\"error\":{\"code\":\"internal_error\",\"http_status\":500,\"message\":\"boom\"}}");
}

// ":name" matches exactly one segment, and a parameter that was never declared reads as "". Dots
// in a pattern are literal, and the query string is not part of the match. Raw routes take a regex
// whose capture groups show up in req.matches.
TEST(HttpServer, PatternsNamedSegmentsRegexAndRegistrationOrder) {
    HttpServer server("127.0.0.1", 0);
    // Builds a handler that echoes each named parameter, plus pathParam("nope") under "missing",
    // which the cases expect to be "".
    auto echo = [](std::vector<std::string> names) {
        return [names](const RequestCtx& ctx) {
            json out = json::object();
            for (const auto& n : names) out[n] = ctx.pathParam(n);
            out["missing"] = ctx.pathParam("nope");
            return out;
        };
    };
    // Registered before "/:id". The first case expects this literal route to answer rather than
    // the parameter route.
    server.Get("/api/v1/sessions/special", [](const RequestCtx&) { return json{{"special", true}}; });
    server.Get("/api/v1/sessions/:id", echo({"id"}));
    server.Post("/api/v1/tools/:name/invoke", echo({"name"}));
    server.Get("/v1.0/:a/and/:b", echo({"a", "b"}));
    server.GetRaw("/static/(.*)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("file " + req.matches[1].str(), "text/plain");
    });
    ListeningServer running(server);
    HttpTestClient client(running.port());

    struct Case {
        std::string method, path;
        int status;
        json body;
    };
    // The "/abc/extra" and "/sessions/" cases return 404, so a named segment covers exactly one
    // non-empty segment.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/sessions/special", 200, {{"special", true}}},
        {"GET", "/api/v1/sessions/abc-123", 200, {{"id", "abc-123"}, {"missing", ""}}},
        {"GET", "/api/v1/sessions/abc/extra", 404, nullptr},
        {"GET", "/api/v1/sessions/", 404, nullptr},
        {"POST", "/api/v1/tools/read_file/invoke", 200, {{"name", "read_file"}, {"missing", ""}}},
        {"GET", "/v1.0/x/and/y", 200, {{"a", "x"}, {"b", "y"}, {"missing", ""}}},
        {"GET", "/v1x0/x/and/y", 404, nullptr},  // the dot is literal
        {"GET", "/api/v1/sessions/abc?x=1", 200, {{"id", "abc"}, {"missing", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Any method other than GET is sent as POST with an empty body.
        const auto reply = c.method == "GET" ? client.get(c.path) : client.post(c.path, "");
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.is_null()) {
            EXPECT_EQ(reply.json(), c.body);
        }
    }
    const auto file = client.get("/static/css/site.css");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "file css/site.css");
    // Returns 404 because the regex has to match the whole path, not just a suffix of it.
    EXPECT_EQ(client.get("/prefix/static/a").status, 404);  // whole-path match
}

// Unparsable input yields {}: empty, truncated, trailing text, comments, or 300 levels of nesting.
// Valid JSON that is not an object, such as an array, a string or null, comes back as is. Callers
// therefore cannot assume they get an object.
TEST(HttpServer, BodyJsonGivesEmptyObjectForEmptyMalformedOrTooDeepBodies) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"", json::object()},
        {"{\"a\":1}", {{"a", 1}}},
        {"{\"a\":", json::object()},
        {"{\"a\":1} trailing", json::object()},
        {"/* c */ {}", json::object()},
        {std::string(300, '[') + std::string(300, ']'), json::object()},
        {"[1,2]", json::array({1, 2})},
        {"\"text\"", "text"},
        {"null", nullptr},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body.substr(0, 20));
        // A bare request with only its body set is enough for bodyJson.
        httplib::Request req;
        req.body = body;
        EXPECT_EQ(quorvel::bodyJson(RequestCtx{req}), expected);
    }
}

// sendError replaces an existing Content-Type, so the count is 1, and writes the compact error
// object with http_status equal to the given status. prepareSseResponse appends a second
// Content-Type rather than replacing the first. dumpJson throws on a truncated UTF-8 sequence and
// sorts keys, so "b" comes out after "a".
TEST(HttpServer, ReplyHelpers) {
    httplib::Response res;
    res.set_header("Content-Type", "text/plain");
    quorvel::sendError(res, 429, "rate_limited", "slow down");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, "{\"error\":{\"code\":\"rate_limited\",\"http_status\":429,\"message\":\"slow down\"}}");

    httplib::Response sse;
    sse.set_header("Content-Type", "application/json");
    quorvel::prepareSseResponse(sse);
    EXPECT_EQ(sse.get_header_value_count("Content-Type"), 2u);
    EXPECT_EQ(sse.get_header_value("Content-Type", 0), "application/json");
    EXPECT_EQ(sse.get_header_value("Content-Type", 1), "text/event-stream");
    EXPECT_EQ(sse.get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(sse.get_header_value("Connection"), "keep-alive");
    EXPECT_EQ(sse.get_header_value("X-Accel-Buffering"), "no");

    EXPECT_THROW(quorvel::dumpJson(json("\xC3")), json::type_error);
    EXPECT_EQ(quorvel::dumpJson(json{{"b", 1}, {"a", {1, 2}}}), "{\"a\":[1,2],\"b\":1}");
}

// A 17 MiB body is one MiB past the default 16 MiB bound and must be refused with 413 before the
// handler runs. A 1 KiB body must reach it.
TEST(HttpServer, LibrarySettingsBodyLimitAndKeepAliveCount) {
    HttpServer server("127.0.0.1", 0);
    std::atomic<int> reached{0};
    server.Post("/upload", [&](const RequestCtx&) {
        ++reached;
        return json{{"ok", true}};
    });
    server.Get("/ping", [](const RequestCtx&) { return json{{"ok", true}}; });
    ListeningServer running(server);
    HttpTestClient client(running.port());

    EXPECT_EQ(client.post("/upload", std::string(17 * 1024 * 1024, 'x'), {}, "text/plain").status, 413);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(client.post("/upload", std::string(1024, 'x'), {}, "text/plain").status, 200);
    EXPECT_EQ(reached, 1);

    // The 20th request of one kept-alive connection is told the connection closes.
    HttpTestClient kept(running.port());
    kept.setKeepAlive(true);
    for (int i = 1; i <= 20; ++i) {
        const auto reply = kept.get("/ping");
        ASSERT_EQ(reply.status, 200);
        // True on both sides only when i is 20: requests 1 to 19 must not carry Connection: close,
        // and request 20 must.
        EXPECT_EQ(reply.header("Connection") == "close", i == 20) << "request " << i;
    }
}

// `count` chunks of `size` bytes each; without the last chunk that ends the body unless `ended`.
std::string chunks(int count, std::size_t size, bool ended = false) {
    // For example, chunks(2, 4096) gives two blocks of "1000\r\n" plus 4096 'x' plus "\r\n", since
    // 4096 is 1000 in hex. With ended set, "0\r\n\r\n" closes the body.
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
    std::string out;
    for (int i = 0; i < count; ++i) out += sizeLine + std::string(size, 'x') + "\r\n";
    return ended ? out + "0\r\n\r\n" : out;
}

// Adds no framing header. Callers pass header lines that each end in CRLF, and the extra CRLF here
// closes the header block.
std::string bodyRequest(const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
}

// Ends with CRLF so it can be concatenated with other header lines.
std::string lengthHeader(std::size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

// The bound holds to the byte: a body of exactly the bound is read, one byte more is refused. A
// small bound keeps the bodies small; the default bound is checked at its end below.
TEST(HttpServer, BodyLimitHoldsForEveryFramingAndEncoding) {
    // With kBound 65536, kChunk is 4096. Sixteen chunks fill the bound exactly, and one more
    // 1-byte chunk makes 65537. chunkedEndless sends 17 chunks (69632 bytes) with no terminator,
    // so it can only be refused while the body is still being read.
    constexpr std::size_t kBound = 64 * 1024;
    constexpr std::size_t kChunk = kBound / 16;
    quorvel::ConnectionLimits limits;
    limits.max_body_bytes = kBound;
    HttpServer server("127.0.0.1", 0);
    // Set before ListeningServer starts the server.
    server.setConnectionLimits(limits);
    std::atomic<int> reached{0};
    server.Post("/upload", [&](const RequestCtx& ctx) {
        ++reached;
        return json{{"size", ctx.body().size()}, {"head", ctx.body().substr(0, 5)}};
    });
    // The chunked cases post here, showing that the bound also covers raw routes.
    server.PostRaw("/raw", [&](const httplib::Request& req, httplib::Response& res) {
        ++reached;
        quorvel::sendJson(res, 200, json{{"size", req.body.size()}, {"head", req.body.substr(0, 5)}});
    });
    ListeningServer running(server);

    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        json body;  // null: no route runs
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"lengthAtBound", bodyRequest("/upload", lengthHeader(kBound), std::string(kBound, 'a')), 200,
         {{"size", kBound}, {"head", "aaaaa"}}},
        {"lengthOverBound", bodyRequest("/upload", lengthHeader(kBound + 1), std::string(kBound + 1, 'a')), 413,
         nullptr},
        {"formAtBound", bodyRequest("/upload", form + lengthHeader(kBound), std::string(kBound, 'a')), 200,
         {{"size", kBound}, {"head", "aaaaa"}}},
        {"formOverBound", bodyRequest("/upload", form + lengthHeader(kBound + 1), std::string(kBound + 1, 'a')), 413,
         nullptr},
        {"chunked", bodyRequest("/raw", chunked, "5\r\nhello\r\n0\r\n\r\n"), 200, {{"size", 5}, {"head", "hello"}}},
        {"chunkedAtBound", bodyRequest("/raw", chunked, chunks(16, kChunk, true)), 200,
         {{"size", kBound}, {"head", "xxxxx"}}},
        {"chunkedOverBound", bodyRequest("/raw", chunked, chunks(16, kChunk) + chunks(1, 1, true)), 413, nullptr},
        {"noLength", bodyRequest("/upload", "", ""), 200, {{"size", 0}, {"head", ""}}},
        {"noLengthRaw", bodyRequest("/raw", "", ""), 200, {{"size", 0}, {"head", ""}}},
        {"noLengthUnrouted", bodyRequest("/nowhere", "", ""), 404, nullptr},
        {"chunkedEndless", bodyRequest("/upload", chunked, chunks(17, kChunk)), 413, nullptr},
        {"chunkedEndlessUnrouted", bodyRequest("/nowhere", chunked, chunks(17, kChunk)), 413, nullptr},
        {"lengthOverLimitNotSent", bodyRequest("/raw", lengthHeader(1073741824), ""), 413, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh connection per case, with the counter reset, so a refused connection cannot
        // affect the next case.
        SCOPED_TRACE(c.name);
        reached = 0;
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.connected());
        // lengthOverLimitNotSent announces 1073741824 bytes and sends none. It must be refused
        // from the header alone, otherwise the server would keep waiting for the body and the read
        // below would time out.
        connection.send(c.request);
        // Within the read time-out (60 s): the endless bodies are refused before they end.
        const std::string reply = connection.readReply(std::chrono::seconds(30));
        EXPECT_EQ(replyStatus(reply), c.status) << reply.substr(0, 200);
        // Refused or unrouted cases expect the handler never to run.
        EXPECT_EQ(reached, c.body.is_null() ? 0 : 1);
        if (!c.body.is_null()) {
            // The JSON is taken from after the first blank line that ends the reply headers.
            EXPECT_EQ(json::parse(reply.substr(reply.find("\r\n\r\n") + 4)), c.body);
        }
    }

    // Compressed bodies count as the route sees them, inflated.
    httplib::Client gzipClient("127.0.0.1", running.port());
    // The client gzips request bodies. The bound applies to the inflated size, so kBound + 1 'z'
    // bytes are refused even though they compress to far fewer.
    gzipClient.set_compress(true);
    for (const std::size_t size : {std::size_t{1000}, kBound, kBound + 1}) {
        SCOPED_TRACE(size);
        reached = 0;
        auto reply = gzipClient.Post("/upload", std::string(size, 'z'), "text/plain");
        ASSERT_TRUE(reply);
        if (size <= kBound) {
            EXPECT_EQ(json::parse(reply->body), json({{"size", size}, {"head", "zzzzz"}}));
        } else {
            EXPECT_EQ(reply->status, 413);
        }
        EXPECT_EQ(reached, size <= kBound ? 1 : 0);
    }

    // The default bound, 16 MiB: a body of exactly that is read, one byte more is refused unread.
    HttpServer plain("127.0.0.1", 0);
    // No setConnectionLimits call on this server, so the default bound applies.
    plain.PostRaw("/raw", [&](const httplib::Request& req, httplib::Response& res) {
        quorvel::sendJson(res, 200, json{{"size", req.body.size()}});
    });
    ListeningServer plainRunning(plain);
    constexpr std::size_t kDefaultBound = 16 * 1024 * 1024;
    RawConnection over(plainRunning.port());
    // Header only: the 413 must arrive without the body ever being sent.
    ASSERT_TRUE(over.send(bodyRequest("/raw", lengthHeader(kDefaultBound + 1), "")));
    EXPECT_EQ(replyStatus(over.readReply(std::chrono::seconds(30))), 413);
    RawConnection atBound(plainRunning.port());
    ASSERT_TRUE(atBound.send(bodyRequest("/raw", lengthHeader(kDefaultBound), std::string(kDefaultBound, 'a'))));
    const std::string reply = atBound.readReply(std::chrono::seconds(30));
    EXPECT_EQ(replyStatus(reply), 200) << reply.substr(0, 200);
    // 16777216 is 16 * 1024 * 1024, the whole body at the default bound.
    EXPECT_TRUE(reply.ends_with(R"({"size":16777216})")) << reply.substr(0, 200);
}

// The provider throws while the response is being written. The stream request must not end in 200,
// and a later request must still be served.
TEST(HttpServer, ThrowingContentProviderEndsOnlyItsConnection) {
    HttpServer server("127.0.0.1", 0);
    server.GetRaw("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [](std::size_t, httplib::DataSink&) -> bool { throw std::runtime_error("provider failed"); });
    });
    server.Get("/ping", [](const RequestCtx&) { return json{{"ok", true}}; });
    ListeningServer running(server);
    HttpTestClient client(running.port());
    EXPECT_NE(client.get("/stream").status, 200);
    EXPECT_EQ(client.get("/ping").status, 200);
}

// listen() on a port that is already taken returns false. The captured stderr holds only the
// listening line, so that line is printed before the bind fails and the failure adds nothing to
// stderr.
TEST(HttpServer, TakenPortIsReportedAfterTheListeningLine) {
    HttpServer first("127.0.0.1", 0);
    ListeningServer running(first);
    HttpServer second("127.0.0.1", running.port());
    testing::internal::CaptureStderr();
    const bool listened = second.listen();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(listened);
    EXPECT_EQ(err, "[HttpServer] Listening on 127.0.0.1:" + std::to_string(running.port()) + "\n");
}

// A stop before listen sticks: isStopping turns true and a later listen returns true within 10 s
// instead of serving. Repeating stop, and calling it after listen has returned, is expected to be
// harmless.
TEST(HttpServer, StopBeforeListenTwiceAndAfterward) {
    HttpServer server("127.0.0.1", 0);
    EXPECT_FALSE(server.isStopping());
    server.stop();
    server.stop();
    EXPECT_TRUE(server.isStopping());
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.listen());
    testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    HttpServer runningServer("127.0.0.1", 0);
    ListeningServer running(runningServer);
    EXPECT_TRUE(running.stop());
    runningServer.stop();  // once more after listen has returned
}

// Each of 30 rounds starts listen and then two concurrent stops. In rounds where round % 3 == 1
// the stops wait 200 * round microseconds, so they land at different points of listen's start-up.
TEST(HttpServerConcurrency, StopRacingListenAlwaysEndsListen) {
    for (int round = 0; round < 30; ++round) {
        // Shared with the listening thread, which is left behind should a stop be lost: the test
        // fails then instead of hanging.
        auto server = std::make_shared<HttpServer>("127.0.0.1", 0);
        std::promise<void> ended;
        std::future<void> listenEnded = ended.get_future();
        // mutable is needed because set_value is non-const on the moved-in promise. The shared_ptr
        // keeps the server alive if the thread is detached.
        std::thread listener([server, ended = std::move(ended)]() mutable {
            server->listen();
            ended.set_value();
        });
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        std::thread a([&] { server->stop(); });
        std::thread b([&] { server->stop(); });
        a.join();
        b.join();
        const bool listenReturned = listenEnded.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(listenReturned) << "listen() still runs after two stops in round " << round;
        // Detaching avoids join() blocking forever on a listen that never returns.
        if (!listenReturned) {
            listener.detach();
            return;
        }
        listener.join();
    }
}

// Twenty-four handlers block until released, and an idle kept-alive connection is opened as well.
// A /health request on a new connection must still answer in under 10 s.
TEST(HttpServerConcurrency, BusyConnectionsDoNotStarveOtherRequests) {
    constexpr int kSlow = 24;  // more than the library's fixed default pool
    HttpServer server("127.0.0.1", 0);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waiting{0};
    server.Get("/slow", [&](const RequestCtx&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        // The 20 s cap ends every handler even if release is never set, and the predicate guards
        // against spurious wake-ups.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return json{{"ok", true}};
    });
    server.Get("/health", [](const RequestCtx&) { return json{{"status", "ok"}}; });
    ListeningServer running(server);

    std::vector<std::thread> clients;
    for (int i = 0; i < kSlow; ++i) {
        clients.emplace_back([&] { HttpTestClient(running.port(), "127.0.0.1", 30).get("/slow"); });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 2 ms until all handlers are parked, giving up at the 10 s deadline.
    while (waiting < kSlow && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(waiting, kSlow);

    // An idle kept-alive connection holds a worker as well.
    HttpTestClient idle(running.port());
    idle.setKeepAlive(true);
    EXPECT_EQ(idle.get("/health").status, 200);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpTestClient(running.port(), "127.0.0.1", 30).get("/health").status, 200);
    // Starved, it would wait for a slow one's 20 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    {
        // Setting release under the mutex means a handler between its predicate check and its wait
        // cannot miss notify_all.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Joined only after release, so each client returns once its handler answers.
    for (auto& c : clients) c.join();
}

}  // namespace
