/*
 * Wraps an accepted socket as a byte stream for the HTTP server, with a growable read buffer
 * between recv and its readers. waitForRequest and readHead run before a request is parsed. They
 * poll in kStopPollStep slices so a stop is noticed quickly. readHead counts lines in the buffered
 * bytes to judge a head complete or too large, and it leaves those bytes in place for read to hand
 * out. read drains the buffer before receiving again; write and the readiness checks wait with
 * poll under the per-direction time-outs, and lingeringClose discards what the peer still sends.
 */
#include "web_service/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

namespace {

constexpr std::size_t kBufferBytes = 4096;
// How often waits look at the stop flag.
constexpr std::chrono::milliseconds kStopPollStep{20};
// How long a lingering close drops what the peer still sends: a client that writes its whole
// body before it reads the reply gets to the reply, and nothing is kept.
constexpr std::chrono::milliseconds kLingerTime{2000};

std::chrono::milliseconds untilDeadline(ConnectionStream::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnectionStream::Clock::now());
    // A passed deadline gives 0 rather than a negative count, which poll would take as waiting
    // forever.
    return std::max(left, std::chrono::milliseconds(0));
}

// On a failed lookup ip and port stay as the caller set them; a family other than IPv4 or IPv6
// leaves the port unset.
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

}  // namespace

// Cleared first, so a failed lookup reports "" and -1.
void socketPeer(socket_t sock, std::string& ip, int& port) {
    ip.clear();
    port = -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

ConnectionStream::ConnectionStream(socket_t sock, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), buffer_(kBufferBytes) {}

bool ConnectionStream::pollFor(short events, std::chrono::milliseconds wait) const {
    pollfd pfd{sock_, events, 0};
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const int ready = ::poll(&pfd, 1, static_cast<int>(untilDeadline(deadline).count()));
        if (ready > 0) return true;
        // errno is read only after poll returned -1; EINTR retries with the time still left.
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool ConnectionStream::waitForRequest(std::chrono::milliseconds timeout, const StopCheck& stopping) {
    const auto deadline = Clock::now() + timeout;
    // Bytes already buffered, such as a pipelined next request, count as a request waiting without
    // any poll.
    while (buffered() == 0) {
        if (stopping()) return false;
        const auto left = untilDeadline(deadline);
        if (left.count() == 0) return false;
        // Readable includes the peer's close, which readHead then reports.
        if (pollFor(POLLIN, std::min(left, kStopPollStep))) return true;
    }
    return true;
}

ssize_t ConnectionStream::receiveIntoBuffer() {
    // An emptied buffer restarts at offset 0, so the next recv gets the whole buffer.
    if (begin_ == end_) begin_ = end_ = 0;
    // A full buffer is compacted when its front has been consumed, else doubled. With 4096 bytes,
    // begin_ 1000 and end_ 4096, 3096 bytes move to the front. With begin_ 0 it grows to 8192, so
    // recv always has room.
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
        // 0 means the peer closed and -1 a failure; both are returned to the caller.
        if (n >= 0 || errno != EINTR) return n;
    }
}

ConnectionStream::Head ConnectionStream::readHead(const HeadLimits& limits, Clock::time_point deadline,
                                                  const StopCheck& stopping) {
    // scanned survives the receives, so each byte is looked at once, and only the first
    // limits.max_bytes bytes are scanned.
    std::size_t scanned = 0;     // head bytes looked at, counted from begin_
    std::size_t line_start = 0;  // where the line being scanned begins
    std::size_t lines = 0;       // whole lines seen, the request line included
    for (;;) {
        const std::size_t available = std::min(buffered(), limits.max_bytes);
        for (; scanned < available; ++scanned) {
            if (buffer_[begin_ + scanned] != '\n') continue;
            // Only a line of exactly "\r\n" ends the head. In "GET / HTTP/1.1\r\n\r\n" the second
            // '\n' is at 17, line_start is 16 and byte 16 is '\r', so lines is 2 and the head is
            // Complete.
            const bool blank = scanned - line_start == 1 && buffer_[begin_ + scanned - 1] == '\r';
            ++lines;
            line_start = scanned + 1;
            // The library ends the head at the first "\r\n" line after the request line.
            if (blank && lines > 1) return Head::Complete;
            // lines - 1 counts header lines past the request line and is checked after the blank
            // test, so the closing blank line never counts against the limit.
            if (lines - 1 > limits.max_header_lines) return Head::TooLarge;
        }
        if (scanned >= limits.max_bytes) return Head::TooLarge;

        // Stop and deadline are checked only after a slice of poll that found nothing to read.
        while (!pollFor(POLLIN, std::min(untilDeadline(deadline), kStopPollStep))) {
            if (stopping()) return Head::Stopped;
            if (untilDeadline(deadline).count() == 0) return Head::TimedOut;
        }
        const ssize_t n = receiveIntoBuffer();
        if (n <= 0) return Head::Closed;
    }
}

// Shutting the write half lets the peer see the reply's end; its remaining input is then read and
// dropped until it closes, fails, a stop comes or kLingerTime passes.
void ConnectionStream::lingeringClose(const StopCheck& stopping) {
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    char sink[kBufferBytes];
    while (!stopping() && untilDeadline(deadline).count() > 0) {
        if (!pollFor(POLLIN, std::min(untilDeadline(deadline), kStopPollStep))) continue;
        if (::recv(sock_, sink, sizeof(sink), 0) <= 0) return;
    }
}

// Buffered bytes are readable without asking the socket.
bool ConnectionStream::is_readable() const { return buffered() > 0 || pollFor(POLLIN, read_timeout_); }

bool ConnectionStream::is_writable() const { return pollFor(POLLOUT, write_timeout_); }

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
    if (buffered() == 0) {
        if (!pollFor(POLLIN, read_timeout_)) return -1;
        // With the buffer empty, a read at least as large as the buffer goes straight into the
        // caller's memory and skips a copy.
        if (size >= buffer_.size()) {
            for (;;) {
                const ssize_t n = ::recv(sock_, ptr, size, 0);
                if (n >= 0 || errno != EINTR) return n;
            }
        }
        const ssize_t n = receiveIntoBuffer();
        if (n <= 0) return n;
    }
    // Returns at most what is buffered, possibly fewer bytes than asked, without receiving more.
    const std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
    if (!pollFor(POLLOUT, write_timeout_)) return -1;
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE; send may write fewer than size bytes.
        const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { socketPeer(sock_, ip, port); }

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip.clear();
    port = -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, len, ip, port);
}

}  // namespace quorvel
