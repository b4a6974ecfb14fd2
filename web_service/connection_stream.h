#pragma once
// One accepted connection as the HTTP library's stream. Reads are buffered; every read and write
// waits at most its time-out. The head of each request is read here, whole, before the library
// parses it: under a deadline and a size bound, so a client that trickles its head in or sends
// header lines without end holds a worker only until then.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

namespace quorvel {

// The numeric address and port of the socket's peer ("" and -1 when unknown).
void socketPeer(socket_t sock, std::string& ip, int& port);

class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    using StopCheck = std::function<bool()>;

    struct HeadLimits {
        std::size_t max_bytes;         // the whole head, request line and blank line included
        std::size_t max_header_lines;  // lines between the request line and the blank line
    };
    enum class Head { Complete, TooLarge, TimedOut, Closed, Stopped };

    ConnectionStream(socket_t sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

    // Waits for the first byte of the next request; false when `timeout` passes, the peer
    // closes or `stopping` turns true (looked at every few milliseconds).
    bool waitForRequest(std::chrono::milliseconds timeout, const StopCheck& stopping);
    // Receives until the buffer holds the whole head of the next request, up to the first
    // empty line after the request line.
    Head readHead(const HeadLimits& limits, Clock::time_point deadline, const StopCheck& stopping);
    // Ends a connection whose last request was not read to its end: the peer is told no more
    // comes, and what it still sends is dropped for a moment (until `stopping`), so that the
    // close does not reset the connection before the reply has reached it.
    void lingeringClose(const StopCheck& stopping);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

private:
    // Waits up to `wait` for the socket to become readable (or writable).
    bool pollFor(short events, std::chrono::milliseconds wait) const;
    // Appends what one receive gives to the buffer: >0 bytes, 0 the peer closed, <0 failure.
    ssize_t receiveIntoBuffer();
    std::size_t buffered() const { return end_ - begin_; }

    socket_t sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace quorvel
