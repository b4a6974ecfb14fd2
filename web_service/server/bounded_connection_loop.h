#pragma once
// The HTTP library's server with a connection loop of its own. The library's loop reads requests
// leniently (a body it did not read becomes the next request), without bounds or deadlines,
// holds a worker for each idle kept-alive connection until its time-out and keeps Nagle's
// algorithm on. This one: disables Nagle, caps the connections of one client address (503 over
// it), reads each request strictly through ConnectionStream under size and time bounds, ends a
// connection whose body was not read whole, and, when every worker is taken, closes the
// connection that has waited longest for its client's bytes so that new clients are served.
// Routing and replies stay the library's.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

#include "web_service/server/connection_limits.h"
#include "web_service/server/peer_connection_limit.h"

namespace quorvel {

class ConnectionStream;
struct ConnectionContext;

class BoundedConnectionLoop : public httplib::Server {
public:
    BoundedConnectionLoop();
    ~BoundedConnectionLoop() override;

    // Closes the listening socket whether or not the accept loop has begun: the library's own
    // stop() does nothing before that and the stop would be lost. Idle connections then end.
    void closeListeningSocket();
    // After binding: the library listens with a backlog of 5, too few for a burst of clients.
    void useSystemBacklog();
    // The post-routing hook, run also for the replies this loop writes itself.
    void setPostRoutingHook(Handler hook);
    // Before listening (tests shorten the times).
    void setLimits(const ConnectionLimits& limits);
    // Serves one connected socket on the calling thread, as each accepted one is, and closes it.
    bool serveSocket(socket_t sock) { return process_and_close_socket(sock); }
    // Connections a worker serves right now.
    std::size_t connectionCount();

private:
    using Clock = std::chrono::steady_clock;
    struct Watched {
        bool waiting = false;  // blocked on the client's bytes
        Clock::time_point since;
    };

    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests of one connection; false when it ended on a failure.
    bool serve(ConnectionStream& stream, ConnectionContext& connection);
    // Answers with `status` from this loop (no request was handed on) and ends the connection.
    void refuse(ConnectionStream& stream, const ConnectionContext& connection, int status);
    // Run on every reply just before it is written.
    void prepareReply(const httplib::Request& req, httplib::Response& res);
    bool stopping() const { return stopped_; }

    void watch(socket_t sock);
    void noteWaiting(socket_t sock, bool waiting);
    void unwatch(socket_t sock);
    // Every worker is taken: ends the connection that has waited longest for its client.
    void closeLongestWaiting();

    ConnectionLimits limits_;
    std::atomic<bool> stopped_{false};  // the listening socket was closed
    PeerConnectionLimit peers_;
    Handler post_routing_hook_;
    std::mutex watched_mutex_;
    std::unordered_map<socket_t, Watched> watched_;  // guarded by watched_mutex_
};

}  // namespace quorvel
