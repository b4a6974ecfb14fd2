/*
 * Starts the HTTP service when it is enabled. It reads the web settings, fills the external
 * service registry, builds the server and gateway, registers the routes and binds, then runs
 * listen() on a thread of its own and publishes the server through g_webServer. A throw while
 * building, or a failed bind, goes through abandon(), which drops what was built and sets failed_.
 * shutdown() stops the server and waits at most the grace period on a future that the thread
 * fulfils before joining it. release() drops the gateway, joins the thread if it is still
 * joinable, then drops the server.
 */
#include "app/web_service.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/config.h"
#include "agent_core/session_manager.h"
#include "agent_core/startup_setting.h"
#include "app/auth_mode.h"
#include "platform/log_line.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/external/external_services_setup.h"
#include "web_service/guard/api_gateway.h"
#include "web_service/routes/api_handlers.h"
#include "web_service/server/http_server.h"

std::atomic<quorvel::HttpServer*> g_webServer{nullptr};

namespace {

// Turns the mode chosen by authModeFor into one start-up log line; only the token-required line
// shows the host.
void writeAuthModeLine(AuthMode mode, const std::string& host, std::ostream& err) {
    switch (mode) {
        case AuthMode::TokenSkipped: logLine("Auth", "dev mode (loopback host) - token check skipped", err); break;
        case AuthMode::TokenRequired:
            logLine("Auth", "prod mode (host=" + host + ") - Bearer token required", err);
            break;
        case AuthMode::AllRefused:
            logLine("Auth", "prod mode but token is empty - all /api/* requests will be REJECTED", err);
            break;
    }
}

}  // namespace

WebService::WebService() = default;

WebService::~WebService() { release(); }

void WebService::start(bool webOff, const Config& config, quorvel::SessionManager& sessions, std::ostream& err) {
    // webOff short-circuits, so web.enabled is only read when the caller has not turned the
    // service off.
    if (webOff || !startupSetting(config, &Config::getWebEnabled, err)) {
        logLine("Web", "Service disabled", err);
        return;
    }
    quorvel::ExternalServiceRegistry& external = quorvel::ExternalServiceRegistry::instance();
    quorvel::fillExternalServiceRegistry(external, config, err);
    const std::string host = startupSetting(config, &Config::getWebHost, err);
    const int port = startupSetting(config, &Config::getWebPort, err);
    const std::string token = startupSetting(config, &Config::getApiToken, err);
    std::vector<std::string> origins = startupSetting(config, &Config::getCorsAllowOrigins, err);
    const int requestsPerMinute = startupSetting(config, &Config::getRequestsPerMinute, err);
    const bool accessLog = startupSetting(config, &Config::getAccessLog, err);
    // Derived from host and token; TokenSkipped also turns off the gateway's token check through
    // its last constructor argument.
    const AuthMode authMode = authModeFor(host, token);
    try {
        server_ = std::make_unique<quorvel::HttpServer>(host, port);
        writeAuthModeLine(authMode, host, err);
        gateway_ = std::make_shared<quorvel::ApiGateway>(token, std::move(origins), requestsPerMinute, accessLog,
                                                         authMode == AuthMode::TokenSkipped);
        gateway_->install(*server_);
        registerApiHandlers(*server_, sessions, external, config);
    } catch (const std::exception& e) {
        logLine("Web", std::string("Error: ") + e.what() + " - the HTTP service is not started", err);
        // A throw can leave server_ built without the gateway or routes; dropping both makes
        // running() false and failed() true.
        abandon();
        return;
    }

    const std::string address = host + ":" + std::to_string(port);
    // Bound here, before anything announces the service, so that a taken port is known at once.
    if (!server_->bind()) {
        logLine(
            "Web",
            "Error: cannot listen on " + address + " (" + server_->bindError() + ") - the HTTP service is not running",
            err);
        abandon();
        return;
    }

    // Published only after a successful bind, so the signal handler never sees a server that is
    // not listening.
    g_webServer.store(server_.get());
    std::promise<void> ended;
    thread_ended_ = ended.get_future();
    // The lambda keeps its own gateway reference, so release() resetting gateway_ cannot destroy
    // the gateway while listen() still runs. The promise lets shutdown() wait with a time limit,
    // which join() alone cannot do.
    thread_ = std::thread([this, gateway = gateway_, ended = std::move(ended)]() mutable {
        server_->listen();
        gateway.reset();
        ended.set_value();
    });
    logLine("Web", "Server listening on http://" + address + "/", err);
}

void WebService::abandon() {
    gateway_.reset();
    server_.reset();
    failed_ = true;
}

bool WebService::shutdown(std::chrono::milliseconds grace) {
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        if (thread_ended_.wait_for(grace) != std::future_status::ready) {
            // The thread stays joinable and g_webServer stays set, so nothing here is released.
            return false;
        }
        thread_.join();
    }
    g_webServer.store(nullptr);
    return true;
}

void WebService::release() {
    gateway_.reset();
    if (thread_.joinable()) {  // only when shutdown() was skipped
        // server_ is non-null here, because a thread is only started after the server has been
        // built and bound.
        server_->stop();
        thread_.join();
    }
    thread_ = std::thread();
    // Destroyed after the join, because the web thread's listen() uses server_.
    server_.reset();
}
