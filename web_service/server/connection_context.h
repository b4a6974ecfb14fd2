#pragma once
// The connection a worker thread is serving, for the hooks and routes of its requests: the
// library hands them the request only, yet a request refused before it was parsed has no client
// address of its own, and a route that stops reading a body must have the connection closed.

#include <string>

namespace quorvel {

class ConnectionStream;

struct ConnectionContext {
    std::string peer_addr;
    int peer_port = -1;
    bool close_after_reply = false;      // the request's body was not read to its end
    ConnectionStream* stream = nullptr;  // the connection's stream while it is served
};

// The connection served on this thread, or null outside the connection loop.
ConnectionContext* currentConnection();

// Ends the current connection once the reply being prepared is written; nothing without one.
void closeConnectionAfterReply();

// Publishes `connection` as this thread's current connection for the scope's life.
class ConnectionScope {
public:
    explicit ConnectionScope(ConnectionContext& connection);
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

private:
    ConnectionContext* previous_;
};

}  // namespace quorvel
