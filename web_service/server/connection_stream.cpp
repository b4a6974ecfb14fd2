/*
 * Reads one HTTP connection strictly on behalf of the library. readHead parses a request head with
 * RequestParser under a deadline. presentHead rewrites that head into text the library's own
 * reader accepts: short lines, escaped percent signs and one Connection spelling. The library then
 * pulls that text and the body through read(), which decodes the body piece by piece in
 * presentMoreBody, sends 100 Continue when the body is first wanted and re-frames chunks cleanly.
 * Every wait polls in short steps so a stop is seen, and reports through the wait notice whether
 * it is blocked on the client.
 */
#include "web_service/server/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel {

namespace {

// The starting buffer size; receiveIntoBuffer doubles it (4096, then 8192) when it is full of
// unread bytes.
constexpr std::size_t kBufferBytes = 4096;
// How often waits look at the stop flag.
constexpr std::chrono::milliseconds kStopPollStep{20};
// How long a lingering close drops what the peer still sends: a client that writes its whole
// body before it reads the reply gets to the reply, and nothing is kept.
constexpr std::chrono::milliseconds kLingerTime{2000};
// The library's reader refuses a request or header line longer than this, line end included.
constexpr std::size_t kLibraryLineBytes = 8192;

// Clamped at zero because poll would wait forever on a negative time-out.
std::chrono::milliseconds untilDeadline(ConnectionStream::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnectionStream::Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// On a getnameinfo failure ip and port are left as they were. An address family other than IPv4 or
// IPv6 keeps the port unchanged.
void addressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) !=
        0) {
        return;
    }
    ip = host;
    if (addr.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
}

// The library percent-decodes every header value it reads, so "%41" would reach the gateway as
// "A": each "%" goes to it as "%25", which it decodes back, and every value is judged as sent.
std::string escapedForLibrary(const std::string& value) {
    // Example: "50%" is handed on as "50%25".
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

// Example: 26 bytes of content become "1a\r\n", the content, then "\r\n". 24 bytes hold any size_t
// in hex with the line end.
std::string chunkOf(const std::string& content) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", content.size());
    return size + content + "\r\n";
}

}  // namespace

// Leaves "" and -1 when getpeername fails.
void socketPeer(socket_t sock, std::string& ip, int& port) {
    ip.clear();
    port = -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

ConnectionStream::ConnectionStream(socket_t sock, const ConnectionLimits& limits, std::chrono::milliseconds readTimeout,
                                   std::chrono::milliseconds writeTimeout, StopCheck stopping, WaitNotice waiting)
    : sock_(sock),
      limits_(limits),
      read_timeout_(readTimeout),
      write_timeout_(writeTimeout),
      stop_check_(std::move(stopping)),
      wait_notice_(std::move(waiting)),
      buffer_(kBufferBytes),
      parser_({limits.max_head_bytes, limits.max_header_lines, limits.max_chunk_line_bytes}) {}

// Latches the moment a stop was first seen; write measures its stop grace from it.
bool ConnectionStream::stopping() {
    if (!stop_check_()) return false;
    if (!stop_seen_set_) {
        stop_seen_set_ = true;
        stop_seen_ = Clock::now();
    }
    return true;
}

void ConnectionStream::noteWaiting(bool waiting) {
    if (wait_notice_) wait_notice_(waiting);
}

// Retries after EINTR with only the time left. True on any reported event, which includes a
// hang-up or an error; false on time-out or another failure.
bool ConnectionStream::pollFor(short events, std::chrono::milliseconds wait) const {
    pollfd pfd{sock_, events, 0};
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const int ready = ::poll(&pfd, 1, static_cast<int>(untilDeadline(deadline).count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Returns true at once when a pipelined request is already buffered.
bool ConnectionStream::waitForRequest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    noteWaiting(true);
    bool ready = true;
    while (buffered() == 0) {
        const auto left = untilDeadline(deadline);
        // False here means no request came; serve ends the connection quietly.
        if (stopping() || left.count() == 0) {
            ready = false;
            break;
        }
        // Readable includes the peer's close, which readHead then reports.
        if (pollFor(POLLIN, std::min(left, kStopPollStep))) break;
    }
    noteWaiting(false);
    return ready;
}

// The unread bytes lie in [begin_, end_). The buffer is reset when empty, compacted when its end
// is reached, and doubled only when it is entirely unread. Returns recv's result: 0 when the peer
// closed.
ssize_t ConnectionStream::receiveIntoBuffer() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
        if (begin_ > 0) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= begin_;
            begin_ = 0;
        } else {
            buffer_.resize(buffer_.size() * 2);
        }
    }
    for (;;) {
        const ssize_t n = ::recv(sock_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n > 0) end_ += static_cast<std::size_t>(n);
        // Only EINTR is retried; other errors are returned as -1.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Clears every per-request field first, because one stream serves each request of a kept-alive
// connection in turn.
ConnectionStream::Head ConnectionStream::readHead(Clock::time_point deadline) {
    parser_.reset();
    long_headers_.clear();
    long_target_.clear();
    presented_.clear();
    presented_at_ = 0;
    // Done until a head is complete, so a failed head leaves no body to read.
    body_state_ = BodyState::Done;
    body_failure_ = BodyFailure::None;
    body_bytes_ = 0;
    continue_sent_ = false;

    noteWaiting(true);
    for (;;) {
        // Bytes already buffered are parsed before any new receive; the parser consumes `used` of
        // them.
        if (buffered() > 0) {
            std::size_t used = 0;
            const auto status = parser_.parseHead(buffer_.data() + begin_, buffered(), used);
            begin_ += used;
            if (status == RequestParser::Status::Complete) break;
            if (status != RequestParser::Status::NeedMore) {
                noteWaiting(false);
                return status == RequestParser::Status::TooLarge ? Head::TooLarge : Head::Invalid;
            }
        }
        while (!pollFor(POLLIN, std::min(untilDeadline(deadline), kStopPollStep))) {
            if (stopping() || untilDeadline(deadline).count() == 0) {
                noteWaiting(false);
                return stopping() ? Head::Stopped : Head::TimedOut;
            }
        }
        // A peer close and a receive error are both reported as Closed.
        if (receiveIntoBuffer() <= 0) {
            noteWaiting(false);
            return Head::Closed;
        }
    }
    noteWaiting(false);
    presentHead();
    body_state_ = head().body == RequestHead::Body::None ? BodyState::Done : BodyState::Reading;
    // The base of receiveBody's rate-based deadline.
    body_started_ = Clock::now();
    return Head::Complete;
}

void ConnectionStream::presentHead() {
    const RequestHead& h = head();
    const std::string version = " HTTP/1." + std::to_string(h.minor_version) + "\r\n";
    // Example: a request line longer than 8192 bytes goes to the library as "GET / HTTP/1.1", with
    // the real target kept in long_target_.
    if (h.method.size() + 1 + h.target.size() + version.size() > kLibraryLineBytes) {
        long_target_ = h.target;
        presented_ = h.method + " /" + version;
    } else {
        presented_ = h.method + " " + h.target + version;
    }
    for (const auto& [name, value] : h.headers) {
        // The expectation is met here, when the body is first read; the library would answer it
        // before anyone decided whether the body is wanted.
        if (::strcasecmp(name.c_str(), "Expect") == 0) continue;
        // The library compares the option's whole text with one spelling; it gets that spelling below.
        if (::strcasecmp(name.c_str(), "Connection") == 0) continue;
        const std::string escaped = escapedForLibrary(value);
        // The 4 counts ": " and the CRLF.
        if (name.size() + escaped.size() + 4 > kLibraryLineBytes) {
            long_headers_.emplace_back(name, value);  // put back as it is, never decoded
            continue;
        }
        presented_ += name + ": " + escaped + "\r\n";
    }
    // Connection is rebuilt from the parsed keep_alive. HTTP/1.0 defaults to close, so keeping a
    // 1.0 connection must be spelled out; a kept 1.1 connection needs no header.
    if (!h.keep_alive) {
        presented_ += "Connection: close\r\n";
    } else if (h.minor_version == 0) {
        presented_ += "Connection: Keep-Alive\r\n";
    }
    presented_ += "\r\n";
}

// Done and every presented byte handed over. Otherwise unread bytes could be taken as the next
// request.
bool ConnectionStream::bodyComplete() const {
    return body_state_ == BodyState::Done && presented_at_ == presented_.size();
}

// Receives at most once per call. Example: with 10000 ms grace and 1024 B/s, after 20480 bytes the
// deadline is 20 s past the head. The idle deadline restarts with each call.
bool ConnectionStream::receiveBody() {
    // The body's time: its grace, or longer as long as it comes at the minimum rate on average.
    const auto rate = std::max<std::size_t>(limits_.body_min_bytes_per_second, 1);
    const auto earned = std::chrono::milliseconds(body_bytes_ * 1000 / rate);
    const auto deadline = body_started_ + std::max(limits_.body_grace, earned);
    const auto idleDeadline = Clock::now() + read_timeout_;
    noteWaiting(true);
    for (;;) {
        if (stopping()) {
            body_failure_ = BodyFailure::Stopped;
            break;
        }
        const auto left = std::min(untilDeadline(deadline), untilDeadline(idleDeadline));
        if (left.count() == 0) {
            body_failure_ = BodyFailure::TimedOut;
            break;
        }
        if (pollFor(POLLIN, std::min(left, kStopPollStep))) {
            if (receiveIntoBuffer() <= 0) body_failure_ = BodyFailure::Closed;
            break;
        }
    }
    noteWaiting(false);
    return body_failure_ == BodyFailure::None;
}

bool ConnectionStream::presentMoreBody() {
    presented_.clear();
    presented_at_ = 0;
    const bool chunked = head().body == RequestHead::Body::Chunked;
    // Sent when the body is first wanted, whether or not some of it came already: the client
    // may wait for it.
    if (body_state_ == BodyState::Reading && continuePending()) {
        // Marked sent before the write, so a failed 100 Continue is never retried.
        continue_sent_ = true;
        if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
            body_state_ = BodyState::Failed;
            body_failure_ = BodyFailure::Closed;
            return false;
        }
    }
    // Loops because one parse may consume framing yet yield no content.
    while (presented_.empty()) {
        // With the body Done, read then returns 0; with it Failed, read returns -1.
        if (body_state_ != BodyState::Reading) return false;
        if (buffered() == 0 && !receiveBody()) {
            body_state_ = BodyState::Failed;
            return false;
        }
        std::string content;
        std::size_t used = 0;
        const auto status = parser_.parseBody(buffer_.data() + begin_, buffered(), used, content);
        begin_ += used;
        // Counts raw bytes including chunk framing; these earn the body more time.
        body_bytes_ += used;
        if (status == RequestParser::Status::Invalid || status == RequestParser::Status::TooLarge) {
            body_state_ = BodyState::Failed;
            body_failure_ =
                status == RequestParser::Status::TooLarge ? BodyFailure::TrailerTooLarge : BodyFailure::Malformed;
            return false;
        }
        // The library reads chunks as clean as these: no extensions, no trailers.
        if (!content.empty()) presented_ = chunked ? chunkOf(content) : std::move(content);
        if (status == RequestParser::Status::Complete) {
            body_state_ = BodyState::Done;
            // The final zero-size chunk rides with the last piece.
            if (chunked) presented_ += "0\r\n\r\n";
        }
    }
    return true;
}

// Shuts down writing so the client sees the reply end, then drops what it still sends for up to
// kLingerTime. Stops early on the peer's close, an error or a stop.
void ConnectionStream::lingeringClose() {
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    char sink[kBufferBytes];
    noteWaiting(true);
    while (!stopping() && untilDeadline(deadline).count() > 0) {
        if (!pollFor(POLLIN, std::min(untilDeadline(deadline), kStopPollStep))) continue;
        const ssize_t n = ::recv(sock_, sink, sizeof(sink), 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    noteWaiting(false);
}

// Readable while presented bytes remain or the body is still coming.
bool ConnectionStream::is_readable() const {
    return presented_at_ < presented_.size() || body_state_ == BodyState::Reading;
}

bool ConnectionStream::is_writable() const { return pollFor(POLLOUT, write_timeout_); }

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
    if (presented_at_ == presented_.size() && !presentMoreBody()) {
        return body_state_ == BodyState::Failed ? -1 : 0;
    }
    // Copies at most `size` bytes; the rest waits for the next call.
    const std::size_t n = std::min(size, presented_.size() - presented_at_);
    std::memcpy(ptr, presented_.data() + presented_at_, n);
    presented_at_ += n;
    return static_cast<ssize_t>(n);
}

// Sends without blocking. Each successful send restarts the write time-out, so it bounds a stall,
// not the whole write.
ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
    std::size_t sent = 0;
    auto progress = Clock::now();
    while (sent < size) {
        const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            progress = Clock::now();
            continue;
        }
        // EAGAIN, EWOULDBLOCK and EINTR go on to wait; any other error fails the write.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        // A slow reader holds the worker only up to the write time-out, and a stopping server
        // only for its grace.
        if (stopping() && Clock::now() - stop_seen_ >= limits_.stop_write_grace) return -1;
        if (Clock::now() - progress >= write_timeout_) return -1;
        // The poll result is ignored; the loop retries the send and checks both limits again.
        pollFor(POLLOUT, kStopPollStep);
    }
    // All bytes are sent or -1 is returned; a partial count is never reported.
    return static_cast<ssize_t>(size);
}

bool ConnectionStream::writeAll(const std::string& data) {
    return write(data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { socketPeer(sock_, ip, port); }

// Same shape as the peer address: "" and -1 when getsockname fails.
void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip.clear();
    port = -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

}  // namespace quorvel
