#pragma once
// One accepted connection as the HTTP library's stream. Each request is read here first, with
// the strict parser: its head whole, under a deadline and a size bound, then its body as the
// library asks for it, under a time bound of its own. The library is handed the request in a
// form its own lenient reader cannot read two ways: the head rewritten from what was parsed,
// the body as clean chunks or exactly its length, and nothing beyond the request's end. So a
// body nobody read stays here, where it can be told apart from the next request.
//
// Every wait looks at the stop check every few milliseconds; once the server stops, bodies still
// arriving are cut at once and replies still being written after a short grace.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "web_service/server/connection_limits.h"
#include "web_service/server/request_parser.h"

namespace quorvel {

// The numeric address and port of the socket's peer ("" and -1 when unknown).
void socketPeer(socket_t sock, std::string& ip, int& port);

class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    using StopCheck = std::function<bool()>;
    // Told when the connection begins (true) and ends (false) to wait for its client's bytes.
    using WaitNotice = std::function<void(bool)>;

    enum class Head { Complete, TooLarge, Invalid, TimedOut, Closed, Stopped };
    // Why reading the body ended early.
    enum class BodyFailure { None, Malformed, TrailerTooLarge, TimedOut, Stopped, Closed };

    ConnectionStream(socket_t sock, const ConnectionLimits& limits, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout, StopCheck stopping, WaitNotice waiting = nullptr);

    // Waits for the first byte of the next request; false when `timeout` passes, the peer
    // closes or the server stops.
    bool waitForRequest(std::chrono::milliseconds timeout);
    // Reads the head of the next request, up to `deadline`. When Complete, the library's reads
    // give that request and nothing after it.
    Head readHead(Clock::time_point deadline);
    const RequestHead& head() const { return parser_.head(); }
    // Header lines too long for the library's reader: left out of the head it reads, for the
    // caller to put back into the request. Heads within the bounds are served whole.
    const std::vector<std::pair<std::string, std::string>>& longHeaders() const { return long_headers_; }
    // A target too long for the library's request line: the library reads "/" in its place, for
    // the caller to put the target back ("" when it fitted).
    const std::string& longTarget() const { return long_target_; }
    const ConnectionLimits& limits() const { return limits_; }

    // The current request's body was read to its end (or it had none).
    bool bodyComplete() const;
    // The client waits for "100 Continue" before it sends the body, and got none.
    bool continuePending() const { return head().expect_continue && !continue_sent_; }
    BodyFailure bodyFailure() const { return body_failure_; }

    // Writes all of `data`; false when the peer takes it too slowly or goes away.
    bool writeAll(const std::string& data);
    // Ends a connection whose last request was not read to its end: the peer is told no more
    // comes, and what it still sends is dropped for a moment (until the server stops), so that
    // the close does not reset the connection before the reply has reached it.
    void lingeringClose();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

private:
    enum class BodyState { Reading, Done, Failed };

    // Waits up to `wait` for the socket to become readable (or writable).
    bool pollFor(short events, std::chrono::milliseconds wait) const;
    // Appends what one receive gives to the buffer: >0 bytes, 0 the peer closed, <0 failure.
    ssize_t receiveIntoBuffer();
    std::size_t buffered() const { return end_ - begin_; }
    // The head as the library reads it.
    void presentHead();
    // Decodes more of the body for the library; false at its end or on a failure.
    bool presentMoreBody();
    // Waits for more body bytes within the body's time bound.
    bool receiveBody();
    // True once the server stops; the first time, notes when.
    bool stopping();
    void noteWaiting(bool waiting);

    socket_t sock_;
    ConnectionLimits limits_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    StopCheck stop_check_;
    WaitNotice wait_notice_;
    Clock::time_point stop_seen_{};
    bool stop_seen_set_ = false;

    std::vector<char> buffer_;  // bytes received and not yet parsed
    std::size_t begin_ = 0;     // unparsed bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;

    RequestParser parser_;
    std::vector<std::pair<std::string, std::string>> long_headers_;
    std::string long_target_;
    std::string presented_;  // what the library reads next
    std::size_t presented_at_ = 0;
    BodyState body_state_ = BodyState::Done;
    BodyFailure body_failure_ = BodyFailure::None;
    Clock::time_point body_started_{};
    std::size_t body_bytes_ = 0;  // body bytes received so far, framing included
    bool continue_sent_ = false;
};

}  // namespace quorvel
