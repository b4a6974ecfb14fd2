#include "web_service/api_gateway.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "web_service/http_server.h"

using nlohmann::json;
using quorvel::ApiGateway;
using quorvel::HttpServer;
using quorvel::RequestCtx;

namespace {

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
    explicit GatewayServer(GatewayOptions options = {})
        : server(options.host, 0),
          gateway(options.token, options.origins, options.per_minute, options.access_log,
                  options.host == "127.0.0.1" || options.host == "::1" || options.host == "localhost") {
        gateway.install(server);
        auto counted = [this](const char* name) {
            return [this, name](const RequestCtx&) {
                ++runs;
                return json{{"route", name}};
            };
        };
        for (const char* path : {"/api/v1/health", "/api/v1/healthz", "/api/v1/version", "/api/v1/sessions"}) {
            server.Get(path, counted(path));
        }
        server.Post("/api/v1/tools/:name/invoke", counted("invoke"));
        server.GetRaw("/", [this](const httplib::Request&, httplib::Response& res) {
            ++runs;
            res.set_content("<html></html>", "text/html");
        });
        running = std::make_unique<ListeningServer>(server);
        host = options.host;
    }

    HttpTestClient client() const { return HttpTestClient(running->port(), host); }
    int port() const { return running->port(); }

    HttpServer server;
    ApiGateway gateway;
    std::atomic<int> runs{0};
    std::string host;
    std::unique_ptr<ListeningServer> running;
};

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
            EXPECT_EQ(reply.headerValues("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
            EXPECT_EQ(reply.header("Vary"), "Origin");
            EXPECT_TRUE(reply.body.empty());
        }
        // The preflights used none of the one request allowed per minute.
        EXPECT_EQ(client.get("/api/v1/health").status, 200);
        EXPECT_EQ(client.get("/api/v1/health").status, 429);
        EXPECT_EQ(gs.runs, 1);
    }
}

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
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        if (c.status == 401) {
            EXPECT_EQ(reply.json()["error"],
                      (json{{"code", "unauthorized"}, {"http_status", 401},
                            {"message", "Missing or invalid Authorization Bearer token"}}));
        }
    }
}

TEST(ApiGateway, EmptyTokenOnNonLoopbackHostRefusesEveryGuardedPath) {
    GatewayServer gs({.host = "127.0.0.2", .token = ""});
    auto client = gs.client();
    EXPECT_EQ(client.get("/api/v1/sessions").status, 401);
    EXPECT_EQ(client.get("/api/v1/sessions", {{"Authorization", "Bearer anything"}}).status, 401);
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(gs.runs, 1);
}

TEST(ApiGateway, RateLimitPerKeyOnLoopbackHost) {
    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 2});
    auto client = gs.client();
    EXPECT_EQ(client.get("/").status, 200);  // front-end paths are not counted
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
    EXPECT_EQ(client.get("/api/v1/sessions").status, 200);  // no token needed on loopback
    const auto refused = client.get("/api/v1/health");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json()["error"],
              (json{{"code", "rate_limited"}, {"http_status", 429}, {"message", "Too many requests. Limit: 2 req/min"}}));
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
    // Another bearer token from the same address is another key.
    EXPECT_EQ(client.get("/api/v1/health", {{"Authorization", "Bearer a"}}).status, 200);
    EXPECT_EQ(client.get("/api/v1/health", {{"Authorization", "Bearer b"}}).status, 200);
    EXPECT_EQ(client.get("/").status, 200);
}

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
    EXPECT_FALSE(gateway.allowRequestAt("k", t0 + seconds(61)));
    EXPECT_TRUE(gateway.allowRequestAt("k", t0 + seconds(61) + nanoseconds(1)));

    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = 0});
    auto client = gs.client();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(client.get("/api/v1/health").status, 200);
    GatewayServer negative({.host = "127.0.0.1", .token = "", .origins = {"*"}, .per_minute = -1});
    auto other = negative.client();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(other.get("/api/v1/health").status, 200);
}

TEST(ApiGateway, KeyTableStaysBoundedWithTheSameDecisions) {
    ApiGateway gateway("", {"*"}, 1, false, true);
    const auto t0 = ApiGateway::Clock::now();
    EXPECT_TRUE(gateway.allowRequestAt("kept", t0 + std::chrono::seconds(50)));
    for (int i = 0; i < 6000; ++i) gateway.allowRequestAt("key" + std::to_string(i), t0);
    // A minute later the expired keys go once the table grows on; the key still inside its
    // window keeps its refusal.
    const auto later = t0 + std::chrono::seconds(61);
    for (int i = 0; i < 6000; ++i) EXPECT_TRUE(gateway.allowRequestAt("new" + std::to_string(i), later));
    EXPECT_LT(gateway.trackedKeys(), 6100u);
    EXPECT_FALSE(gateway.allowRequestAt("kept", later));
    EXPECT_TRUE(gateway.allowRequestAt("key5", later));
    EXPECT_FALSE(gateway.allowRequestAt("key5", later));
}

TEST(ApiGateway, CorsHeadersOnEveryResponseInListOrder) {
    GatewayServer gs({.host = "127.0.0.2",
                      .token = "t",
                      .origins = {"https://a.example", "bad\x01value", "https://b.example"}});
    auto client = gs.client();
    const std::vector<std::string> expected = {"https://a.example", "https://b.example"};
    for (const auto& reply : {client.get("/"), client.get("/api/v1/sessions"), client.get("/missing"),
                              client.get("/api/v1/sessions", {{"Authorization", "Bearer t"}}),
                              client.options("/api/v1/sessions")}) {
        SCOPED_TRACE(reply.status);
        EXPECT_EQ(reply.headerValues("Access-Control-Allow-Origin"), expected);
        EXPECT_EQ(reply.header("Vary"), "Origin");
    }
}

TEST(ApiGateway, AccessLogLineForEveryResponse) {
    {
        GatewayServer gs({.host = "127.0.0.2", .token = "t", .access_log = true});
        auto client = gs.client();
        testing::internal::CaptureStderr();
        client.get("/api/v1/sessions?secret=1");
        client.get("/");
        client.get("/missing");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log,
                  "[QuorvelAI/access] 127.0.0.1 GET /api/v1/sessions -> 401\n"
                  "[QuorvelAI/access] 127.0.0.1 GET / -> 200\n"
                  "[QuorvelAI/access] 127.0.0.1 GET /missing -> 404\n");
    }
    GatewayServer quiet;
    auto client = quiet.client();
    testing::internal::CaptureStderr();
    client.get("/api/v1/health");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ApiGateway, LoopbackHostRefusesForeignOriginsAndHostsBeforeAnyRoute) {
    GatewayServer gs({.host = "127.0.0.1", .token = "", .origins = {"*", "https://app.example"}, .per_minute = 1000});
    auto client = gs.client();
    struct Case {
        httplib::Headers headers;
        int status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {{}, 200, ""},
        {{{"Origin", "http://localhost:3000"}}, 200, ""},
        {{{"Origin", "http://localhost"}}, 200, ""},
        {{{"Origin", "https://127.0.0.1:8765"}}, 200, ""},
        {{{"Origin", "http://[::1]:8080"}}, 200, ""},
        {{{"Origin", "https://app.example"}}, 200, ""},
        {{{"Host", "LocalHost:8765"}}, 200, ""},
        {{{"Host", "[::1]:8765"}}, 200, ""},
        {{{"Host", "127.0.0.1"}}, 200, ""},
        {{{"Origin", "https://evil.example"}}, 403, "forbidden_origin"},
        {{{"Origin", "null"}}, 403, "forbidden_origin"},
        {{{"Origin", "*"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://localhost.evil.example"}}, 403, "forbidden_origin"},
        {{{"Origin", "http://127.0.0.1.evil.example:80"}}, 403, "forbidden_origin"},
        {{{"Origin", "ftp://localhost"}}, 403, "forbidden_origin"},
        {{{"Origin", "https://app.example.evil"}}, 403, "forbidden_origin"},
        {{{"Host", "evil.example:8765"}}, 403, "forbidden_host"},
        {{{"Host", "localhost.evil.example"}}, 403, "forbidden_host"},
        {{{"Host", "127.0.0.2:8765"}}, 403, "forbidden_host"},
        {{{"Host", "evil.example"}, {"Origin", "http://localhost"}}, 403, "forbidden_host"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
        SCOPED_TRACE(trace);
        const int runs_before = gs.runs;
        const auto invoke = client.post("/api/v1/tools/terminal/invoke", "{}", c.headers);
        EXPECT_EQ(invoke.status, c.status);
        EXPECT_EQ(invoke.errorCode(), c.code);
        EXPECT_EQ(gs.runs - runs_before, c.status == 200 ? 1 : 0);
        EXPECT_EQ(client.get("/api/v1/health", c.headers).status, c.status);
        // Preflights and paths outside the API are not refused.
        EXPECT_EQ(client.options("/api/v1/tools/terminal/invoke", c.headers).status, 204);
        EXPECT_EQ(client.get("/", c.headers).status, 200);
    }
}

}  // namespace

namespace {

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
    EXPECT_EQ(gateway.trackedKeys(), 9u);
}

}  // namespace
