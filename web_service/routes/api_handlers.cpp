/*
 * Binds each route path to its handler. The session manager and the tool registry singleton are
 * captured by pointer, so both must outlive the server's serving. JSON routes take a RequestCtx
 * and return a reply, while the streamed chat and the file routes work on the raw request and
 * response. Chat, streamed chat and tool invocation share one stop check that reads the server's
 * isStopping. The external-service routes come from registerExternalRoutes, and the template and
 * static directories are read from the configuration once, here.
 */
#include "web_service/routes/api_handlers.h"

#include "agent_core/config.h"
#include "agent_core/session_manager.h"
#include "agent_core/startup_setting.h"
#include "tools_and_memory/tool_registry.h"
#include "web_service/routes/chat_stream_route.h"
#include "web_service/routes/external_routes.h"
#include "web_service/routes/service_routes.h"
#include "web_service/routes/session_routes.h"
#include "web_service/routes/static_files.h"
#include "web_service/server/http_server.h"

namespace quorvel {

void registerApiHandlers(HttpServer& server, SessionManager& sessions, const ExternalServiceRegistry& external,
                         const Config& config) {
    const ToolRegistry& tools = ToolRegistry::instance();
    SessionManager* manager = &sessions;
    const ToolRegistry* registry = &tools;

    // Both health paths use one handler, so either returns the same body.
    server.Get("/api/v1/health", [manager](const RequestCtx& ctx) { return handleHealth(ctx, *manager); });
    server.Get("/api/v1/healthz", [manager](const RequestCtx& ctx) { return handleHealth(ctx, *manager); });
    server.Get("/api/v1/version", [](const RequestCtx& ctx) { return handleVersion(ctx); });

    server.Post("/api/v1/sessions", [manager](const RequestCtx& ctx) { return handleCreateSession(ctx, *manager); });
    server.Get("/api/v1/sessions", [manager](const RequestCtx& ctx) { return handleListSessions(ctx, *manager); });
    server.Get("/api/v1/sessions/:id", [manager](const RequestCtx& ctx) { return handleGetSession(ctx, *manager); });
    server.Delete("/api/v1/sessions/:id",
                  [manager](const RequestCtx& ctx) { return handleDeleteSession(ctx, *manager); });
    server.Post("/api/v1/sessions/:id/clear",
                [manager](const RequestCtx& ctx) { return handleClearSession(ctx, *manager); });
    // Turns and tool calls that run at shut-down are cut short, so that the server stops promptly.
    const HttpServer* web = &server;
    // The lambda asks the server on every call, so it shows whether a shut-down is under way at
    // the moment a handler checks, not at registration.
    const auto stopping = [web] { return web->isStopping(); };
    server.Post("/api/v1/chat",
                [manager, stopping](const RequestCtx& ctx) { return handleChat(ctx, *manager, stopping); });
    server.PostRaw("/api/v1/chat/stream", [manager, stopping](const httplib::Request& req, httplib::Response& res) {
        chatStreamHandler(req, res, *manager, stopping);
    });

    server.Get("/api/v1/tools", [registry](const RequestCtx& ctx) { return handleListTools(ctx, *registry); });
    server.Post("/api/v1/tools/:name/invoke",
                [registry, stopping](const RequestCtx& ctx) { return handleInvokeTool(ctx, *registry, stopping); });
    server.Get("/api/v1/memory", [](const RequestCtx& ctx) { return handleListMemory(ctx); });
    server.Get("/api/v1/memory/search", [](const RequestCtx& ctx) { return handleSearchMemory(ctx); });

    registerExternalRoutes(server, external, config);

    server.GetRaw("/", serveIndex(startupSetting(config, &Config::getTemplatesDir)));
    // The capture group takes whatever follows /static/ in the path.
    server.GetRaw("/static/(.*)", serveStatic(startupSetting(config, &Config::getStaticDir)));
}

}  // namespace quorvel
