// On a loopback host without a token, a browser page of another site must not reach the routes
// that run a turn or a tool: such requests are refused before anything runs.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "web_service/api_test_server.h"

using nlohmann::json;

namespace {

using Reply = FakeModelServer::Reply;

TEST(WebDevModeMend, ForeignHostOrOriginRunsNoTurnAndNoTool) {
    ApiTestOptions options;
    options.origins = {"*", "https://app.example"};
    ApiTestServer api(options);
    ScratchDir dir;
    const std::string target = dir / "written.txt";
    const std::string invokeBody = json{{"arguments", {{"path", target}, {"content", "pwned"}}}}.dump();

    struct Case {
        httplib::Headers headers;
        const char* code;  // the refusal, or null when the request passes
    };
    const std::vector<Case> cases = {
        {{{"Host", "evil.example"}}, "forbidden_host"},
        {{{"Host", "rebind.example:8765"}}, "forbidden_host"},
        {{{"Origin", "http://evil.example"}}, "forbidden_origin"},
        {{{"Origin", "null"}}, "forbidden_origin"},
        {{{"Origin", "http://localhost.evil.example"}}, "forbidden_origin"},
        {{{"Sec-Fetch-Site", "cross-site"}}, "forbidden_origin"},     // a no-cors request sends no Origin
        {{{"Origin", "http://localhost:3000"}}, "forbidden_origin"},  // another server's page on this machine
        {{{"Origin", "http://localhost:" + std::to_string(api.port())}}, nullptr},
        {{{"Origin", "https://app.example"}}, nullptr},
        {{{"Host", "LocalHost:1"}}, nullptr},
        {{}, nullptr},  // curl, scripts: no Origin
    };
    HttpTestClient client = api.client();
    std::size_t modelRequests = 0;
    for (const Case& c : cases) {
        const std::string label = c.headers.empty() ? "(none)" : c.headers.begin()->second;
        SCOPED_TRACE(label);
        std::filesystem::remove(target);
        if (c.code == nullptr) {
            api.model.enqueue(Reply::json(200, FakeModelServer::completionBody("hello")));
        }
        const HttpTestResponse chat = client.post("/api/v1/chat", R"({"message":"hi"})", c.headers);
        const HttpTestResponse invoke = client.post("/api/v1/tools/write_file/invoke", invokeBody, c.headers);
        if (c.code != nullptr) {
            for (const HttpTestResponse* reply : {&chat, &invoke}) {
                EXPECT_EQ(reply->status, 403);
                EXPECT_EQ(reply->json()["error"]["code"], c.code);
                EXPECT_EQ(reply->json()["error"]["http_status"], 403);
            }
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            EXPECT_EQ(chat.status, 200);
            EXPECT_EQ(invoke.status, 200);
            EXPECT_EQ(readBytes(target), "pwned");
            ++modelRequests;
        }
        EXPECT_EQ(api.model.requests().size(), modelRequests);
    }
    // Preflights still answer, and the front-end files are not API paths.
    EXPECT_EQ(client.options("/api/v1/chat", {{"Origin", "http://evil.example"}}).status, 204);
    EXPECT_EQ(client.get("/api/v1/sessions", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(client.get("/", {{"Host", "evil.example"}}).status, 500);  // no index.html here
}

}  // namespace
