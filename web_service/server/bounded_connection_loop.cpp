#include "web_service/server/bounded_connection_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "web_service/server/connection_context.h"
#include "web_service/server/connection_stream.h"
#include "web_service/server/http_server.h"
#include "web_service/server/worker_pool.h"

namespace quorvel {

namespace {

std::chrono::milliseconds toMilliseconds(time_t sec, time_t usec) {
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

const char* reasonOf(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

void closeReply(httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
}

}  // namespace

BoundedConnectionLoop::BoundedConnectionLoop() : peers_(ConnectionLimits{}.connections_per_peer) {
    // The library reads every body under a bound of its own as well: it is the limits' one.
    set_payload_max_length(limits_.max_body_bytes);
    set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        prepareReply(req, res);
        if (post_routing_hook_) post_routing_hook_(req, res);
    });
    // The library takes over the pool it is handed and deletes it when listen ends.
    new_task_queue = [this] { return new WorkerPool(limits_.max_workers, [this] { closeLongestWaiting(); }); };
}

BoundedConnectionLoop::~BoundedConnectionLoop() { closeListeningSocket(); }

void BoundedConnectionLoop::closeListeningSocket() {
    stopped_ = true;
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

void BoundedConnectionLoop::useSystemBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void BoundedConnectionLoop::setPostRoutingHook(Handler hook) { post_routing_hook_ = std::move(hook); }

void BoundedConnectionLoop::setLimits(const ConnectionLimits& limits) {
    limits_ = limits;
    peers_.setMaxPerPeer(limits.connections_per_peer);
    set_payload_max_length(limits.max_body_bytes);
}

void BoundedConnectionLoop::prepareReply(const httplib::Request& req, httplib::Response& res) {
    ConnectionContext* connection = currentConnection();
    if (connection == nullptr || connection->stream == nullptr) return;
    // Bytes of a body nobody read must never be taken for the next request.
    if (!connection->stream->bodyComplete()) connection->close_after_reply = true;
    if (req.version == "HTTP/1.0" && res.content_provider_ && res.is_chunked_content_provider_) {
        // An HTTP/1.0 client cannot read chunks: the reply ends where the connection does.
        res.is_chunked_content_provider_ = false;
        res.headers.erase("Transfer-Encoding");
        res.headers.erase("Content-Encoding");
        connection->close_after_reply = true;
    }
    if (connection->close_after_reply) {
        closeReply(res);
    } else if (req.version == "HTTP/1.0" && !res.has_header("Connection")) {
        // The library says nothing when it keeps an HTTP/1.0 connection; such a client closes
        // unless told.
        res.set_header("Connection", "keep-alive");
    }
}

bool BoundedConnectionLoop::process_and_close_socket(socket_t sock) {
    // A reply goes out in two writes; with Nagle the second waits for the peer's delayed ACK.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ConnectionContext connection;
    socketPeer(sock, connection.peer_addr, connection.peer_port);
    watch(sock);
    bool served = false;
    {
        ConnectionStream stream(
            sock, limits_, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
            toMilliseconds(write_timeout_sec_, write_timeout_usec_), [this] { return stopping(); },
            [this, sock](bool waiting) { noteWaiting(sock, waiting); });
        if (auto slot = peers_.tryAcquire(connection.peer_addr)) {
            connection.stream = &stream;
            ConnectionScope scope(connection);
            served = serve(stream, connection);
        } else {
            refuse(stream, connection, 503);
        }
    }
    unwatch(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

bool BoundedConnectionLoop::serve(ConnectionStream& stream, ConnectionContext& connection) {
    for (std::size_t count = 1; count <= keep_alive_max_count_; ++count) {
        if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_))) return true;
        switch (stream.readHead(ConnectionStream::Clock::now() + limits_.head_time)) {
            case ConnectionStream::Head::Complete: break;
            case ConnectionStream::Head::TooLarge: refuse(stream, connection, 431); return false;
            case ConnectionStream::Head::Invalid: refuse(stream, connection, 400); return false;
            case ConnectionStream::Head::TimedOut: refuse(stream, connection, 408); return false;
            default: return false;
        }
        // What follows a protocol switch is not HTTP; nothing after it is read.
        connection.close_after_reply = stream.head().upgrade;
        const bool last = count == keep_alive_max_count_ || stopping();
        bool connectionClosed = false;
        if (!process_request(stream, last, connectionClosed, nullptr)) return false;
        if (connection.close_after_reply) {
            stream.lingeringClose();
            return true;
        }
        if (connectionClosed || last) return true;
    }
    return true;
}

void BoundedConnectionLoop::refuse(ConnectionStream& stream, const ConnectionContext& connection, int status) {
    httplib::Request req;
    req.remote_addr = connection.peer_addr;
    req.remote_port = connection.peer_port;
    httplib::Response res;
    if (status == 503) {
        sendError(res, 503, "too_many_connections", "Too many connections from this address");
    } else {
        res.status = status;
    }
    res.set_header("Connection", "close");
    res.set_header("Content-Length", std::to_string(res.body.size()));
    if (post_routing_hook_) post_routing_hook_(req, res);
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    for (const auto& [name, value] : res.headers) reply += name + ": " + value + "\r\n";
    reply += "\r\n" + res.body;
    if (stream.writeAll(reply)) stream.lingeringClose();
}

void BoundedConnectionLoop::watch(socket_t sock) {
    std::lock_guard<std::mutex> lock(watched_mutex_);
    watched_[sock] = Watched{};
}

void BoundedConnectionLoop::noteWaiting(socket_t sock, bool waiting) {
    std::lock_guard<std::mutex> lock(watched_mutex_);
    auto it = watched_.find(sock);
    if (it == watched_.end()) return;
    it->second.waiting = waiting;
    if (waiting) it->second.since = Clock::now();
}

void BoundedConnectionLoop::unwatch(socket_t sock) {
    // Before the socket is closed, so that its number, free for reuse, is never shut down here.
    std::lock_guard<std::mutex> lock(watched_mutex_);
    watched_.erase(sock);
}

std::size_t BoundedConnectionLoop::connectionCount() {
    std::lock_guard<std::mutex> lock(watched_mutex_);
    return watched_.size();
}

void BoundedConnectionLoop::closeLongestWaiting() {
    std::lock_guard<std::mutex> lock(watched_mutex_);
    auto oldest = watched_.end();
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
        if (it->second.waiting && (oldest == watched_.end() || it->second.since < oldest->second.since)) oldest = it;
    }
    if (oldest == watched_.end()) return;
    oldest->second.waiting = false;
    // Its worker sees the end of the stream at once and goes on to the connection waiting for it.
    ::shutdown(oldest->first, SHUT_RDWR);
}

}  // namespace quorvel
