#pragma once
// The HTTP library's server with a connection loop of its own. The library's loop reads request
// heads without bound and without a deadline, holds a worker for each idle kept-alive
// connection until its time-out and keeps Nagle's algorithm on. This one: disables Nagle, caps
// the connections of one client address, reads each head under a deadline and a size bound,
// and ends idle connections as soon as the server stops. Parsing, routing and replies stay the
// library's.

#include <string>

#include <httplib.h>

#include "web_service/peer_connection_limit.h"

namespace quorvel {

class ConnectionStream;
struct ConnectionContext;

class LibraryServer : public httplib::Server {
public:
    LibraryServer();
    ~LibraryServer() override;

    // Closes the listening socket whether or not the accept loop has begun: the library's own
    // stop() does nothing before that and the stop would be lost. Idle connections then end.
    void closeListeningSocket();
    // After binding: the library listens with a backlog of 5, too few for a burst of clients.
    void useSystemBacklog();
    // The post-routing hook, run also for the replies this loop writes itself.
    void setPostRoutingHook(Handler hook);

private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests of one connection; false when it ended on a failure.
    bool serve(ConnectionStream& stream, ConnectionContext& connection);
    // Answers a head over the bounds with 431 and ends the connection.
    void refuseHead(ConnectionStream& stream, const ConnectionContext& connection);
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    PeerConnectionLimit peers_;
    Handler post_routing_hook_;
};

}  // namespace quorvel
