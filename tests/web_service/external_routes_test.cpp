/*
 * Tests the external-service routes over a live loopback server. ScriptedService stands in for a
 * real service: each call is recorded under a mutex and answered from a function, so the request
 * threads and the test can both use it. ExternalApi builds a Config from a "web" section,
 * registers the routes over its own registry and starts listening, so each test can register
 * services and then send HTTP calls. The tests cover the listing, the order of a call's checks,
 * how params and token reach the service, how the upstream result becomes the reply, registry
 * rules, and overlapping calls while the table changes.
 */
#include "web_service/routes/external_routes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/config.h"
#include "platform/utf8_text.h"
#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/external/external_services_setup.h"
#include "web_service/server/http_server.h"

using nlohmann::json;
using quorvel::ExternalServiceRegistry;
using quorvel::IExternalService;
using quorvel::ServiceResponse;

namespace {

// A service that answers from a function and remembers what it was called with.
class ScriptedService : public IExternalService {
public:
    using Script = std::function<ServiceResponse()>;
    // The script runs once for every call; base defaults to "(test)" and is what baseUrl reports.
    ScriptedService(std::string name, Script script, std::string base = "(test)")
        : name_(std::move(name)), base_(std::move(base)), script_(std::move(script)) {}

    std::string name() const override { return name_; }
    std::string baseUrl() const override { return base_; }
    // Given out of name order, so the listing can be checked to keep the service's own order.
    std::vector<std::string> supportedActions() const override { return {"b", "a"}; }
    // Records the call under the lock, then runs the script outside it; the lock lets calls() read
    // while request threads are calling.
    ServiceResponse call(const std::string& action, const json& params, const std::string& token) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({action, params, token});
        }
        return script_();
    }

    struct Call {
        std::string action;
        json params;
        std::string token;
    };
    // Gives a copy taken under the lock, safe to inspect while calls go on.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::string name_, base_;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// elapsed_ms is fixed at 7 so a whole reply can be compared exactly.
ServiceResponse upstream(int status, json body = json::object(), bool transport = false, std::string error = "") {
    ServiceResponse r;
    r.http_status = status;
    r.body = std::move(body);
    r.elapsed_ms = 7;
    r.transport_error = transport;
    r.error = std::move(error);
    return r;
}

// A running server with the external routes over its own registry and configuration.
class ExternalApi {
public:
    // The argument becomes the "web" section, so cases write settings such as enable_external_api
    // without the prefix; routes are registered before listening starts.
    explicit ExternalApi(json web = json::object()) : config_(json{{"web", std::move(web)}}), server_("127.0.0.1", 0) {
        quorvel::registerExternalRoutes(server_, registry_, config_);
        running_ = std::make_unique<ListeningServer>(server_);
        client_ = std::make_unique<HttpTestClient>(running_->port());
    }
    ExternalServiceRegistry& registry() { return registry_; }
    HttpTestClient& client() { return *client_; }
    int port() const { return running_->port(); }
    HttpTestResponse call(const std::string& service, const std::string& body) {
        return client_->post("/api/v1/external/" + service, body);
    }

private:
    // Declared before server_ and the running listener, so they are destroyed after it and outlive
    // every request it serves.
    ExternalServiceRegistry registry_;
    Config config_;
    quorvel::HttpServer server_;
    std::unique_ptr<ListeningServer> running_;
    std::unique_ptr<HttpTestClient> client_;
};

// The start-up services from an empty configuration are three, listed sorted by name, each with
// base URL, description and actions.
TEST(ExternalRoutes, ListsTheStartUpServicesInNameOrder) {
    ExternalApi api;
    quorvel::fillExternalServiceRegistry(api.registry(), Config(json::object()));
    const HttpTestResponse reply = api.client().get("/api/v1/external");
    ASSERT_EQ(reply.status, 200);
    const json body = reply.json();
    EXPECT_EQ(body["count"], 3);
    ASSERT_EQ(body["services"].size(), 3u);
    std::vector<std::string> names;
    for (const auto& service : body["services"]) names.push_back(service["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "http", "weather"}));
    EXPECT_EQ(body["services"][0],
              json({{"name", "echo"},
                    {"base_url", "(in-process)"},
                    {"description", "Echoes the request back without external calls. Useful for debugging."},
                    {"supported_actions", {"echo", "info"}}}));
    // The http service's actions appear in the service's order, not sorted.
    EXPECT_EQ(body["services"][1]["supported_actions"], json({"get", "post", "put", "delete"}));
}

// An empty registry lists no services and a count of 0; a service that gives no description is
// listed with "".
TEST(ExternalRoutes, ListingOfAnEmptyRegistryAndAServiceWithoutDescription) {
    ExternalApi api;
    EXPECT_EQ(api.client().get("/api/v1/external").json(), json({{"services", json::array()}, {"count", 0}}));
    api.registry().registerService(std::make_shared<ScriptedService>("z", [] { return upstream(200); }));
    const json body = api.client().get("/api/v1/external").json();
    EXPECT_EQ(body["services"][0]["description"], "");
    EXPECT_EQ(body["services"][0]["supported_actions"], json({"b", "a"}));  // in the service's order
}

// The checks of a call, in their order, with the configuration each case runs under.
TEST(ExternalRoutes, ChecksRunInOrder) {
    const json off = {{"enable_external_api", false}};
    const json both = {{"external_services", {{"allowlist", {"echo"}}, {"denylist", {"echo"}}}}};
    const json onlyOther = {{"external_services", {{"allowlist", {"other"}}}}};
    const json allowString = {{"external_services", {{"allowlist", "other"}}}};
    const json allowObject = {{"external_services", {{"allowlist", {{"other", true}}}}}};
    const json allowEmpty = {{"external_services", {{"allowlist", json::array()}}}};
    const json denyOther = {{"external_services", {{"denylist", {"other"}}}}};
    const json listsNotObject = {{"external_services", "echo"}};
    const json badElement = {{"external_services", {{"denylist", {"x", 1}}}}};
    const struct {
        const char* name;
        json web;
        std::string service;
        std::string body;
        int status;
        std::string code;
        std::string message;
        // clang-format off
    } cases[] = {
        {"empty action first", off, "echo", R"({"action":""})", 400, "validation_error", "action is required"},
        {"missing action", {}, "echo", "{}", 400, "validation_error", "action is required"},
        {"unparsable body is empty", {}, "echo", "{not json", 400, "validation_error", "action is required"},
        {"switch off, known", off, "echo", R"({"action":"x"})", 403, "external_api_disabled",
         "web.enable_external_api = false"},
        {"switch off, unknown", off, "nope", R"({"action":"x"})", 403, "external_api_disabled",
         "web.enable_external_api = false"},
        {"on both lists", both, "echo", R"({"action":"x"})", 403, "service_not_allowed",
         "service 'echo' not in allowlist or in denylist"},
        {"unknown, not allowed", onlyOther, "nope", R"({"action":"x"})", 403, "service_not_allowed",
         "service 'nope' not in allowlist or in denylist"},
        {"allowlist a string", allowString, "echo", R"({"action":"x"})", 200, "", ""},
        {"allowlist an object", allowObject, "echo", R"({"action":"x"})", 200, "", ""},
        {"allowlist empty", allowEmpty, "echo", R"({"action":"x"})", 200, "", ""},
        {"lists not an object", listsNotObject, "echo", R"({"action":"x"})", 200, "", ""},
        {"denied another", denyOther, "echo", R"({"action":"x"})", 200, "", ""},
        {"names are case-sensitive", {}, "Echo", R"({"action":"x"})", 404, "service_not_found",
         "unknown external service: Echo"},
        {"unknown", {}, "nope", R"({"action":"x"})", 404, "service_not_found", "unknown external service: nope"},
        // A name that is not UTF-8 is shown repaired, so that the reply can be written.
        {"name not UTF-8", {}, "%FF", R"({"action":"x"})", 404, "service_not_found",
         "unknown external service: " + toValidUtf8("\xFF")},
        {"name not UTF-8, not allowed", onlyOther, "%FF", R"({"action":"x"})", 403, "service_not_allowed",
         "service '" + toValidUtf8("\xFF") + "' not in allowlist or in denylist"},
        {"body an array", {}, "echo", R"(["action"])", 500, "internal_error", ""},
        {"action null", {}, "echo", R"({"action":null})", 500, "internal_error", ""},
        {"auth_token a number", {}, "echo", R"({"action":"x","auth_token":5})", 500, "internal_error", ""},
        {"non-string list element", badElement, "echo", R"({"action":"x"})", 500, "internal_error", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalApi api(c.web);
        // The only registered service, so every other name is unknown.
        api.registry().registerService(std::make_shared<ScriptedService>("echo", [] { return upstream(200); }));
        const HttpTestResponse reply = api.call(c.service, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Passing cases expect an empty code.
        EXPECT_EQ(reply.errorCode(), c.code) << reply.body;
        // The 200 and 500 cases leave the message empty, so only their status and code are
        // compared.
        if (!c.message.empty()) {
            EXPECT_EQ(reply.json(),
                      json({{"error", {{"code", c.code}, {"http_status", c.status}, {"message", c.message}}}}));
        }
    }
}

// A missing params becomes an empty object, an explicit null stays null, an array is passed as
// given, and a missing auth_token becomes "".
TEST(ExternalRoutes, ParamsAndTokenReachTheService) {
    ExternalApi api;
    auto service = std::make_shared<ScriptedService>("svc", [] { return upstream(200); });
    api.registry().registerService(service);
    api.call("svc", R"({"action":"a"})");
    api.call("svc", R"({"action":"b","params":null,"auth_token":"t"})");
    api.call("svc", R"({"action":"c","params":[1,{"k":"v"}]})");
    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].params, json::object());
    EXPECT_EQ(calls[0].token, "");
    EXPECT_TRUE(calls[1].params.is_null());
    EXPECT_EQ(calls[1].token, "t");
    EXPECT_EQ(calls[2].params, json::parse(R"([1,{"k":"v"}])"));
    EXPECT_EQ(calls[2].action, "c");
}

// The reply's status follows the upstream's: 200, 404 and 599 pass through, 399 answers 200, a
// transport error with status 0 is 502 but keeps a status the service did report, and a number
// outside the HTTP range becomes 502 with an error written by the route.
TEST(ExternalRoutes, ReplyStatusFollowsTheUpstream) {
    const struct {
        const char* name;
        ServiceResponse response;
        int status;
        std::string error = "";  // of a reply with "transport_error" that the service did not report
    } cases[] = {
        {"200", upstream(200, {{"ok", true}}), 200},
        {"399", upstream(399), 200},
        {"404", upstream(404, {{"missing", true}}), 404},
        {"599", upstream(599), 599},
        {"transport error", upstream(0, {{"error", "down"}}, true, "Couldn't connect to server"), 502},
        {"refused with 403", upstream(403, {{"error", "no"}}, true, "Forbidden: x"), 403},
        {"transport error after 500", upstream(500, nullptr, true, "Timeout was reached"), 500},
        // No HTTP status: sent on, it would become this server's own status line.
        {"999", upstream(999, {{"odd", true}}), 502, "upstream answered with status 999, which is not an HTTP status"},
        {"99", upstream(99), 502, "upstream answered with status 99, which is not an HTTP status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalApi api;
        const ServiceResponse response = c.response;
        // Each case's response is copied into the script, which returns it for every call.
        api.registry().registerService(std::make_shared<ScriptedService>("svc", [response] { return response; }));
        const HttpTestResponse reply = api.call("svc", R"({"action":"go"})");
        EXPECT_EQ(reply.status, c.status);
        // The reply body repeats service, action, upstream status and body, and the elapsed time.
        json expected = {{"service", "svc"},
                         {"action", "go"},
                         {"http_status", c.response.http_status},
                         {"body", c.response.body},
                         {"elapsed_ms", 7}};
        // The transport fields appear when the service reported an error, or when the route found
        // the upstream status unusable and wrote its own.
        if (c.response.transport_error || !c.error.empty()) {
            expected["transport_error"] = true;
            expected["error"] = c.response.transport_error ? c.response.error : c.error;
        }
        EXPECT_EQ(reply.json(), expected);
    }
}

// An exception from the service becomes a 500 with code service_error and the exception's text.
TEST(ExternalRoutes, ServiceThatThrowsIsAServiceError) {
    ExternalApi api;
    api.registry().registerService(
        std::make_shared<ScriptedService>("svc", []() -> ServiceResponse { throw std::runtime_error("broke"); }));
    const HttpTestResponse reply = api.call("svc", R"({"action":"go"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json(), json({{"error", {{"code", "service_error"}, {"http_status", 500}, {"message", "broke"}}}}));
}

// A null service is ignored; names are case-sensitive and listed in byte order, where "B" sorts
// before "a"; registering a name again replaces the old service; clear empties the table.
TEST(ExternalServiceRegistry, TableRules) {
    ExternalServiceRegistry registry;
    EXPECT_TRUE(registry.listNames().empty());
    EXPECT_EQ(registry.get(""), nullptr);
    registry.registerService(nullptr);
    auto first = std::make_shared<ScriptedService>(
        "b", [] { return upstream(200); }, "first");
    registry.registerService(first);
    registry.registerService(std::make_shared<ScriptedService>("B", [] { return upstream(200); }));
    registry.registerService(std::make_shared<ScriptedService>("a", [] { return upstream(200); }));
    registry.registerService(std::make_shared<ScriptedService>(
        "b", [] { return upstream(200); }, "second"));
    // Three names: the null registration added none, and the second "b" took the first one's
    // place.
    EXPECT_EQ(registry.listNames(), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(registry.get("b")->baseUrl(), "second");
    // Only the test's own pointer still holds the first "b", so the registry dropped its
    // reference.
    EXPECT_EQ(first.use_count(), 1);  // the replaced service is released
    registry.clear();
    EXPECT_TRUE(registry.listNames().empty());
}

TEST(ExternalServiceRegistry, IsAllowed) {
    using L = std::vector<std::string>;
    // With both lists empty every name is allowed.
    EXPECT_TRUE(ExternalServiceRegistry::isAllowed("x", {}, {}));
    // Listed in the allowlist and absent from the denylist.
    EXPECT_TRUE(ExternalServiceRegistry::isAllowed("x", {"x"}, {"y"}));
    // The denylist wins over the allowlist.
    EXPECT_FALSE(ExternalServiceRegistry::isAllowed("x", L{"x"}, L{"x"}));
    // A non-empty allowlist refuses every name it does not hold.
    EXPECT_FALSE(ExternalServiceRegistry::isAllowed("x", L{"y"}, {}));
    // The match is case-sensitive.
    EXPECT_FALSE(ExternalServiceRegistry::isAllowed("X", L{"x"}, {}));
    // The denylist alone refuses a name it holds.
    EXPECT_FALSE(ExternalServiceRegistry::isAllowed("x", {}, L{"x"}));
}

// Calls and listings from many threads while the table changes; the listing may skip a
// service removed meanwhile but never fails.
TEST(ExternalServiceRegistryConcurrency, CallsListingsAndChangesOverlap) {
    ExternalApi api;
    api.registry().registerService(std::make_shared<ScriptedService>("svc", [] { return upstream(200); }));
    // Set from several threads, so it must be atomic.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&api, &failed, t] {
            // Each thread uses a client of its own.
            HttpTestClient client(api.port());
            for (int i = 0; i < 20; ++i) {
                const auto reply = t % 2 == 0 ? client.post("/api/v1/external/svc", R"({"action":"x"})")
                                              : client.get("/api/v1/external");
                if (reply.status != 200) failed = true;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Replacing "svc" 50 times while calls to it may still be running; "other" changes what
        // the listing sees.
        api.registry().registerService(std::make_shared<ScriptedService>("other", [] { return upstream(200); }));
        api.registry().registerService(std::make_shared<ScriptedService>("svc", [] { return upstream(200); }));
    }
    // Joined before the flag is read, so every thread's result is in.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

}  // namespace
