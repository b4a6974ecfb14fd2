/*
 * Tests the external services behind the web service: the echo service's reply, how the weather
 * service builds its request URL and reports upstream answers, refused connections and oversized
 * bodies, and how fillExternalServiceRegistry fills a registry from configuration. Live requests
 * go only to a loopback HTTP server or to a loopback port that refuses connections. The setup
 * tests check three things. A wrongly typed setting is warned about on the given stream, and that
 * key falls back to its default. The registry still holds three services. A host list of the wrong
 * type leaves the forwarder with a config error, so it refuses calls.
 */
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_core/config.h"
#include "support/loopback_http_server.h"
#include "support/shipped_config.h"
#include "web_service/external/echo_service.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/external/external_services_setup.h"
#include "web_service/external/http_forward_service.h"
#include "web_service/external/weather_service.h"

using nlohmann::json;
using quorvel::EchoService;
using quorvel::ExternalServiceRegistry;
using quorvel::HttpForwardService;
using quorvel::ServiceResponse;
using quorvel::WeatherService;

namespace {

// Whole seconds since the epoch, the unit of the echo reply's "ts"; read before and after the
// call, it brackets the timestamp.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(EchoService, EchoesActionAndParams) {
    EchoService echo;
    // Runs once with an object and once with JSON null, so params are echoed unchanged whatever
    // their type.
    for (const json& params : {json{{"a", 1}}, json(nullptr)}) {
        const std::int64_t before = nowSeconds();
        const ServiceResponse r = echo.call("anything", params, "token");
        EXPECT_EQ(r.http_status, 200);
        // Echo makes no request, so its elapsed time is expected to be zero.
        EXPECT_EQ(r.elapsed_ms, 0);
        EXPECT_FALSE(r.transport_error);
        EXPECT_EQ(r.body["service"], "echo");
        EXPECT_EQ(r.body["action"], "anything");
        EXPECT_EQ(r.body["params"], params);
        EXPECT_GE(r.body["ts"].get<std::int64_t>(), before);
        EXPECT_LE(r.body["ts"].get<std::int64_t>(), nowSeconds());
        // Exactly the four keys service, action, params and ts, with nothing else added.
        EXPECT_EQ(r.body.size(), 4u);
        EXPECT_EQ(r.raw_body, r.body.dump());
    }
}

TEST(WeatherService, DescribesItself) {
    WeatherService weather;
    EXPECT_EQ(weather.name(), "weather");
    EXPECT_EQ(weather.baseUrl(), std::string("https://") + WeatherService::host);
    EXPECT_EQ(weather.description(),
              std::string("Weather lookup via ") + WeatherService::host + ". No API key required.");
    EXPECT_EQ(weather.supportedActions(), (std::vector<std::string>{"current", "forecast"}));
}

TEST(WeatherService, RequestUrl) {
    const WeatherService weather;
    const std::string origin = std::string("https://") + WeatherService::host;
    // The cases show several rules. With no city, Beijing and format j1 are used. The city is
    // percent-encoded: a space becomes %20, UTF-8 bytes are kept as %C3%BC, and '/' becomes %2F.
    // The format goes in unencoded, so "3&lang=de" adds a query parameter. Forecast appends "&m".
    // Actions match case-sensitively, so "Forecast" or an unknown action gets the current URL.
    const struct {
        const char* action;
        json params;
        std::string url;
    } cases[] = {
        {"current", json::object(), origin + "/Beijing?format=j1"},
        {"current", {{"city", "New York"}}, origin + "/New%20York?format=j1"},
        {"forecast", {{"city", "Oslo"}, {"format", "3&lang=de"}}, origin + "/Oslo?format=3&lang=de&m"},
        {"Forecast", json::object(), origin + "/Beijing?format=j1"},
        {"other", {{"unused", 1}}, origin + "/Beijing?format=j1"},
        {"current", {{"city", "M\xC3\xBCnchen/1"}}, origin + "/M%C3%BCnchen%2F1?format=j1"},
    };
    for (const auto& c : cases) EXPECT_EQ(weather.requestUrl(c.action, c.params), c.url) << c.params.dump();
    // Null params, a non-string city or format, or an array throw nlohmann's type_error instead of
    // falling back to the defaults.
    for (const json& params : {json(nullptr), json{{"city", 5}}, json{{"format", true}}, json::array()}) {
        EXPECT_THROW(weather.requestUrl("current", params), json::type_error) << params.dump();
    }
}

TEST(WeatherService, UpstreamAnswersAndFailures) {
    LoopbackHttpServer server;
    server.route("/Paris", [](const httplib::Request& req, httplib::Response& res) {
        // Answers with the request target, so the test sees the exact path and query that the
        // service sent.
        res.set_content(json{{"query", req.target}}.dump(), "application/json");
    });
    // Passing the loopback base URL replaces the https host. Forecast with city Paris is expected
    // to arrive as "/Paris?format=j1&m".
    const ServiceResponse found = WeatherService(server.url("")).call("forecast", {{"city", "Paris"}}, "");
    EXPECT_FALSE(found.transport_error) << found.error;
    EXPECT_EQ(found.body, json({{"query", "/Paris?format=j1&m"}}));

    // No route matches /Atlantis, so the loopback server answers 404; that is not a transport
    // error, and the status is passed through.
    const ServiceResponse missing = WeatherService(server.url("")).call("current", {{"city", "Atlantis"}}, "");
    EXPECT_FALSE(missing.transport_error);
    EXPECT_EQ(missing.http_status, 404);

    RefusingLoopbackPort closed;
    // A refused connection gives status 0 and a body naming the error and the URL tried, which
    // uses the default city.
    const ServiceResponse down = WeatherService(closed.url("")).call("current", json::object(), "");
    EXPECT_TRUE(down.transport_error);
    EXPECT_EQ(down.http_status, 0);
    EXPECT_EQ(down.body, json({{"error", "Couldn't connect to server"}, {"url", closed.url("/Beijing?format=j1")}}));

    // The body is one byte over the limit set below: 1048577 exceeds 1048576, so the call fails as
    // a transport error and keeps no raw body.
    server.route("/Huge", [](const httplib::Request&, httplib::Response& res) { setFillerBody(res, 1024 * 1024 + 1); });
    WeatherService bounded(server.url(""));
    bounded.setMaxBodyBytes(1024 * 1024);
    const ServiceResponse huge = bounded.call("current", {{"city", "Huge"}}, "");
    EXPECT_TRUE(huge.transport_error);
    EXPECT_EQ(huge.body, json({{"error", "response body too large: more than 1048576 bytes"},
                               {"url", server.url("/Huge?format=j1")}}));
    EXPECT_EQ(huge.raw_body, "");
}

// Start-up: the three services, and wrongly typed settings reported without losing the rest.
TEST(ExternalServicesSetup, FillsTheRegistryAndReportsWrongTypes) {
    ExternalServiceRegistry registry;
    std::ostringstream quiet;
    quorvel::fillExternalServiceRegistry(
        registry, Config(json{{"web", {{"external_services", {{"allowed_hosts", {"a.example"}}}}}}}), quiet);
    // Names are expected in this order; valid settings produce no warning.
    EXPECT_EQ(registry.listNames(), (std::vector<std::string>{"echo", "http", "weather"}));
    EXPECT_EQ(quiet.str(), "");

    // Each case gives the settings, a fragment the warning must contain, and the forwarder's
    // expected allowed hosts and timeout. The defaults are no hosts and 30 seconds.
    const struct {
        const char* name;
        json services;
        std::string reported;  // a part of the warning
        std::vector<std::string> allowed;
        int timeout;
        bool refusesCalls = false;  // a host list of the wrong type closes the forwarder
        // clang-format off
    } cases[] = {
        {"timeout a string", {{"timeout_seconds", "10"}, {"allowed_hosts", {"a.example"}}},
         "web.external_services.timeout_seconds", {"a.example"}, 30},
        {"timeout null", {{"timeout_seconds", nullptr}, {"denied_hosts", {"d"}}},
         "web.external_services.timeout_seconds", {}, 30},
        {"host list a string", {{"allowed_hosts", "a.example"}, {"timeout_seconds", 5}},
         "web.external_services.allowed_hosts: must be an array of strings, but is string - the forwarder refuses "
         "every call until it is fixed", {}, 5, true},
        {"denied list a number", {{"denied_hosts", 3}},
         "web.external_services.denied_hosts: must be an array of strings, but is number - the forwarder refuses",
         {}, 30, true},
        {"host list element", {{"allowed_hosts", {"a.example", 3}}}, "web.external_services.allowed_hosts: holds",
         {"a.example"}, 30},
        {"host list of no host", {{"allowed_hosts", {3}}},
         "web.external_services.allowed_hosts: holds an element that is number, not a string - no host name is "
         "left, so the forwarder refuses every call until it is fixed", {}, 30, true},
        {"service list element", {{"denylist", {1}}}, "web.external_services.denylist", {}, 30},
        {"not an object", json::array(), "web.external_services: must be an object", {}, 30},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        // The same registry is refilled for every case. The forwarder read back reflects this
        // case's settings, and the count checked below stays three.
        quorvel::fillExternalServiceRegistry(registry, Config(json{{"web", {{"external_services", c.services}}}}), err);
        EXPECT_NE(err.str().find("[Config] Warning: config key " + c.reported), std::string::npos) << err.str();
        // A null cast means "http" is not an HttpForwardService, and ASSERT ends the case there.
        const auto forwarder = std::dynamic_pointer_cast<HttpForwardService>(registry.get("http"));
        ASSERT_NE(forwarder, nullptr);
        EXPECT_EQ(forwarder->allowedHosts(), c.allowed);
        EXPECT_EQ(forwarder->timeoutSeconds(), c.timeout);
        // A non-empty configError is what makes the forwarder refuse calls.
        EXPECT_EQ(!forwarder->configError().empty(), c.refusesCalls) << forwarder->configError();
        EXPECT_EQ(registry.listNames().size(), 3u);
    }
}

// The shipped configuration names every key of the external services with the value that its
// absence gives: empty lists admit every host and every service.
TEST(ExternalServicesSetup, ShippedKeysGiveTheDefaults) {
    const ShippedConfig file = readShippedConfig();
    // A skip reason skips the test; otherwise a missing document is a failure.
    if (!file.skipReason.empty()) GTEST_SKIP() << file.skipReason;
    ASSERT_TRUE(file.document) << file.failure;
    const Config shipped(*file.document);
    const json services = shipped.getExternalServices();
    // Each key must be written out, so the checks below test explicit values rather than absent
    // ones.
    for (const char* key : {"allowed_hosts", "denied_hosts", "timeout_seconds", "allowlist", "denylist"}) {
        EXPECT_TRUE(services.contains(key)) << key;
    }
    ExternalServiceRegistry registry;
    std::ostringstream err;
    quorvel::fillExternalServiceRegistry(registry, shipped, err);
    EXPECT_EQ(err.str(), "");
    const auto forwarder = std::dynamic_pointer_cast<HttpForwardService>(registry.get("http"));
    ASSERT_NE(forwarder, nullptr);
    // Built from an empty object, it carries the defaults to compare against.
    const HttpForwardService defaults(json::object());
    EXPECT_EQ(forwarder->allowedHosts(), defaults.allowedHosts());
    EXPECT_EQ(forwarder->timeoutSeconds(), defaults.timeoutSeconds());
    EXPECT_EQ(forwarder->configError(), "");
    std::string reason;
    // With the default empty lists, even a loopback URL is admitted; reason would hold the refusal
    // otherwise.
    EXPECT_TRUE(forwarder->isHostAllowed("http://127.0.0.1:1/", reason)) << reason;
    using Names = std::vector<std::string>;
    EXPECT_TRUE(ExternalServiceRegistry::isAllowed("echo", services.at("allowlist").get<Names>(),
                                                   services.at("denylist").get<Names>()));
}

}  // namespace
