/*
 * Tests the gateway that sits in front of an HTTP server's routes. It is driven two ways: through
 * a real server listening on a free port, and by calling its rate-limit methods directly with
 * chosen clock times. GatewayServer installs the gateway, registers routes that count their runs,
 * then starts listening. Tests send requests with a client or raw sockets and check the statuses,
 * CORS headers, error bodies and how many routes ran. The cases cover preflights, the bearer-token
 * rule, the loopback browser checks, the per-key sliding window and its bounds, access logging,
 * 100-continue, leftover bodies and concurrent callers.
 */
#include "web_service/guard/api_gateway.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "support/raw_connection.h"
#include "support/text_contains.h"
#include "web_service/guard/loopback_host.h"
#include "web_service/server/http_server.h"

using nlohmann::json;
using quorvel::ApiGateway;
using quorvel::HttpServer;
using quorvel::isLoopbackHostName;
using quorvel::RequestCtx;

namespace {

// Tests set only the fields they need with designated initializers, which must name fields in this
// declaration order; the defaults are a loopback host, no token, a wildcard origin, 120 requests a
// minute and no access log.
struct GatewayOptions {
    std::string host = "127.0.0.1";
    std::string token;
    std::vector<std::string> origins = {"*"};
    int per_minute = 120;
    bool access_log = false;
};

// A real server on a free loopback port with the gateway in front of a few routes that count
// how often they ran.
class GatewayServer {
public:
    // Port 0 lets the system pick a free port, which ListeningServer reports. The last gateway
    // argument says whether the host is a loopback name; the tests show this switches between the
    // browser checks (loopback) and the bearer-token rule (other hosts).
    explicit GatewayServer(GatewayOptions options = {})
        : server(options.host, 0),
          gateway(options.token, options.origins, options.per_minute, options.access_log,
                  isLoopbackHostName(options.host)) {
        gateway.install(server);
        // Builds one handler per path; the captured name points at a string literal from the list
        // below, so it stays valid for the handlers' lifetime.
        auto counted = [this](const char* name) {
            return [this, name](const RequestCtx&) {
                ++runs;
                return json{{"route", name}};
            };
        };
        // Covers the three paths the token rule leaves free and one guarded path.
        for (const char* path : {"/api/v1/health", "/api/v1/healthz", "/api/v1/version", "/api/v1/sessions"}) {
            server.Get(path, counted(path));
        }
        // The invoke route counts separately, so a test can prove that no tool ran even when other
        // routes did.
        server.Post("/api/v1/tools/:name/invoke", [this](const RequestCtx&) {
            ++runs;
            ++invokes;
            return json{{"route", "invoke"}};
        });
        // A raw route outside /api/v1 stands for the front end, which the tests expect to be
        // neither counted nor refused.
        server.GetRaw("/", [this](const httplib::Request&, httplib::Response& res) {
            ++runs;
            res.set_content("<html></html>", "text/html");
        });
        // Listening starts only after every route is registered.
        running = std::make_unique<ListeningServer>(server);
        host = options.host;
    }

    // Clients are built from the listening port and the configured host.
    HttpTestClient client() const { return HttpTestClient(running->port(), host); }
    int port() const { return running->port(); }

    HttpServer server;
    ApiGateway gateway;
    // Atomic because handlers run on server threads while the test thread reads the count.
    std::atomic<int> runs{0};
    std::atomic<int> invokes{0};
    std::string host;
    // Declared last so it is destroyed first: the listener stops before the server and gateway it
    // uses are destroyed.
    std::unique_ptr<ListeningServer> running;
};

// Runs on a loopback and a non-loopback host, with a token and a limit of one request a minute, to
// show preflights bypass every check.
TEST(ApiGateway, PreflightAnswers204OnAnyPathWithoutTokenOrCounting) {
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        GatewayServer gs({.host = host, .token = "s3cret", .per_minute = 1});
        auto client = gs.client();
        for (const char* path : {"/api/v1/sessions", "/", "/no/such/route"}) {
            SCOPED_TRACE(std::string(host) + path);
            const auto reply = client.options(path, {{"Origin", "https://elsewhere.example"}});
            EXPECT_EQ(reply.status, 204);
            EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
            EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
            EXPECT_EQ(reply.header("Access-Control-Max-Age"), "600");
            // headerValues checks that exactly one Allow-Origin value is sent, not merely the
            // first.
            EXPECT_EQ(reply.headerValues("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
            EXPECT_EQ(reply.header("Vary"), "Origin");
            EXPECT_TRUE(reply.body.empty());
        }
        // The preflights used none of the one request allowed per minute.
        EXPECT_EQ(client.get("/api/v1/health").status, 200);
        // The second counted request meets the limit of 1; runs == 1 shows neither the preflights
        // nor the refusal reached a route.
        EXPECT_EQ(client.get("/api/v1/health").status, 429);
        EXPECT_EQ(gs.runs, 1);
    }
}

// On a non-loopback host a guarded path needs the exact header "Bearer " plus the token. The
// scheme is case-sensitive; an empty token or a prefix of the token fails. The free paths match
// exactly, ignoring the query. Authorization is judged before routing, so an unknown API path is
// 401 without the token and 404 with it.
TEST(ApiGateway, TokenRuleOnNonLoopbackHost) {
    GatewayServer gs({.host = "127.0.0.2", .token = "s3cret"});
    auto client = gs.client();
    struct Case {
        const char* path;
        const char* authorization;  // null: no header
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/v1/health", nullptr, 200},
        {"/api/v1/healthz", nullptr, 200},
        {"/api/v1/version?x=1", nullptr, 200},
        {"/api/v1/health/", nullptr, 401},  // free only without the slash
        {"/api/v1/sessions", nullptr, 401},
        {"/api/v1/sessions", "bearer s3cret", 401},
        {"/api/v1/sessions", "Bearer ", 401},
        {"/api/v1/sessions", "Bearer s3cre", 401},
        {"/api/v1/sessions", "Bearer s3cret", 200},
        {"/api/v1/nowhere", nullptr, 401},
        {"/api/v1/nowhere", "Bearer s3cret", 404},
        {"/", nullptr, 200},
        // The browser checks are for the token-less loopback host only.
        {"/api/v1/sessions?o=1", "Bearer s3cret", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.authorization ? c.authorization : "(none)"));
        httplib::Headers headers = {{"Origin", "https://elsewhere.example"}};
        if (c.authorization) headers.emplace("Authorization", c.authorization);
        const auto reply = client.get(c.path, headers);
        EXPECT_EQ(reply.status, c.status);
        // Even refusals carry the CORS header, so a browser page can read the error.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        if (c.status == 401) {
            EXPECT_EQ(reply.json()["error"], (json{{"code", "unauthorized"},
                                                   {"http_status", 401},
                                                   {"message", "Missing or invalid Authorization Bearer token"}}));
        }
    }
}

// The HTTP library percent-decodes header values; the token is the one the client sent.
TEST(ApiGateway, TokenIsComparedWithTheBytesSent) {
    // The configured token contains a percent sequence. Only the identical bytes pass: the decoded
    // form, a doubly encoded form and a longer string are all refused.
    GatewayServer gs({.host = "127.0.0.2", .token = "ab%41cd"});
    auto client = gs.client();
    for (const auto& [token, status] : std::vector<std::pair<std::string, int>>{
             {"ab%41cd", 200}, {"abAcd", 401}, {"ab%2541cd", 401}, {"ab%41cd%00", 401}}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer " + token}}).status, status);
    }
}

// With an empty token configured off loopback, no Authorization header matches, yet the free
// health path still answers. runs == 1 shows the sessions route never ran.
TEST(ApiGateway, EmptyTokenOnNonLoopbackHostRefusesEveryGuardedPath) {
    GatewayServer gs({.host = "127.0.0.2", .token = ""});
    auto client = gs.client();
    EXPECT_EQ(client.get("/api/v1/sessions").status, 401);
    EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer anything"}}).status, 401);
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(gs.runs, 1);
}

// On loopback no token is needed. The limit of 2 is used by health and sessions, while "/" uses
// none, so the third API request is refused with a JSON error naming the limit.
TEST(ApiGateway, RateLimitPerKeyOnLoopbackHost) {
    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 2});
    auto client = gs.client();
    EXPECT_EQ(client.get("/").status, 200);  // front-end paths are not counted
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(client.get("/api/v1/sessions").status, 200);  // no token needed on loopback
    const auto refused = client.get("/api/v1/health");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(
        refused.json()["error"],
        (json{{"code", "rate_limited"}, {"http_status", 429}, {"message", "Too many requests. Limit: 2 req/min"}}));
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
    // A made-up bearer token is no key of its own: it counts under the address.
    EXPECT_EQ(client.get("/api/v1/health", {{"Authorization", "Bearer a"}}).status, 429);
    EXPECT_EQ(client.get("/api/v1/health", {{"Authorization", "Bearer b"}}).status, 429);
    EXPECT_EQ(client.get("/").status, 200);
}

// Three wrong guesses use the limit of 3. The fourth guess gets 429, not 401, so the limit is
// applied before the token is checked. An 8000-byte token is counted the same way.
TEST(ApiGateway, WrongTokensCountUnderTheAddressAndMeetTheLimit) {
    GatewayServer gs({.host = "127.0.0.2", .token = "s3cret", .per_minute = 3});
    auto client = gs.client();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer guess" + std::to_string(i)}}).status, 401);
    }
    EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer guess3"}}).status, 429);
    EXPECT_EQ(client.get("/api/v1/health", {{"Authorization", "Bearer " + std::string(8000, 'x')}}).status, 429);
    // The configured token has its own key, so guesses from its address do not lock it out.
    EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer s3cret"}}).status, 200);
    // Two keys: the address that took the guesses and the configured token.
    EXPECT_EQ(gs.gateway.trackedKeys(), 2u);
}

// Limit 2 on key "k": requests at 0 s and 1 s pass; 30 s is refused. At 60 s the 0 s record is
// exactly 60 s old and still counts. At 60 s + 1 ns it has left, leaving one record, so the
// request passes. That only works if the refusals at 30 s and 60 s were not recorded.
TEST(ApiGateway, WindowIsSixtySecondsAndRefusalsAreNotRecorded) {
    ApiGateway gateway("", {"*"}, 2, false, true);
    const auto t0 = ApiGateway::Clock::now();
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    EXPECT_TRUE(gateway.allowRequestAt("k", t0));
    EXPECT_TRUE(gateway.allowRequestAt("k", t0 + seconds(1)));
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(30)));
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(60)));  // exactly 60 s old still counts
    EXPECT_TRUE(gateway.allowRequestAt("other", t0 + seconds(60)));
    EXPECT_TRUE(gateway.allowRequestAt("k", t0 + seconds(60) + nanoseconds(1)));
    // Records are now at 1 s and 60 s + 1 ns, so 61 s is refused; 1 ns later the 1 s record is
    // older than 60 s and the request passes.
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(61)));
    EXPECT_TRUE(gateway.allowRequestAt("k", t0 + seconds(61) + nanoseconds(1)));

    // A limit of zero or below turns limiting off: every request passes.
    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 0});
    auto client = gs.client();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(client.get("/api/v1/health").status, 200);
    GatewayServer negative({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = -1});
    auto other = negative.client();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(other.get("/api/v1/health").status, 200);
}

// Limit 1. At 61 s the record of "early" (0 s) has aged out, so it decides as a new key. The
// record of "kept" (30 s) is only 31 s old, so it is refused.
TEST(ApiGateway, KeyTableStaysBoundedWithTheSameDecisions) {
    using std::chrono::seconds;
    ApiGateway gateway("", {"*"}, 1, false, true);
    const auto t0 = ApiGateway::Clock::now();
    EXPECT_TRUE(gateway.allowRequestAt("early", t0));
    EXPECT_TRUE(gateway.allowRequestAt("kept", t0 + seconds(30)));
    // A minute on, the early key decides as a new one and the later one still refuses.
    EXPECT_TRUE(gateway.allowRequestAt("early", t0 + seconds(61)));
    EXPECT_FALSE(gateway.allowRequestAt("kept", t0 + seconds(61)));
    // A crowd of addresses within one minute fills the table to its bound and no further; the
    // newest keys keep their refusal.
    const std::size_t crowd = 3 * ApiGateway::kMaxKeys;
    // 3 × kMaxKeys distinct keys, all at the same instant, so none can expire to make room.
    for (std::size_t i = 0; i < crowd; ++i) gateway.allowRequestAt("crowd" + std::to_string(i), t0 + seconds(62));
    EXPECT_EQ(gateway.trackedKeys(), ApiGateway::kMaxKeys);
    // The newest key is still tracked with its record, so its second request is refused.
    EXPECT_FALSE(gateway.allowRequestAt("crowd" + std::to_string(crowd - 1), t0 + seconds(62)));
}

TEST(ApiGateway, TimesPerKeyStayBoundedUnderAHugeLimit) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto t0 = ApiGateway::Clock::now();
    // Requests close together share a record, yet each still counts.
    ApiGateway gateway("", {"*"}, 1000, false, true);
    // With the limit at 1000, one request every 10 ms gives 1000 requests by 9.99 s, all within
    // the window, so the request at 10 s is refused.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gateway.allowRequestAt("k", t0 + milliseconds(10 * i)));
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(10)));
    // The records are merged to at most kMaxTimesPerKey + 1 per key, yet the refusal above shows
    // all 1000 requests still counted.
    EXPECT_LE(gateway.trackedTimes(), ApiGateway::kMaxTimesPerKey + 1);
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(60)));
    // At 61 s the 100 requests sent between 0 s and 0.99 s are over 60 s old, leaving 900 under
    // the limit. At 60 s the 0 s request was exactly 60 s old and still counted.
    EXPECT_TRUE(gateway.allowRequestAt("k", t0 + seconds(61)));  // the first second's records have left

    // The largest 32-bit limit with 200000 requests at 250 µs spacing (50 s in all): every request
    // passes and the stored records stay bounded.
    ApiGateway unlimited("", {"*"}, std::numeric_limits<std::int32_t>::max(), false, true);
    for (int i = 0; i < 200000; ++i) {
        ASSERT_TRUE(unlimited.allowRequestAt("k", t0 + std::chrono::microseconds(250 * i)));
    }
    EXPECT_LE(unlimited.trackedTimes(), ApiGateway::kMaxTimesPerKey + 1);
}

// The Allow-Origin header is chosen per request. A listed Origin is echoed. An unlisted or absent
// Origin gets "*" if "*" is listed, or nothing when several entries are listed without "*". A sole
// entry is always sent. The entry holding a control byte does not stop the other entries from
// matching.
TEST(ApiGateway, CorsHeaderNamesOneOriginOnEveryResponse) {
    const std::vector<std::string> listed = {"https://a.example", "bad\x01value", "https://b.example"};
    const std::vector<std::string> withStar = {"https://a.example", "*"};
    struct Case {
        std::vector<std::string> origins;
        const char* origin;  // null: no Origin header
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {listed, "https://b.example", {"https://b.example"}},
        {listed, "https://a.example", {"https://a.example"}},
        {listed, "https://c.example", {}},
        {listed, nullptr, {}},
        {withStar, "https://a.example", {"https://a.example"}},
        {withStar, "https://c.example", {"*"}},
        {withStar, nullptr, {"*"}},
        {{"https://a.example"}, "https://c.example", {"https://a.example"}},  // a sole entry is always sent
        {{"https://a.example"}, nullptr, {"https://a.example"}},
    };
    for (const Case& c : cases) {
        GatewayServer gs({.host = "127.0.0.2", .token = "t", .origins = c.origins});
        auto client = gs.client();
        httplib::Headers headers;
        if (c.origin) headers.emplace("Origin", c.origin);
        auto withToken = headers;
        withToken.emplace("Authorization", "Bearer t");
        // Five kinds of reply: front end, 401, 404, an authorized 200 and a preflight. Each must
        // carry the same single value and Vary: Origin.
        for (const auto& reply :
             {client.get("/", headers), client.get("/api/v1/sessions", headers), client.get("/missing", headers),
              client.get("/api/v1/sessions", withToken), client.options("/api/v1/sessions", headers)}) {
            SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " " + std::to_string(c.origins.size()) +
                         " listed, status " + std::to_string(reply.status));
            EXPECT_EQ(reply.headerValues("Access-Control-Allow-Origin"), c.expected);
            EXPECT_EQ(reply.header("Vary"), "Origin");
        }
    }
}

// Each response gets one stderr line: a fixed prefix, remote address, method, path without its
// query, an arrow and the status.
TEST(ApiGateway, AccessLogLineForEveryResponse) {
    {
        GatewayServer gs({.host = "127.0.0.2", .token = "t", .access_log = true});
        auto client = gs.client();
        testing::internal::CaptureStderr();
        client.get("/api/v1/sessions?secret=1");
        client.get("/");
        client.get("/missing");
        // Control characters of the decoded path would forge a line or drive the terminal.
        client.get("/static/x%0A%5BQuorvelAI%2Faccess%5D%2010.9.9.9%20DELETE%20/api%1b%5b31m%09%0D");
        // A hand-built request reaches logAccess directly, so a method and path a real client
        // could not send can be checked.
        httplib::Request req;
        req.method = "G\x1b]0;ET";
        req.path = "/\xc2\x9b";
        req.remote_addr = "127.0.0.1";
        httplib::Response res;
        res.status = 400;
        gs.gateway.logAccess(req, res);
        // Bytes that are not UTF-8 (a stray continuation, an overlong form, a surrogate) and the
        // characters that reorder a terminal line are shown as escapes too; other text stays.
        req.method = "GET";
        req.path =
            "/a\x80"
            "b\xc0\xaf\xed\xa0\x80\xe2\x80\xae\xe2\x81\xa6\xc3\xa9";
        gs.gateway.logAccess(req, res);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log,
                  "[QuorvelAI/access] 127.0.0.1 GET /api/v1/sessions -> 401\n"
                  "[QuorvelAI/access] 127.0.0.1 GET / -> 200\n"
                  "[QuorvelAI/access] 127.0.0.1 GET /missing -> 404\n"
                  "[QuorvelAI/access] 127.0.0.1 GET /static/x\\x0a[QuorvelAI/access] 10.9.9.9 DELETE "
                  "/api\\x1b[31m\\x09\\x0d -> 404\n"
                  "[QuorvelAI/access] 127.0.0.1 G\\x1b]0;ET /\\u009b -> 400\n"
                  "[QuorvelAI/access] 127.0.0.1 GET /a\\x80b\\xc0\\xaf\\xed\\xa0\\x80\\u202e\\u2066\xc3\xa9 -> 400\n");
    }
    // Default options leave the access log off, so nothing is written.
    GatewayServer quiet;
    auto client = quiet.client();
    testing::internal::CaptureStderr();
    client.get("/api/v1/health");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The client waits for "100 Continue" before it sends the body: it gets it only from a request
// the gateway lets through, and a refusal ends the connection instead of waiting for the body.
TEST(ApiGateway, ContinueIsSentOnlyAfterTheGatewayLetTheRequestThrough) {
    // The refused request gets its 401 without the body ever being sent. It must announce
    // Connection: close and drop the socket, so the unread body is never parsed as a request.
    GatewayServer gs({.host = "127.0.0.2", .token = "s3cret"});
    const auto head = [](const std::string& authorization) {
        return "POST /api/v1/tools/x/invoke HTTP/1.1\r\nHost: 127.0.0.2\r\n" + authorization +
               "Expect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
    };
    RawConnection refused(gs.port(), "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(refused.send(head("")));
    const std::string refusal = refused.readReply(std::chrono::seconds(5));
    EXPECT_EQ(replyStatus(refusal), 401) << refusal;
    EXPECT_TRUE(contains(refusal, "Connection: close")) << refusal;
    EXPECT_TRUE(refused.closedWithin(std::chrono::seconds(5)));

    RawConnection allowed(gs.port(), "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(allowed.send(head("Authorization: Bearer s3cret\r\n")));
    // Only a request that passed the gateway is told to continue. After the two-byte body the
    // route runs once.
    EXPECT_EQ(allowed.readReply(std::chrono::seconds(5)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(allowed.send("{}"));
    EXPECT_EQ(replyStatus(allowed.readReply(std::chrono::seconds(5))), 200);
    EXPECT_EQ(gs.invokes, 1);
}

// The loopback server lists "*", one outside origin and one loopback origin, with a limit high
// enough not to interfere. Each header set is tried on a POST, a GET, a preflight and the front
// end.
TEST(ApiGateway, LoopbackHostRefusesForeignOriginsAndHostsBeforeAnyRoute) {
    GatewayServer gs({.host = "127.0.0.1",
                      .token = "",
                      .origins = {"*", "https://app.example", "http://localhost:3000"},
                      .per_minute = 1000});
    auto client = gs.client();
    const std::string port = std::to_string(gs.port());
    // Picks a port that differs from the server's and stays in range, wrapping to 1024 when the
    // server holds 65535.
    const std::string otherPort = std::to_string(gs.port() == 65535 ? 1024 : gs.port() + 1);
    struct Case {
        httplib::Headers headers;
        int status;
        const char* code;
    };
    // Rules shown by the table: Origin must be this server's exact http origin under a loopback
    // name, matched without case, or a listed entry other than "*". "*" and "null" are refused.
    // Sec-Fetch-Site same-site without an accepted Origin is refused, and cross-site always is.
    // Host must be a loopback name, but its port is not compared. Headers are judged as sent, and
    // Host is checked before Origin.
    const std::vector<Case> cases = {
        {{}, 200, ""},
        // This server's own origin under any of its loopback names, and the listed ones.
        {{{"Origin", "http://127.0.0.1:" + port}}, 200, ""},
        {{{"Origin", "http://localhost:" + port}}, 200, ""},
        {{{"Origin", "http://[::1]:" + port}}, 200, ""},
        {{{"Origin", "http://LOCALHOST:" + port}}, 200, ""},
        {{{"Origin", "https://app.example"}}, 200, ""},
        {{{"Origin", "http://localhost:3000"}}, 200, ""},
        {{{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "same-site"}}, 200, ""},
        {{{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-site"}}, 200, ""},
        {{{"Host", "LocalHost:8765"}}, 200, ""},
        {{{"Host", "[::1]:8765"}}, 200, ""},
        {{{"Host", "127.0.0.1"}}, 200, ""},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
        {{{"Sec-Fetch-Site", "none"}}, 200, ""},
        // A page of another server on this machine: another port, or another scheme.
        {{{"Origin", "http://127.0.0.1:" + otherPort}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:3001"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://[::1]:8080"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost"}}, 403, "forbidden_origin"},
        {{{"Origin", "https://127.0.0.1:" + port}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:0" + port}}, 403, "forbidden_origin"},
        {{{"Sec-Fetch-Site", "same-site"}}, 403, "forbidden_origin"},
        {{{"Origin", "https://evil.example"}}, 403, "forbidden_origin"},
        {{{"Origin", "null"}}, 403, "forbidden_origin"},
        {{{"Origin", "*"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost.evil.example"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://127.0.0.1.evil.example:80"}}, 403, "forbidden_origin"},
        {{{"Origin", "ftp://localhost"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:80/x"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://[::1"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://::1"}}, 403, "forbidden_origin"},
        {{{"Origin", "https://app.example.evil"}}, 403, "forbidden_origin"},
        {{{"Host", "evil.example:8765"}}, 403, "forbidden_host"},
        {{{"Host", "localhost.evil.example"}}, 403, "forbidden_host"},
        {{{"Host", "127.0.0.2:8765"}}, 403, "forbidden_host"},
        // Judged as sent, not as the HTTP library percent-decodes them.
        {{{"Host", "%6cocalhost"}}, 403, "forbidden_host"},
        {{{"Origin", "http://127.0.0.1:" + port + "%00.evil.example"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:%33000"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "%63ross-site"}}, 200, ""},
        {{{"Host", "evil.example"}, {"Origin", "http://localhost"}}, 403, "forbidden_host"},
        // A no-cors request from another site's page carries no Origin.
        {{{"Sec-Fetch-Site", "cross-site"}}, 403, "forbidden_origin"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
        SCOPED_TRACE(trace);
        const int runsBefore = gs.runs;
        const auto invoke = client.post("/api/v1/tools/terminal/invoke", "{}", c.headers);
        EXPECT_EQ(invoke.status, c.status);
        EXPECT_EQ(invoke.errorCode(), c.code);
        // A refusal happens before any route runs, so the run count moves only on 200.
        EXPECT_EQ(gs.runs - runsBefore, c.status == 200 ? 1 : 0);
        // The same headers give the same verdict on a GET to the free health path, so these checks
        // are separate from the token rule.
        EXPECT_EQ(client.get("/api/v1/health", c.headers).status, c.status);
        // Preflights and paths outside the API are not refused.
        EXPECT_EQ(client.options("/api/v1/tools/terminal/invoke", c.headers).status, 204);
        EXPECT_EQ(client.get("/", c.headers).status, 200);
    }
}

// An absolute-form target names the host asked for; its authority, not the Host header, meets the
// loopback rule, and its path the token rule.
TEST(ApiGateway, AbsoluteFormTargetIsJudgedByItsAuthorityAndPath) {
    // Absolute-form targets are sent over raw connections, since the test client sends origin-form
    // paths. The authority in the target meets the loopback check, and the Host header is ignored,
    // even when it is missing under HTTP/1.0.
    GatewayServer loopback;
    GatewayServer guarded({.host = "127.0.0.2", .token = "s3cret"});
    const std::string port = std::to_string(loopback.port());
    struct Case {
        const char* name;
        GatewayServer& server;
        std::string request;
        int status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"ownAuthority", loopback,
         "GET http://127.0.0.1:" + port + "/api/v1/health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, ""},
        {"localhostAuthority", loopback, "GET http://localhost/api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
         ""},
        {"foreignAuthority", loopback,
         "POST http://evil.example/api/v1/tools/terminal/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
         403, "forbidden_host"},
        {"foreignAuthorityFromHttp10", loopback, "GET http://evil.example/api/v1/health HTTP/1.0\r\n\r\n", 403,
         "forbidden_host"},
        {"percentEncodedAuthority", loopback,
         "GET http://%6cocalhost/api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "forbidden_host"},
        {"tokenStillNeeded", guarded, "GET http://127.0.0.2/api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", 401,
         "unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(c.server.port(), "127.0.0.1", c.server.host);
        ASSERT_TRUE(connection.send(c.request));
        const std::string reply = connection.readReply(std::chrono::seconds(5));
        EXPECT_EQ(replyStatus(reply), c.status) << reply;
        // An empty code string is found in any reply, so the 200 cases check only the status.
        EXPECT_TRUE(contains(reply, c.code)) << reply;
    }
    // The POST to the foreign authority was refused, so no tool ran.
    EXPECT_EQ(loopback.invokes, 0);
}

// Fifteen requests refused by the browser checks use none of the limit of 2: two requests then
// pass and the third gets 429.
TEST(ApiGateway, RefusedBrowserRequestsDoNotUseUpTheLimit) {
    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 2});
    auto client = gs.client();
    const std::vector<httplib::Headers> refused = {
        {{"Sec-Fetch-Site", "cross-site"}}, {{"Origin", "https://evil.example"}}, {{"Host", "evil.example"}}};
    for (int i = 0; i < 5; ++i) {
        for (const auto& headers : refused) ASSERT_EQ(client.get("/api/v1/health", headers).status, 403);
    }
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(client.get("/api/v1/health").status, 429);
}

}  // namespace

namespace {

// A page may send a simple POST (text/plain, no preflight) whose body is a whole request of its
// own; it carries no Origin and would run if the server took those bytes for the next request.
TEST(ApiGateway, BodiesThatNoRouteReadAreNeverTakenForTheNextRequest) {
    // A complete request that would run a tool, hidden as the body of an outer request.
    const std::string inner =
        "POST /api/v1/tools/terminal/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}";
    // The outer request declares the inner request's exact length as a text/plain body, the kind a
    // page may send without a preflight.
    const auto outer = [&](const std::string& method, const std::string& path, const std::string& host,
                           const std::string& extra) {
        return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
    };
    GatewayServer loopback;
    GatewayServer guarded({.host = "127.0.0.2", .token = "s3cret"});
    GatewayServer limited({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 1});
    // Uses up the single allowed request so the case below meets the limit.
    ASSERT_EQ(limited.client().get("/api/v1/health").status, 200);  // uses up the one request
    struct Case {
        const char* name;
        GatewayServer& server;
        std::string request;
        int status;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"crossSiteOrigin", loopback, outer("POST", "/api/v1/sessions", "127.0.0.1", "Origin: https://evil.example\r\n"), 403},
        {"secFetchSite", loopback, outer("POST", "/api/v1/sessions", "127.0.0.1", "Sec-Fetch-Site: cross-site\r\n"), 403},
        {"reboundHost", loopback, outer("POST", "/api/v1/sessions", "evil.example", ""), 403},
        {"missingToken", guarded, outer("POST", "/api/v1/sessions", "127.0.0.2", ""), 401},
        {"rateLimited", limited, outer("POST", "/api/v1/sessions", "127.0.0.1", ""), 429},
        {"preflight", loopback, outer("OPTIONS", "/api/v1/sessions", "127.0.0.1", ""), 204},
        {"getWithBody", loopback, outer("GET", "/api/v1/version", "127.0.0.1", ""), 200},
        {"headWithBody", loopback, outer("HEAD", "/api/v1/version", "127.0.0.1", ""), 200},
        {"frontEndWithBody", loopback, outer("GET", "/", "127.0.0.1", ""), 200},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(c.server.port(), "127.0.0.1", c.server.host);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.request));
        // The flag tells readReply whether the request was HEAD, since a HEAD reply has no body to
        // wait for.
        const std::string reply = connection.readReply(std::chrono::seconds(5), c.request.starts_with("HEAD"));
        EXPECT_EQ(replyStatus(reply), c.status) << reply;
        // The connection goes on with the next real request, or ends; never with the body.
        connection.send("GET /api/v1/version HTTP/1.1\r\nHost: " + c.server.host + "\r\n\r\n");
        const std::string next = connection.readReply(std::chrono::seconds(5));
        EXPECT_FALSE(contains(next, "invoke")) << next;
        EXPECT_EQ(c.server.invokes, 0);
    }
}

// Eight threads each make 40 attempts on one shared key (320 in all) while also using a key of
// their own. Only the limit of 50 may pass, assuming the run takes well under a minute.
TEST(ApiGatewayConcurrency, OneKeyNeverPassesMoreThanItsLimit) {
    constexpr int kLimit = 50;
    ApiGateway gateway("", {"*"}, kLimit, false, true);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (gateway.allowRequest("shared")) ++allowed;
                gateway.allowRequest("own" + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed, kLimit);
    // Nine keys: the eight per-thread keys plus "shared".
    EXPECT_EQ(gateway.trackedKeys(), 9u);
}

}  // namespace
