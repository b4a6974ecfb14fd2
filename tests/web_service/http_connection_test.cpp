// The server's connection handling over real loopback sockets: bounded request heads, the
// connection cap per client address, the listen backlog, idle connections at stop, Nagle.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/listening_server.h"
#include "support/raw_connection.h"
#include "support/text_contains.h"
#include "web_service/server/http_server.h"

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
    // A small pool in the default's proportions: one address may hold a quarter of it.
    constexpr int kSlow = 12;
    constexpr int kPerAddress = 8;
    quorvel::ConnectionLimits limits;
    limits.max_workers = 4 * kPerAddress;
    limits.connections_per_peer = kPerAddress;
    limits.head_time = std::chrono::seconds(60);
    HttpServer server("127.0.0.1", 0);
    server.setConnectionLimits(limits);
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
    EXPECT_EQ(replyStatus(other.readReply(std::chrono::seconds(30))), 200);
    // Starved, it would wait for a slow head's deadline.
    EXPECT_LT(Clock::now() - started, limits.head_time / 2);

    // The connections beyond the address's share are closed at once; the rest wait for the
    // head's deadline.
    std::vector<bool> closed(slow.size(), false);
    int closedCount = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (closedCount < kSlow - kPerAddress && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto& c : slow) fds.push_back({c.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i] && fds[i].revents != 0) {
                closed[i] = true;
                ++closedCount;
            }
        }
    }
    EXPECT_EQ(closedCount, kSlow - kPerAddress);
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

    // Waiting for them would take the keep-alive time-out (the library's, which the server keeps).
    const auto started = Clock::now();
    EXPECT_TRUE(running.stop());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND) * 4 / 5);
}

// With Nagle each reply after the first on a connection waited for the client's delayed ACK
// (about 40 ms), as its head and body go out in two writes: the served socket has it off.
TEST(HttpConnections, RepliesOnAKeptAliveConnectionDoNotWaitForDelayedAcks) {
    const UniqueFd listening(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 1), 0);
    ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    RawConnection client(ntohs(address.sin_port));
    ASSERT_TRUE(client.connected());
    const int served = ::accept(listening.get(), nullptr, nullptr);  // serveConnection closes it
    ASSERT_GE(served, 0);

    HttpServer server("127.0.0.1", 0);
    std::vector<int> noDelay;  // TCP_NODELAY of the served socket, as each request is served
    server.Get("/ping", [&](const RequestCtx&) {
        int on = 0;
        socklen_t size = sizeof on;
        ::getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        noDelay.push_back(on);
        return json{{"ok", true}};
    });
    std::thread serving([&] { server.serveConnection(served); });
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(client.send(ping));
        EXPECT_EQ(replyStatus(client.readReply(std::chrono::seconds(30))), 200);
    }
    ::shutdown(client.fd(), SHUT_WR);  // ends the connection's wait for a next request
    serving.join();
    EXPECT_EQ(noDelay, (std::vector<int>{1, 1}));
}

}  // namespace

namespace {

// A server with a version route and a POST route that answers the body it read.
struct FramingServer {
    explicit FramingServer(quorvel::ConnectionLimits limits = {}) : server("127.0.0.1", 0) {
        server.setConnectionLimits(limits);
        server.Get("/api/v1/version", [](const RequestCtx& ctx) {
            return json{{"version", "1.0.0"},
                        {"long", ctx.header("X-Long").size()},
                        {"q", ctx.req.get_param_value("q").size()}};
        });
        server.Post("/echo", [](const RequestCtx& ctx) { return json{{"body", ctx.body()}}; });
        server.PostRaw("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.write("data: one\n\n", 11);
                sink.write("data: two\n\n", 11);
                sink.done();
                return true;
            });
        });
        server.GetRaw("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(16 * 1024 * 1024, 'x'), "application/octet-stream");
        });
        server.setPostRoutingHandler([this](const httplib::Request& req, const httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            logged.emplace_back(req.remote_addr, res.status);
        });
        running = std::make_unique<ListeningServer>(server);
    }
    std::vector<std::pair<std::string, int>> loggedReplies() {
        std::lock_guard<std::mutex> lock(mutex);
        return logged;
    }

    HttpServer server;
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> logged;  // client address and status of each reply
    std::unique_ptr<ListeningServer> running;
};

const quorvel::ConnectionLimits kDefaults;

const std::string kVersionRequest = "GET /api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string post(const std::string& headers, const std::string& body) {
    return "POST /echo HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
}

TEST(HttpConnections, FramingIsReadOneWayOnlyOrRefusedAndTheConnectionClosed) {
    struct Case {
        const char* name;
        std::string request;
        int status;  // 400 or 431: refused, and the request after it on the connection is never read
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"lengthAndChunked", post("Content-Length: 5\r\n" + chunked, "5\r\nhello\r\n0\r\n\r\n"), 400},
        {"twoLengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400},
        {"chunkedThenIdentity", post("Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
        {"identityThenChunked", post("Transfer-Encoding: identity, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
        {"unknownCoding", post("Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400},
        {"spaceBeforeColon", post("Content-Length : 5\r\n", "hello"), 400},
        {"signedLength", post("Content-Length: +5\r\n", "hello"), 400},
        {"hexLength", post("Content-Length: 0x5\r\n", "hello"), 400},
        {"chunkWithoutCrlf", post(chunked, "5\r\nhelloXX0\r\n\r\n"), 400},
        {"negativeChunkSize", post(chunked, "-5\r\nhello\r\n0\r\n\r\n"), 400},
        {"http2RequestLine", "GET /api/v1/version HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"twoHosts", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"http11WithoutHost", "GET /api/v1/version HTTP/1.1\r\n\r\n", 400},
        {"nulInValue", std::string("GET /api/v1/version HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 47), 400},
        {"bareCrInValue", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
        {"foldedLine", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", 400},
        {"bareLineFeeds", "GET /api/v1/version HTTP/1.1\nHost: a\n\n", 400},
        {"headEndedByABareLf", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\n\n", 400},
        {"leadingBareLf", "\n" + kVersionRequest, 400},
        {"trailerEndedByABareLf", post(chunked, "5\r\nhello\r\n0\r\nX-T: t\r\n\n"), 400},
        {"lastChunkEndedByABareLf", post(chunked, "5\r\nhello\r\n0\r\n\n"), 400},
        {"foldedTrailerLine", post(chunked, "5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n"), 400},
        {"chunkedFromHttp10", "POST /echo HTTP/1.0\r\n" + chunked + "\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"longTargetWithTwoQueries", "GET /api/v1/version?q=a?" + std::string(9000, 'b') + " HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"absoluteFormWithUserInfo", "GET http://u@a/api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"absoluteFormOfAnotherScheme", "GET ftp://a/api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"chunkExtensionOver16KiB", post(chunked, "5;x=" + std::string(17 * 1024, 'y') + "\r\nhello\r\n0\r\n\r\n"), 400},
        // The trailer section counts against the head's bounds, refused while it still comes.
        {"trailerValueOver64KiB", post(chunked, "5\r\nhello\r\n0\r\nX-T: " + std::string(70 * 1024, 'a')), 431},
        {"trailerNameOver64KiB", post(chunked, "5\r\nhello\r\n0\r\n" + std::string(70 * 1024, 'X')), 431},
        {"trailerOver100Lines", post(chunked, "5\r\nhello\r\n0\r\n" + repeated("X-T: b\r\n", 99) + "\r\n"), 431},
        // Valid forms are served, and the next request after them too.
        {"longHeaderLine", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n", 200},
        {"targetOver8KiB", "GET /api/v1/ver%73ion?q=" + std::string(20000, 'x') + " HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"chunkedWithTrailer", post(chunked, "5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"), 200},
        {"chunkExtension", post(chunked, "5;x=y\r\nhello\r\n0\r\n\r\n"), 200},
        {"leadingEmptyLine", "\r\n" + kVersionRequest, 200},
        {"absoluteForm", "GET http://127.0.0.1:8765/api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"absoluteFormInUpperCase", "GET HTTP://A/api/v1/version?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"absoluteFormToEcho", "POST https://a/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 200},
        {"length", post("Content-Length: 5\r\n", "hello"), 200},
    };
    // clang-format on
    FramingServer fs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(fs.running->port());
        ASSERT_TRUE(connection.connected());
        // The next request is sent at once: it must be read as itself or not at all.
        ASSERT_TRUE(connection.send(c.request + kVersionRequest));
        const auto started = Clock::now();
        const std::string reply = connection.readReply(std::chrono::seconds(30));
        EXPECT_EQ(replyStatus(reply), c.status) << reply;
        // Not after waiting for more of a request than was sent, which ends at the head's or the
        // body's time bound.
        EXPECT_LT(Clock::now() - started, std::min(kDefaults.head_time, kDefaults.body_grace) / 2);
        if (c.status >= 400) {
            EXPECT_TRUE(contains(reply, "Connection: close")) << reply;
            EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5)));
            continue;
        }
        if (contains(c.request, "/echo")) {
            EXPECT_TRUE(contains(reply, R"({"body":"hello"})")) << reply;
        }
        if (contains(c.request, "X-Long")) {
            EXPECT_TRUE(contains(reply, R"("long":9000)")) << reply;
        }
        if (contains(c.request, "?q=")) {
            EXPECT_TRUE(contains(reply, R"("q":20000)")) << reply;
        }
        const std::string next = connection.readReply(std::chrono::seconds(5));
        EXPECT_EQ(replyStatus(next), 200) << next;
        EXPECT_TRUE(contains(next, R"("long":0)")) << next;
    }
}

// Connection options are tokens of a list, compared without regard to case.
TEST(HttpConnections, ConnectionOptionsDecideWhetherTheConnectionStaysOpen) {
    struct Case {
        const char* version;
        const char* connection;  // the header's value, or null for none
        bool keptOpen;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0", nullptr, false},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive", true},
        {"HTTP/1.0", "KEEP-ALIVE", true},
        {"HTTP/1.0", "x-option, keep-alive", true},
        {"HTTP/1.0", "keep-alive, close", false},
        {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "keep-alive", true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "x-option, CLOSE", false},
    };
    FramingServer fs;
    for (const auto& c : cases) {
        const std::string request =
            std::string("GET /api/v1/version ") + c.version + "\r\nHost: a\r\n" +
            (c.connection != nullptr ? std::string("Connection: ") + c.connection + "\r\n" : "") + "\r\n";
        SCOPED_TRACE(request);
        RawConnection connection(fs.running->port());
        ASSERT_TRUE(connection.send(request));
        const std::string reply = connection.readReply(std::chrono::seconds(5));
        EXPECT_EQ(replyStatus(reply), 200) << reply;
        if (!c.keptOpen) {
            EXPECT_TRUE(contains(reply, "Connection: close")) << reply;
            EXPECT_FALSE(contains(reply, "keep-alive")) << reply;
            EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5)));
            continue;
        }
        // An HTTP/1.0 client keeps the connection only when told.
        EXPECT_EQ(contains(reply, "Connection: keep-alive"), std::string(c.version) == "HTTP/1.0") << reply;
        ASSERT_TRUE(connection.send(request));
        EXPECT_EQ(replyStatus(connection.readReply(std::chrono::seconds(5))), 200);
    }
}

TEST(HttpConnections, ABodyThatTricklesInIsRefused408WithinItsTimeBound) {
    quorvel::ConnectionLimits limits;
    limits.body_grace = std::chrono::milliseconds(200);
    limits.body_min_bytes_per_second = 1000;
    FramingServer fs(limits);
    RawConnection connection(fs.running->port());
    // Far more than comes before the test gives up, so only the refusal ends it.
    ASSERT_TRUE(connection.send(post("Content-Length: 1000000\r\n", "")));
    const auto started = Clock::now();
    std::string reply;
    // One byte every 20 ms: 50 bytes a second, far below the minimum rate.
    while (reply.empty() && Clock::now() - started < std::chrono::seconds(30)) {
        connection.send("x");
        reply = connection.readReply(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(replyStatus(reply), 408) << reply;
    // Refused by the grace set here, not by the default's.
    EXPECT_LT(Clock::now() - started, kDefaults.body_grace / 2);
    EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(5)));
}

TEST(HttpConnections, AConnectionOverTheAddressCapIsAnswered503AndLogged) {
    quorvel::ConnectionLimits limits;
    limits.connections_per_peer = 2;
    FramingServer fs(limits);
    RawConnection first(fs.running->port(), "127.0.0.3");
    RawConnection second(fs.running->port(), "127.0.0.3");
    ASSERT_TRUE(first.send("GET /api/v1/ver"));  // both hold their place
    ASSERT_TRUE(second.send("GET /api/v1/ver"));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string reply;
    while (Clock::now() < deadline) {
        // Until both are being served, a third may still find a place.
        RawConnection third(fs.running->port(), "127.0.0.3");
        third.send(kVersionRequest);
        reply = third.readReply(std::chrono::seconds(5));
        if (replyStatus(reply) == 503) break;
    }
    EXPECT_EQ(replyStatus(reply), 503) << reply;
    EXPECT_TRUE(contains(reply, "Connection: close"));
    EXPECT_TRUE(contains(reply, "too_many_connections"));
    const auto logged = fs.loggedReplies();
    EXPECT_NE(std::find(logged.begin(), logged.end(), std::make_pair(std::string("127.0.0.3"), 503)), logged.end());
    // Another address is served as ever.
    RawConnection other(fs.running->port(), "127.0.0.4");
    other.send(kVersionRequest);
    EXPECT_EQ(replyStatus(other.readReply(std::chrono::seconds(5))), 200);
}

TEST(HttpConnections, SlowClientsOfFourAddressesDoNotStarveAFifth) {
    // A small pool in the default's proportions: each address may hold a quarter of it, and the
    // four hold it whole. Each holds its share exactly: one more would take a worker for its
    // refusal, and the pool, full at that moment, would end a slow connection to make room.
    constexpr int kPerSource = 8;
    quorvel::ConnectionLimits limits;
    limits.max_workers = 4 * kPerSource;
    limits.connections_per_peer = kPerSource;
    limits.head_time = std::chrono::seconds(60);
    FramingServer fs(limits);
    // The slow clients live in a child process, so that this one's descriptors stay as few as a
    // server's own would be.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<RawConnection> slow;
        for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            for (int i = 0; i < kPerSource; ++i) {
                slow.emplace_back(fs.running->port(), source);
                slow.back().send("GET /api/v1/version HTTP/1.1\r\nHo");  // and never the rest
            }
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);  // until the parent has measured
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Every worker the pool may have is taken by now, or about to be.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (fs.server.connectionCount() < limits.max_workers && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fs.server.connectionCount(), limits.max_workers);

    const auto started = Clock::now();
    RawConnection fifth(fs.running->port(), "127.0.0.6");
    ASSERT_TRUE(fifth.send(kVersionRequest));
    EXPECT_EQ(replyStatus(fifth.readReply(std::chrono::seconds(30))), 200);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Starved, it would wait for a slow head's deadline.
    EXPECT_LT(took, limits.head_time / 2);
    std::printf("[ figure ] health from a fifth address under 4 x %d slow connections: %lld ms\n", kPerSource,
                static_cast<long long>(took.count()));
    (void)!::write(done[1], &byte, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(HttpConnections, ChunkedRepliesToHttp10AreSentUntilTheConnectionCloses) {
    FramingServer fs;
    RawConnection connection(fs.running->port());
    ASSERT_TRUE(connection.send("POST /stream HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"));
    std::string reply;
    char buf[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        pollfd pfd{connection.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(connection.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(replyStatus(reply), 200) << reply;
    EXPECT_FALSE(contains(reply, "Transfer-Encoding")) << reply;
    EXPECT_TRUE(contains(reply, "Connection: close")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\ndata: one\n\ndata: two\n\n")) << reply;
}

TEST(HttpConnections, StopCutsAReplyStillBeingWrittenAfterItsGrace) {
    quorvel::ConnectionLimits limits;
    limits.stop_write_grace = std::chrono::milliseconds(100);
    FramingServer fs(limits);
    RawConnection reader(fs.running->port());
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    pollfd pfd{reader.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);  // the reply has begun, and is never read further

    const auto started = Clock::now();
    fs.running->stop();
    // Uncut, the write would wait for its time-out (60 s).
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
