// The server's connection handling over real loopback sockets: bounded request heads, the
// connection cap per client address, the listen backlog, idle connections at stop, Nagle.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "support/raw_connection.h"
#include "web_service/http_server.h"

using nlohmann::json;
using quorvel::HttpServer;
using quorvel::RequestCtx;
using Clock = std::chrono::steady_clock;

namespace {

void addPing(HttpServer& server) {
    server.Get("/ping", [](const RequestCtx&) { return json{{"ok", true}}; });
}

// Opens `count` connections at once; gives those connected within `within`.
std::vector<RawConnection> connectBurst(int port, int count, std::chrono::milliseconds within) {
    std::vector<UniqueFd> pending;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pending.push_back(std::move(fd));
    }
    std::vector<RawConnection> connected;
    const auto deadline = Clock::now() + within;
    while (!pending.empty() && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto& fd : pending) fds.push_back({fd.get(), POLLOUT, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                ::fcntl(fds[i].fd, F_SETFL, 0);
                connected.emplace_back(std::move(pending[i]));
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return connected;
}

TEST(HttpConnections, OversizedOrMalformedHeadsAreRefusedAndLoggedWithTheClientAddress) {
    std::string many_lines = "GET /ping HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 200; ++i) many_lines += "X-Line: b\r\n";
    std::string long_lines = "GET /ping HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 70; ++i) long_lines += "X-Long: " + std::string(1000, 'a') + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"manyHeaderLines", many_lines + "\r\n", 431, true},
        {"headOver64KiB", long_lines + "\r\n", 431, true},
        {"endlessRequestLine", "GET /" + std::string(70 * 1024, 'a'), 431, true},
        {"malformedRequestLine", "NOT A REQUEST\r\n\r\n", 400, false},
        {"withinBounds", "GET /ping HTTP/1.1\r\nHost: a\r\n" + std::string("X-Line: b\r\n") + "\r\n", 200, false},
    };

    HttpServer server("127.0.0.1", 0);
    addPing(server);
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> logged;  // client address and status of each reply
    server.setPostRoutingHandler([&](const httplib::Request& req, const httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        logged.emplace_back(req.remote_addr, res.status);
    });
    ListeningServer running(server);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            logged.clear();
        }
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.connected());
        connection.send(c.head);
        EXPECT_EQ(replyStatus(connection.readReply(std::chrono::seconds(5))), c.status);
        if (c.closes) {
            EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5)));
        }
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], std::make_pair(std::string("127.0.0.1"), c.status));
    }
}

TEST(HttpConnections, SlowClientsOfOneAddressLeaveRoomForOthers) {
    constexpr int kSlow = 200;
    constexpr int kPerAddress = 128;  // a quarter of the worker pool
    HttpServer server("127.0.0.1", 0);
    addPing(server);
    ListeningServer running(server);

    // All connect before a dropped SYN would be sent again (1 s): the backlog takes the burst.
    std::vector<RawConnection> slow = connectBurst(running.port(), kSlow, std::chrono::milliseconds(900));
    ASSERT_EQ(slow.size(), static_cast<std::size_t>(kSlow));
    for (auto& c : slow) c.send("GET /ping HTTP/1.1\r\nHo");  // and never the rest of the head

    const auto started = Clock::now();
    RawConnection other(running.port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(replyStatus(other.readReply(std::chrono::seconds(5))), 200);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));

    // The connections beyond the address's share are closed at once; the rest wait for the
    // head's deadline.
    std::vector<bool> closed(slow.size(), false);
    int closed_count = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (closed_count < kSlow - kPerAddress && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto& c : slow) fds.push_back({c.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i] && fds[i].revents != 0) {
                closed[i] = true;
                ++closed_count;
            }
        }
    }
    EXPECT_EQ(closed_count, kSlow - kPerAddress);
}

TEST(HttpConnections, StopEndsIdleKeptAliveConnectionsAtOnce) {
    HttpServer server("127.0.0.1", 0);
    addPing(server);
    ListeningServer running(server);
    HttpTestClient kept(running.port());
    kept.setKeepAlive(true);
    ASSERT_EQ(kept.get("/ping").status, 200);
    RawConnection silent(running.port());  // connected, never sends a byte
    ASSERT_TRUE(silent.connected());

    const auto started = Clock::now();
    EXPECT_TRUE(running.stop());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

TEST(HttpConnections, RepliesOnAKeptAliveConnectionDoNotWaitForDelayedAcks) {
    HttpServer server("127.0.0.1", 0);
    addPing(server);
    ListeningServer running(server);
    HttpTestClient kept(running.port());
    kept.setKeepAlive(true);
    ASSERT_EQ(kept.get("/ping").status, 200);
    // With Nagle each of these waited for the client's delayed ACK, about 40 ms.
    const auto started = Clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(kept.get("/ping").status, 200);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(300));
}

}  // namespace
