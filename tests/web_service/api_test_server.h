#pragma once
// The whole HTTP API in-process, for route tests: a real server on a free loopback port with the
// gateway and every route of the route table, over a session table of its own whose sessions
// talk to a scripted model server.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "agent_core/session_manager.h"
#include "support/fake_model_server.h"
#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "tools_and_memory/tool_executor.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/guard/api_gateway.h"
#include "web_service/routes/api_handlers.h"
#include "web_service/server/http_server.h"

struct ApiTestOptions {
    nlohmann::json config = nlohmann::json::object();  // the configuration document
    int max_sessions = 8;
    bool dev_mode = true;  // listens on 127.0.0.1 either way
    std::string token;
    std::vector<std::string> origins = {"*"};
    int per_minute = 0;  // no rate limit unless a test asks for one
    // The sessions' model time-outs (whole and streamed); retries never wait.
    std::chrono::milliseconds model_timeout = std::chrono::seconds(10);
};

inline ApiTestOptions withConfig(nlohmann::json config) {
    ApiTestOptions options;
    options.config = std::move(config);
    return options;
}

class ApiTestServer {
public:
    explicit ApiTestServer(ApiTestOptions options = {})
        : config(options.config),
          server("127.0.0.1", 0),
          gateway(options.token, options.origins, options.per_minute, false, options.dev_mode) {
        sessions.configure(model.baseUrl(), "test-model", 10, 10, &executor, &config, {}, nullptr,
                           options.max_sessions);
        sessions.setClientOptions([timeout = options.model_timeout](LLMClient& client) {
            client.setSleepFunction([](int) {});
            client.setTimeout(timeout);
            client.setStreamTimeout(timeout);
        });
        gateway.install(server);
        quorvel::registerApiHandlers(server, sessions, external, config);
        running = std::make_unique<ListeningServer>(server);
    }

    HttpTestClient client(int timeout_seconds = 10) const {
        return HttpTestClient(running->port(), "127.0.0.1", timeout_seconds);
    }
    int port() const { return running->port(); }

    // Creates a session through the API and gives its id ("" on failure).
    std::string createSession(const nlohmann::json& body = nlohmann::json::object()) const {
        const HttpTestResponse reply = client().post("/api/v1/sessions", body.dump());
        return reply.status == 201 ? reply.json().value("session_id", "") : "";
    }

    FakeModelServer model;  // first: outlives the sessions that call it
    Config config;
    ToolExecutor executor;
    quorvel::SessionManager sessions;
    quorvel::ExternalServiceRegistry external;  // empty: the listing answers with no services
    quorvel::HttpServer server;
    quorvel::ApiGateway gateway;
    std::unique_ptr<ListeningServer> running;  // last: stops before anything it serves goes
};

// The body of an error reply, which names its own status.
inline nlohmann::json routeError(int status, const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"http_status", status}, {"message", message}}}};
}

// The body of a chat request, to the session given or to a new one.
inline std::string chatBody(const std::string& message, const std::string& sessionId = "") {
    nlohmann::json body = {{"message", message}};
    if (!sessionId.empty()) body["session_id"] = sessionId;
    return body.dump();
}
