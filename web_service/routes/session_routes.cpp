/*
 * Turns the session routes' requests into SessionManager calls and their results into JSON
 * replies. Each route reads an id from the path or fields from the body, asks the manager, and
 * maps the SessionStatus it gets to a success, 404 or 409 through the shared refusals. handleChat
 * gets a leased session from leaseChatSession, runs one turn on the session's ConversationLoop
 * under a turn guard, and answers with the reply text or an error naming the session. An exception
 * thrown during the turn becomes 502 "llm_error", with its message made valid UTF-8.
 */
#include "web_service/routes/session_routes.h"

#include <exception>
#include <string>
#include <utility>

#include "agent_core/conversation_loop.h"
#include "agent_core/session_manager.h"
#include "platform/utf8_text.h"
#include "web_service/routes/shutting_down.h"
#include "web_service/routes/web_session_defaults.h"
#include "web_service/server/http_server.h"

namespace quorvel {

namespace {

using nlohmann::json;

// Used both when a leased create fails in chat and when a plain create returns an empty id.
constexpr ChatRefusal kFull{503, "max_concurrent", "max concurrent sessions reached"};
constexpr ChatRefusal kBusy{409, "session_busy", "session is in use; try again once its current turn has ended"};
constexpr ChatRefusal kUnknownChatSession{404, "session_not_found", "invalid session_id"};
constexpr ChatRefusal kNoMessage{400, "validation_error", "message is required"};

json refusalReply(const ChatRefusal& refusal) { return errorReply(refusal.status, refusal.code, refusal.message); }

// A missing key reads as ""; any other type than a string is the JSON library's type error.
std::string stringField(const json& body, const char* key) { return body.value(key, std::string()); }

// Clear and delete share their replies.
json okOrMissing(SessionStatus status, const std::string& id) {
    // NotFound leaves the switch and falls to the 404 below it.
    switch (status) {
        case SessionStatus::Ok: return {{"ok", true}, {"session_id", id}};
        case SessionStatus::Busy: return refusalReply(kBusy);
        case SessionStatus::NotFound: break;
    }
    return errorReply(404, "session_not_found", "no such session");
}

// The answer to a turn that did not end in a reply.
json turnFailureReply(const TurnOutcome& outcome) {
    // Every end other than a model time-out or a stop is answered as a model-server failure, 502,
    // carrying the outcome's message.
    switch (outcome.end) {
        case TurnEnd::ModelTimedOut: return errorReply(504, "llm_timeout", outcome.message);
        // A stopped turn shares the server's shutting-down answer, 503 "shutting_down".
        case TurnEnd::Stopped: return shuttingDownReply();
        default: return errorReply(502, "llm_error", outcome.message);
    }
}

// A chat's error names the session beside it, so that the client can go on in that session.
json withSession(json reply, const std::string& sessionId) {
    // Overwrites any "session_id" the error reply already had.
    reply["session_id"] = sessionId;
    return reply;
}

}  // namespace

ChatSession leaseChatSession(const json& body, SessionManager& sessions) {
    ChatSession chat;
    chat.message = stringField(body, "message");
    std::string session_id = stringField(body, "session_id");
    // The message is checked before the session id, so an empty message never creates or leases a
    // session. It is answered 400 even when the named id is unknown.
    if (chat.message.empty()) {
        chat.refusal = kNoMessage;
        return chat;
    }
    if (session_id.empty()) {
        // Leased as it is made, so that no other request's new session can take its place first.
        chat.lease = sessions.createLeased("", kWebSource, kAutoApprove);
        if (!chat.lease) {
            chat.refusal = kFull;
        }
        // With no id in the body, the id comes from the new lease.
        chat.id = chat.lease.id();
        return chat;
    }
    // The lease keeps every other turn, clear and delete off this session until the caller ends it.
    chat.lease = sessions.acquire(session_id);
    // Busy is tested first, so any other lease that is not granted is reported as an unknown id.
    if (chat.lease.status() == SessionStatus::Busy) {
        chat.refusal = kBusy;
    } else if (!chat.lease) {
        chat.refusal = kUnknownChatSession;
    }
    // The caller's id is kept even when the lease is refused.
    chat.id = std::move(session_id);
    return chat;
}

json handleCreateSession(const RequestCtx& ctx, SessionManager& sessions) {
    const json body = bodyJson(ctx);
    // Unlike a chat's new session, this one is created without a lease, so it is free at once. A
    // missing "system_prompt" reads as "".
    const std::string id = sessions.create(stringField(body, "system_prompt"), kWebSource, kAutoApprove);
    if (id.empty()) {
        return refusalReply(kFull);
    }
    // The 201 travels in the reply's "_status" member beside the id.
    return {{"_status", 201}, {"session_id", id}};
}

json handleListSessions(const RequestCtx&, SessionManager& sessions) {
    json list = json::array();
    for (const SessionInfo& info : sessions.list()) {
        list.push_back({{"id", info.id},
                        {"created_at", info.created_at},
                        {"last_active_at", info.last_active_at},
                        {"msg_count", info.msg_count}});
    }
    // The size is read before the list is moved into the reply.
    const auto count = list.size();
    return {{"sessions", std::move(list)}, {"count", count}};
}

json handleGetSession(const RequestCtx& ctx, SessionManager& sessions) {
    const std::string id = ctx.pathParam("id");
    // A session in use is answered 409 at once, not waited for.
    SessionHistory history = sessions.readHistory(id);
    switch (history.status) {
        case SessionStatus::Ok: break;
        case SessionStatus::Busy: return refusalReply(kBusy);
        case SessionStatus::NotFound: return errorReply(404, "session_not_found", "session_id does not exist");
    }
    // As in the list, the count is taken before the messages are moved out.
    const auto count = history.messages.size();
    return {{"session_id", id}, {"message_count", count}, {"history", std::move(history.messages)}};
}

json handleDeleteSession(const RequestCtx& ctx, SessionManager& sessions) {
    const std::string id = ctx.pathParam("id");
    return okOrMissing(sessions.tryRemove(id), id);
}

json handleClearSession(const RequestCtx& ctx, SessionManager& sessions) {
    const std::string id = ctx.pathParam("id");
    return okOrMissing(sessions.tryReset(id), id);
}

json handleChat(const RequestCtx& ctx, SessionManager& sessions, const AbortCheck& stopping) {
    ChatSession chat = leaseChatSession(bodyJson(ctx), sessions);
    if (!chat.lease) {
        return refusalReply(chat.refusal);
    }
    try {
        TurnOutcome outcome;
        {
            // The braces end the turn guard and drop the loop reference once lastTurn is copied.
            // This happens before any reply is built.
            const SessionLease::Turn turn = chat.lease.beginTurn();
            ConversationLoop& loop = *chat.lease.loop();
            // The loop gets the stop check, so a shutting-down server ends the turn as Stopped,
            // which is answered with 503.
            loop.chat(chat.message, stopping);
            outcome = loop.lastTurn();
        }
        if (outcome.failed()) {
            return withSession(turnFailureReply(outcome), chat.id);
        }
        // "tool_calls" is always an empty array in this reply.
        return {{"session_id", chat.id}, {"reply", std::move(outcome.text)}, {"tool_calls", json::array()}};
    } catch (const std::exception& e) {
        // what() text may hold invalid UTF-8, which the JSON library refuses to serialise.
        return withSession(errorReply(502, "llm_error", toValidUtf8(e.what())), chat.id);
    }
}

}  // namespace quorvel
