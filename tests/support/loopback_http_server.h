#pragma once
// A small HTTP server on a free loopback port for tests of outgoing requests. Each path gets a
// handler; every request that arrives is recorded; a path without a handler is answered 404.
//
//   LoopbackHttpServer server;
//   server.route("/hello", [](const auto&, auto& res) { res.set_content("hi", "text/plain"); });
//   ... httpRequest("GET", server.url("/hello"), ...) ...
//   server.requests()[0].method

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/loopback_listener.h"

class LoopbackHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    using Request = RecordedRequest;

    // Listens before it returns; throws std::runtime_error when it cannot.
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Handles every method on this exact path (the query is not part of it).
    void route(const std::string& path, Handler handler);

    int port() const { return listener_.port(); }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path
    std::vector<Request> requests() const;

    // Waits up to ms in a handler; false when the server began to stop meanwhile.
    bool pause(int ms);

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    std::map<std::string, Handler> routes_;
    std::vector<Request> requests_;
    LoopbackListener listener_;  // last: stops before the state its handler uses goes
};

// Answers with bytes bytes of 'x', sent in chunks without a Content-Length, so that the client
// learns the size only by reading; the sending ends early when the client hangs up.
void setFillerBody(httplib::Response& response, std::size_t bytes, const std::string& contentType = "text/plain");

// A loopback port that refuses connections for as long as the object lives: the port is bound
// but never listened on, so nothing else can take it meanwhile.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    int fd_ = -1;
    int port_ = -1;
};
