/*
 * Keeps each worker thread's current connection in a thread-local pointer. A ConnectionScope sets
 * it and restores the previous one, so scopes nest.
 */
#include "web_service/server/connection_context.h"

namespace quorvel {

namespace {
thread_local ConnectionContext* t_current = nullptr;
}  // namespace

ConnectionContext* currentConnection() { return t_current; }

void closeConnectionAfterReply() {
    if (t_current != nullptr) t_current->close_after_reply = true;
}

ConnectionScope::ConnectionScope(ConnectionContext& connection) : previous_(t_current) { t_current = &connection; }

ConnectionScope::~ConnectionScope() { t_current = previous_; }

}  // namespace quorvel
