// The external services of the built program: the listing, echo, the forwarder to a loopback
// server and the weather service without the internet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/web_program.h"
#include "support/loopback_http_server.h"

using nlohmann::json;

namespace {

// Serves a fixed JSON body on /data so that the test can count exactly which forwarded calls
// reached the upstream and which never left the program.
TEST(ExternalServicesProgram, ListsEchoesForwardsAndReportsAnUnreachableWeatherService) {
    LoopbackHttpServer upstream;
    upstream.route("/data", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"value":42})", "application/json");
    });
    WebProgram program({"--no-cli"}, {{"external_services", {{"allowed_hosts", {"127.0.0.1"}}}}});
    ASSERT_TRUE(program.waitUntilServing()) << program.runner().err();
    HttpTestClient client = program.client(30);

    const HttpTestResponse listing = client.get("/api/v1/external");
    ASSERT_EQ(listing.status, 200) << listing.body;
    const json services = listing.json()["services"];
    std::vector<std::string> names;
    for (const json& service : services) names.push_back(service["name"]);
    // The names are compared as one ordered list, so a new service or a change in the listing's
    // order fails this check.
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "http", "weather"})) << listing.body;

    const HttpTestResponse echo = client.post("/api/v1/external/echo", R"({"action":"ping","params":{"n":1}})");
    ASSERT_EQ(echo.status, 200) << echo.body;
    EXPECT_EQ(echo.json()["body"]["action"], "ping");
    EXPECT_EQ(echo.json()["body"]["params"], json({{"n", 1}}));

    const json forward = {{"action", "get"}, {"params", {{"url", upstream.url("/data")}}}};
    const HttpTestResponse forwarded = client.post("/api/v1/external/http", forward.dump());
    ASSERT_EQ(forwarded.status, 200) << forwarded.body;
    EXPECT_EQ(forwarded.json()["body"], json({{"value", 42}}));
    // One upstream request so far; the injection step reuses this count to show that the refused
    // call sent nothing.
    ASSERT_EQ(upstream.requests().size(), 1u);

    // A header value holding CR LF would start a header of its own if it were passed on, so the
    // call must be refused as a validation error before any request goes out.
    const json injected = {{"action", "get"},
                           {"params", {{"url", upstream.url("/data")}, {"headers", {{"X-C", "v\r\nX-Injected: 1"}}}}}};
    const HttpTestResponse refused = client.post("/api/v1/external/http", injected.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.errorCode(), "validation_error");
    EXPECT_EQ(upstream.requests().size(), 1u);  // nothing was sent

    const json denied = {{"action", "get"}, {"params", {{"url", "http://localhost:1/"}}}};
    EXPECT_EQ(client.post("/api/v1/external/http", denied.dump()).status, 403);

    // With no internet reachable, the weather call fails in transport and is expected back as 502
    // with transport_error true.
    const HttpTestResponse weather = client.post("/api/v1/external/weather", R"({"action":"current"})");
    EXPECT_EQ(weather.status, 502) << weather.body;
    EXPECT_EQ(weather.json()["transport_error"], true);
}

}  // namespace
