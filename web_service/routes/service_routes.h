#pragma once
// The service routes of the API: health, version, the tool list, a direct tool call and the two
// memory routes that are not wired yet.

#include <chrono>

#include <nlohmann/json.hpp>

#include "agent_core/abort_check.h"

class ToolRegistry;

namespace quorvel {

struct RequestCtx;
class SessionManager;

// Read while static data is initialised, before main runs; the base of "uptime_sec".
extern const std::chrono::steady_clock::time_point g_serverStartTime;

nlohmann::json handleHealth(const RequestCtx& ctx, const SessionManager& sessions);
nlohmann::json handleVersion(const RequestCtx& ctx);
nlohmann::json handleListTools(const RequestCtx& ctx, const ToolRegistry& tools);
// Runs the tool straight through the registry; its text is made valid UTF-8 and cut to size as
// for the model. Once stopping gives true, a shell command the tool runs is ended and the call
// answers 503.
nlohmann::json handleInvokeTool(const RequestCtx& ctx, const ToolRegistry& tools, const AbortCheck& stopping = {});
nlohmann::json handleListMemory(const RequestCtx& ctx);
nlohmann::json handleSearchMemory(const RequestCtx& ctx);

}  // namespace quorvel
