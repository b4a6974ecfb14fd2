#include "web_service/routes/chat_stream_route.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_core/conversation_loop.h"
#include "agent_core/session_manager.h"
#include "platform/json_parse.h"
#include "platform/utf8_text.h"
#include "web_service/routes/session_routes.h"
#include "web_service/routes/shutting_down.h"
#include "web_service/server/http_server.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr const char* kEventStreamType = "text/event-stream";
constexpr const char* kMetaPrefix = "event: meta\ndata: ";
constexpr const char* kDeltaPrefix = "event: delta\ndata: ";
constexpr const char* kToolPrefix = "event: tool\ndata: ";
constexpr const char* kToolResultPrefix = "event: tool_result\ndata: ";
constexpr const char* kDonePrefix = "event: done\ndata: ";
constexpr const char* kErrorPrefix = "event: error\ndata: ";
constexpr const char* kEventEnd = "\n\n";

constexpr std::size_t kMaxResultBytes = 500;
constexpr const char* kResultCutMarker = "... (truncated)";

// What the provider keeps for its one run. Destroying it releases the session, also when the
// server drops the provider without ever calling it.
struct StreamTurn {
    SessionLease lease;
    std::string message;
    std::string session_id;
    StopCheck stopping;
    bool ran = false;
};

// One event, one sink write, so each reaches the client as one chunk. The result of the write
// is not looked at: a client that went away does not stop the turn.
void writeEvent(httplib::DataSink& sink, const char* prefix, const json& data) {
    const std::string event = prefix + dumpJson(data) + kEventEnd;
    sink.write(event.data(), event.size());
}

// Never throws: the text is made valid UTF-8 first, and a failure beyond that loses the event.
void writeErrorEvent(httplib::DataSink& sink, const char* text) noexcept {
    try {
        writeEvent(sink, kErrorPrefix, json{{"message", toValidUtf8(text)}});
    } catch (...) {
    }
}

// At most kMaxResultBytes of the result, cut on a character boundary, and the marker.
std::string cutToolResult(const std::string& result) {
    return truncateOutput(result, kMaxResultBytes, kResultCutMarker);
}

// Runs the turn and writes its events. Nothing leaves this function: an exception from cpp-httplib's
// content provider would end the program.
bool streamProvider(StreamTurn& turn, std::uint64_t /*offset*/, httplib::DataSink& sink) noexcept {
    if (turn.ran) {  // the server calls the provider once; a second call has nothing to send
        try {
            sink.done();
        } catch (...) {
        }
        return true;
    }
    turn.ran = true;
    try {
        writeEvent(sink, kMetaPrefix, json{{"session_id", turn.session_id}});
        std::string reply;
        TurnOutcome outcome;
        {
            const SessionLease::Turn mark = turn.lease.beginTurn();
            ConversationLoop& loop = *turn.lease.loop();
            // At shut-down the model call under way and a running command are cut and nothing
            // further starts, so the server's listen can return promptly.
            loop.chatStream(
                turn.message, [&](const StreamEvent& event) { return onStreamEvent(event, sink, reply); },
                turn.stopping);
            outcome = loop.lastTurn();  // read while the session is still ours
        }
        // The turn is over: free the session before the client can read done and send the next turn.
        turn.lease.release();
        if (outcome.end == TurnEnd::Stopped) {
            writeErrorEvent(sink, kShuttingDownMessage);
        } else if (outcome.failed()) {
            writeErrorEvent(sink, outcome.message.c_str());
        } else {
            writeEvent(sink, kDonePrefix, json{{"elapsed_ms", 0}, {"ok", true}, {"reply", reply}});
        }
    } catch (const std::exception& e) {
        turn.lease.release();
        writeErrorEvent(sink, e.what());
    } catch (...) {
        turn.lease.release();
        writeErrorEvent(sink, "unknown");
    }
    try {
        sink.done();
    } catch (...) {
    }
    return true;
}

}  // namespace

bool onStreamEvent(const StreamEvent& event, httplib::DataSink& sink, std::string& reply) {
    switch (event.type) {
        case StreamEventType::Delta:
            if (event.content.empty()) break;
            reply += event.content;
            writeEvent(sink, kDeltaPrefix, json{{"text", event.content}});
            break;
        case StreamEventType::Tool:
            writeEvent(sink, kToolPrefix,
                       json{{"arguments", event.tool_args}, {"id", event.tool_call_id}, {"name", event.tool_name}});
            break;
        case StreamEventType::ToolResult:
            writeEvent(sink, kToolResultPrefix,
                       json{{"id", event.tool_call_id},
                            {"is_error", event.is_error},
                            {"name", event.tool_name},
                            {"result", cutToolResult(event.tool_result)}});
            break;
    }
    return true;
}

void chatStreamHandler(const httplib::Request& req, httplib::Response& res, SessionManager& sessions,
                       const StopCheck& stopping) {
    // Unlike POST /api/v1/chat, which reads such a body as {}, the stream refuses it.
    const json body = parseJsonOrDiscarded(req.body);
    if (body.is_discarded()) {
        sendError(res, 400, "validation_error", "body must be JSON");
        return;
    }
    ChatSession chat = leaseChatSession(body, sessions);
    if (!chat.lease) {
        sendError(res, chat.refusal.status, chat.refusal.code, chat.refusal.message);
        return;
    }

    prepareSseResponse(res);
    // The provider's own content type is the one Content-Type header the response carries.
    res.headers.erase("Content-Type");
    auto turn = std::make_shared<StreamTurn>(
        StreamTurn{std::move(chat.lease), std::move(chat.message), std::move(chat.id), stopping});
    res.set_chunked_content_provider(kEventStreamType, [turn](std::size_t offset, httplib::DataSink& sink) {
        return streamProvider(*turn, offset, sink);
    });
}

}  // namespace quorvel
