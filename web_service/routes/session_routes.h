#pragma once
// The JSON routes that create, list, show, clear and delete sessions, and the non-streamed chat.
// Each reaches sessions only through the SessionManager it is given, under its in-use rule: a
// session that is in use answers 409 "session_busy" at once instead of waiting.

#include <string>

#include <nlohmann/json.hpp>

#include "agent_core/abort_check.h"
#include "agent_core/session_manager.h"

namespace quorvel {

struct RequestCtx;

// Why a chat request gets no session to run its turn on.
struct ChatRefusal {
    int status = 0;
    const char* code = "";
    const char* message = "";
};

// The session a chat turn runs on, leased for the turn, and the turn's message; when the lease is
// not granted, refusal says what to answer.
struct ChatSession {
    SessionLease lease;
    std::string id;
    std::string message;
    ChatRefusal refusal;
};

// The chat routes' common step, on the request body as each route reads it (POST /api/v1/chat
// takes a missing or unparsable body as {}, the streamed chat refuses it). The body is
// {"message": text, "session_id": text}: an empty message is refused (400 "validation_error"),
// and a body that is not an object or a field that is not a string throws the JSON library's
// type error, which the server answers with 500. Then the named session, or a new web session when none is
// named (503 "max_concurrent" when the table is full of sessions in use), and its lease (404
// "session_not_found" for an unknown id, 409 "session_busy" while it is in use).
ChatSession leaseChatSession(const nlohmann::json& body, SessionManager& sessions);

nlohmann::json handleCreateSession(const RequestCtx& ctx, SessionManager& sessions);  // POST /api/v1/sessions
nlohmann::json handleListSessions(const RequestCtx& ctx, SessionManager& sessions);   // GET /api/v1/sessions
nlohmann::json handleGetSession(const RequestCtx& ctx, SessionManager& sessions);     // GET /api/v1/sessions/:id
nlohmann::json handleDeleteSession(const RequestCtx& ctx, SessionManager& sessions);  // DELETE /api/v1/sessions/:id
nlohmann::json handleClearSession(const RequestCtx& ctx, SessionManager& sessions);   // POST /api/v1/sessions/:id/clear
// POST /api/v1/chat. A turn that fails is answered with an error status (502 the model server
// failed, 504 it timed out, 503 stopping cuts the turn short) and the session's id beside the
// error, so that the client can go on in that session.
nlohmann::json handleChat(const RequestCtx& ctx, SessionManager& sessions, const AbortCheck& stopping = {});

}  // namespace quorvel
