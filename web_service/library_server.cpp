/*
 * Replaces the HTTP library's per-connection loop with its own. Each accepted socket gets Nagle
 * turned off and must win a slot for its client address from peers_. It then runs a keep-alive
 * loop in serve that waits for a request, reads its head under a size bound and a deadline, and
 * hands it to the library's process_request. A head over the bound gets a 431 from refuseHead,
 * which still runs the stored post-routing hook. closeListeningSocket signals a stop by setting
 * svr_sock_ to INVALID_SOCKET, and serve checks for that between requests and while it waits.
 */
#include "web_service/library_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "web_service/connection_context.h"
#include "web_service/connection_stream.h"
#include "web_service/worker_pool.h"

namespace quorvel {

namespace {

// One client address may hold a quarter of the workers; the rest stay for everyone else.
constexpr std::size_t kConnectionsPerPeer = WorkerPool::kDefaultMaxThreads / 4;
// These bounds are passed to readHead on every request; a head past them comes back as
// Head::TooLarge and is answered with 431.
constexpr ConnectionStream::HeadLimits kHeadLimits{64 * 1024, 100};
// From the first byte of a request to the empty line that ends its head.
constexpr std::chrono::seconds kHeadTime{10};

// Converts the library's seconds-and-microseconds timeouts; for example, 5 s and 250000 us give
// 5250 ms, and any part under a millisecond is dropped.
std::chrono::milliseconds toMilliseconds(time_t sec, time_t usec) {
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// Loops because one write may take only part of the data; a write that returns zero or a negative
// count ends the loop with false.
bool writeWhole(ConnectionStream& stream, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = stream.write(data.data() + written, data.size() - written);
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LibraryServer::LibraryServer() : peers_(kConnectionsPerPeer) {}

LibraryServer::~LibraryServer() { closeListeningSocket(); }

void LibraryServer::closeListeningSocket() {
    // The exchange lets only one caller get the real socket, so the socket is closed once even if
    // the destructor also calls this; it also makes stopping() true.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

void LibraryServer::useSystemBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void LibraryServer::setPostRoutingHook(Handler hook) {
    // A copy is kept because refuseHead builds its reply outside the library's routing and must
    // run the same hook itself.
    post_routing_hook_ = hook;
    set_post_routing_handler(std::move(hook));
}

bool LibraryServer::process_and_close_socket(socket_t sock) {
    // A reply goes out in two writes; with Nagle the second waits for the peer's delayed ACK.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ConnectionContext connection;
    socketPeer(sock, connection.peer_addr, connection.peer_port);
    bool served = false;
    // A client address already at kConnectionsPerPeer gets no slot, and its socket is closed
    // without being served; the slot is held until the end of this block.
    if (auto slot = peers_.tryAcquire(connection.peer_addr)) {
        ConnectionStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                                toMilliseconds(write_timeout_sec_, write_timeout_usec_));
        ConnectionScope scope(connection);
        served = serve(stream, connection);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

bool LibraryServer::serve(ConnectionStream& stream, ConnectionContext& connection) {
    const auto stop = [this] { return stopping(); };
    // A connection serves at most keep_alive_max_count_ requests; an idle wait that ends (time-out
    // or stop) counts as a normal end.
    for (std::size_t count = 1; count <= keep_alive_max_count_; ++count) {
        if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_), stop)) return true;
        switch (stream.readHead(kHeadLimits, ConnectionStream::Clock::now() + kHeadTime, stop)) {
            case ConnectionStream::Head::Complete: break;
            case ConnectionStream::Head::TooLarge: refuseHead(stream, connection); return false;
            default: return false;
        }
        // The request is last when it hits the count limit or a stop is under way, so its reply is
        // sent as the connection's final one.
        const bool last = count == keep_alive_max_count_ || stopping();
        bool connection_closed = false;
        if (!process_request(stream, last, connection_closed, nullptr)) return false;
        // A handler can ask for the connection to close after its reply; that ends through
        // lingeringClose instead of the plain close in process_and_close_socket.
        if (connection.close_after_reply) {
            stream.lingeringClose(stop);
            return true;
        }
        if (connection_closed || last) return true;
    }
    return true;
}

void LibraryServer::refuseHead(ConnectionStream& stream, const ConnectionContext& connection) {
    httplib::Request req;
    req.remote_addr = connection.peer_addr;
    req.remote_port = connection.peer_port;
    httplib::Response res;
    res.status = 431;
    res.set_header("Connection", "close");
    res.set_header("Content-Length", "0");
    if (post_routing_hook_) post_routing_hook_(req, res);
    std::string head = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    // The head is built after the hook has run, so any headers the hook added appear in the 431.
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (writeWhole(stream, head)) stream.lingeringClose([this] { return stopping(); });
}

}  // namespace quorvel
