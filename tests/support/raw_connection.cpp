/*
 * Implements the test connection. The constructor binds the socket to the chosen source address
 * and then connects, keeping the socket only when both succeed. send loops until every byte is
 * taken. readReply gathers one reply's head and Content-Length body, keeping any bytes beyond it
 * in pending_ for the next call, and closedWithin drains until end of stream. Both readers go
 * through receiveBefore, which shares one deadline across all its polls. replyStatus parses a
 * status line.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because a negative poll timeout would wait forever; once the deadline passes, poll
// only checks what is ready now.
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Receives once within the deadline: >0 bytes, 0 end of stream, <0 nothing in time or failure.
ssize_t receiveBefore(int fd, Clock::time_point deadline, char* buf, std::size_t size) {
    pollfd pfd{fd, POLLIN, 0};
    // A time-out (0) and a poll failure (-1) both give -1.
    if (::poll(&pfd, 1, msUntil(deadline)) <= 0) return -1;
    const ssize_t n = ::recv(fd, buf, size, 0);
    // A reset counts as end of stream, so closedWithin treats a peer that resets as closed.
    return n < 0 && errno == ECONNRESET ? 0 : n;
}

}  // namespace

// fd_ stays empty unless both bind and connect return 0, so connected() is false after any
// failure.
RawConnection::RawConnection(int port, const std::string& source, const std::string& target) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    // from.sin_port is still 0 here, so the system picks the local port and only the source
    // address is fixed.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        fd_ = std::move(fd);
    }
}

bool RawConnection::send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a gone peer into an error instead of SIGPIPE; 0 or less
        // ends the send.
        const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawConnection::readReply(std::chrono::milliseconds timeout, bool toHead) {
    const auto deadline = Clock::now() + timeout;
    // Starts from the bytes left over after the previous reply.
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = data.find("Content-Length: ");
            // The length counts only when its exact header text lies inside the head, and never
            // for a HEAD reply. Example: head ends at 40 and Content-Length is 5, so replyEnd = 40
            // + 4 + 5 = 49.
            if (!toHead && at != std::string::npos && at < headEnd)
                length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            const std::size_t replyEnd = headEnd + 4 + length;
            if (data.size() >= replyEnd) {
                pending_ = data.substr(replyEnd);
                data.resize(replyEnd);
                return data;
            }
        }
        const ssize_t n = receiveBefore(fd_.get(), deadline, buf, sizeof buf);
        // On a time-out or close, this returns the incomplete data; pending_ is already empty.
        if (n <= 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const ssize_t n = receiveBefore(fd_.get(), deadline, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

int replyStatus(const std::string& reply) {
    // Needs "HTTP/1." and 12 bytes, as in "HTTP/1.1 200". atoi reads the digits from offset 9, so
    // this gives 200.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.c_str() + 9);
}
