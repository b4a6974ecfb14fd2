#include "web_service/routes/service_routes.h"

#include <cstdint>
#include <string>

#include "agent_core/session_manager.h"
#include "platform/abort_scope.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"
#include "web_service/routes/shutting_down.h"
#include "web_service/server/http_server.h"

namespace quorvel {

using nlohmann::json;

const std::chrono::steady_clock::time_point g_serverStartTime = std::chrono::steady_clock::now();

namespace {

constexpr const char* kVersion = "1.0.0";

json notImplemented(const char* message) { return errorReply(501, "not_implemented", message); }

}  // namespace

json handleHealth(const RequestCtx&, const SessionManager& sessions) {
    const auto uptime = std::chrono::steady_clock::now() - g_serverStartTime;
    const auto seconds = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
    return {{"ok", true}, {"version", kVersion}, {"uptime_sec", seconds}, {"sessions", sessions.count()}};
}

json handleVersion(const RequestCtx&) {
    return {{"server", "QuorvelAIServer"}, {"version", kVersion}, {"protocol", "v1"}};
}

json handleListTools(const RequestCtx&, const ToolRegistry& tools) {
    json list = json::array();
    for (const ToolDefinition& tool : tools.getAllTools()) {
        list.push_back({{"name", tool.name},
                        {"description", tool.description},
                        {"parameters", tool.parameters},
                        {"toolset", tool.toolset},
                        {"requires_approval", tool.requires_approval}});
    }
    const auto count = list.size();
    return {{"tools", std::move(list)}, {"count", count}};
}

json handleInvokeTool(const RequestCtx& ctx, const ToolRegistry& tools, const AbortCheck& stopping) {
    const std::string name = ctx.pathParam("name");
    // A body that is JSON but no object fails here (type error), before the name is looked up.
    const json arguments = bodyJson(ctx).value("arguments", json::object());
    if (!tools.hasTool(name)) {
        return errorReply(404, "tool_not_found", "tool '" + name + "' not registered");
    }
    std::string error;
    std::string result;
    {
        const AbortScope abortScope(stopping);
        result = tools.executeTool(name, arguments, &error);
    }
    if (stopping && stopping()) {
        return shuttingDownReply();  // what ran was cut short
    }
    // Cleaned as for the model, so that bytes that are not UTF-8 (a Latin-1 file, a plug-in's
    // text) cannot fail the reply; like the model's error texts, a failure's are not cut.
    const bool failed = !error.empty();
    return {{"tool", name},
            {"result", failed ? toValidUtf8(result) : cleanToolOutput(result)},
            {"is_error", failed},
            {"error", failed ? json(toValidUtf8(error)) : json(nullptr)}};
}

json handleListMemory(const RequestCtx&) {
    return notImplemented("memory listing not yet wired; use /api/v1/tools/memory_tool/invoke");
}

json handleSearchMemory(const RequestCtx&) {
    return notImplemented("memory search not yet wired; use /api/v1/tools/session_search/invoke");
}

}  // namespace quorvel
