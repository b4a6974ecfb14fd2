#pragma once
// POST /api/v1/chat/stream: one conversation turn sent to the client while it runs, as a
// server-sent event stream: meta (the session id), then delta, tool and tool_result events in
// the order of the turn, then done with the whole reply, or error.
//
// The session is leased from the handler's lookup until the turn has ended (or the server has
// dropped the stream without running it), so a busy session answers 409 "session_busy". A turn
// that fails (the model server failed or timed out, no reply after the retries, the iteration
// limit, the server's shut-down) ends with error carrying what went wrong instead of done.

#include <functional>
#include <string>

#include <httplib.h>

#include "agent_core/conversation_types.h"

namespace quorvel {

class SessionManager;

// True once the server is shutting down; a running stream then cuts its model call within about a
// second and its running command at once, and starts nothing further.
using StopCheck = std::function<bool()>;

// The plain route handler: either a JSON error reply or the event-stream set-up.
void chatStreamHandler(const httplib::Request& req, httplib::Response& res, SessionManager& sessions,
                       const StopCheck& stopping = {});

// Writes one event of the turn to the sink (one write per event); text pieces also extend reply.
// Always true, so the turn never stops on its account.
bool onStreamEvent(const StreamEvent& event, httplib::DataSink& sink, std::string& reply);

}  // namespace quorvel
