#pragma once
// A plain TCP connection to a loopback server, for tests that send what no HTTP client would:
// heads in pieces, endless chunked bodies, requests without a length, a chosen source address.
//
//   RawConnection c(port, "127.0.0.2");
//   c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
//   EXPECT_EQ(replyStatus(c.readReply(std::chrono::seconds(5))), 200);

#include <chrono>
#include <string>

#include "platform/unique_fd.h"

class RawConnection {
public:
    // Connects from `source` to `target`:port (loopback addresses); connected() tells.
    explicit RawConnection(int port, const std::string& source = "127.0.0.1", const std::string& target = "127.0.0.1");
    // Wraps a socket that is already connected.
    explicit RawConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Sends all of `data`; false once the peer takes no more.
    bool send(const std::string& data);
    // One reply: its head and a Content-Length body (none for the reply to a HEAD), or what came
    // before the peer closed or `timeout` ran out ("" when nothing came).
    std::string readReply(std::chrono::milliseconds timeout, bool toHead = false);
    // True when the peer ends the connection (end of stream or reset) within `timeout`;
    // whatever it still sends first is dropped.
    bool closedWithin(std::chrono::milliseconds timeout);

private:
    UniqueFd fd_;
    std::string pending_;  // received beyond the last reply
};

// The status code in a reply's status line; 0 without one.
int replyStatus(const std::string& reply);
