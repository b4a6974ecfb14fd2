#pragma once
// The JSON routes that create, list, show, clear and delete sessions, and the non-streamed chat.
// Each reaches sessions only through the SessionManager it is given, under its in-use rule: a
// session that is in use answers 409 "session_busy" at once instead of waiting.

#include <nlohmann/json.hpp>

namespace quorvel {

struct RequestCtx;
class SessionManager;

nlohmann::json handleCreateSession(const RequestCtx& ctx, SessionManager& sessions);  // POST /api/v1/sessions
nlohmann::json handleListSessions(const RequestCtx& ctx, SessionManager& sessions);   // GET /api/v1/sessions
nlohmann::json handleGetSession(const RequestCtx& ctx, SessionManager& sessions);     // GET /api/v1/sessions/:id
nlohmann::json handleDeleteSession(const RequestCtx& ctx, SessionManager& sessions);  // DELETE /api/v1/sessions/:id
nlohmann::json handleClearSession(const RequestCtx& ctx, SessionManager& sessions);   // POST /api/v1/sessions/:id/clear
nlohmann::json handleChat(const RequestCtx& ctx, SessionManager& sessions);           // POST /api/v1/chat

}  // namespace quorvel
