#pragma once
// The web service's layer over cpp-httplib: one library server configured for the API, JSON
// routes with ":name" path parameters, and the reply helpers every route uses.
//
// A JSON route returns a JSON value; an object holding "_status" answers with that status (the
// key itself is not sent). A handler that throws answers 500 "internal_error".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web_service/server/connection_limits.h"

namespace quorvel {

// What a JSON route handler sees of one request; built per call, never stored.
struct RequestCtx {
    const httplib::Request& req;
    // Names of the pattern's ":name" segments, in order (null for patterns without any).
    const std::vector<std::string>* param_names = nullptr;

    // The path segment matched by ":name", or "" when the pattern has no such segment.
    std::string pathParam(const std::string& name) const;
    // The first value of the header (names compared without regard to case), or "".
    std::string header(const std::string& name) const;
    const std::string& body() const { return req.body; }
};

using JsonHandler = std::function<nlohmann::json(const RequestCtx&)>;
using RawHandler = httplib::Server::Handler;
using PreRoutingHandler = httplib::Server::HandlerWithResponse;
using PostRoutingHandler = httplib::Server::Handler;

class BoundedConnectionLoop;

class HttpServer {
public:
    HttpServer(std::string host, int port);
    ~HttpServer();  // stops first
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves until stop(); false when the address cannot be bound. Unless bind() bound
    // already, the line "Listening on" is written before the bind, so it comes even when the bind
    // then fails. Returns only after the requests in progress have finished.
    bool listen();
    // Binds now, so that a caller knows before it announces the service whether the address can
    // be had; here the line "Listening on" follows only a bind that succeeded. A later listen()
    // serves on this socket. False when the address cannot be bound (bindError() says why).
    bool bind();
    // Ends a running or coming listen(); returns at once. Safe twice, from any thread.
    void stop();
    // True once stop() was called: long-running streams poll this to end early.
    bool isStopping() const;

    // Before listen(): the connection loop's bounds (tests shorten its times).
    void setConnectionLimits(const ConnectionLimits& limits);
    // Serves one connected socket on the calling thread as listen() serves each accepted one,
    // then closes it (for tests of the connection loop without a listening socket).
    bool serveConnection(int sock);
    // Connections a worker serves right now.
    std::size_t connectionCount() const;

    void setPreRoutingHandler(PreRoutingHandler handler);
    void setPostRoutingHandler(PostRoutingHandler handler);

    void Get(const std::string& pattern, JsonHandler handler);
    void Post(const std::string& pattern, JsonHandler handler);
    void Put(const std::string& pattern, JsonHandler handler);
    void Delete(const std::string& pattern, JsonHandler handler);

    void GetRaw(const std::string& pattern, RawHandler handler);
    void PostRaw(const std::string& pattern, RawHandler handler);

    // The port actually bound (the one the system chose for port 0), 0 until bound.
    int boundPort() const { return bound_port_; }
    // Why listen() could not bind (the system's error text), "" otherwise. Read it on the
    // thread that ran listen(), after it returned.
    const std::string& bindError() const { return bind_error_; }

private:
    // Registered last: answers 404 for a body-carrying request that no route serves.
    void routeUnmatchedBodies();
    // Binds and publishes the port; stop_mutex_ is held.
    bool bindLocked();

    std::string host_;
    std::int32_t port_;
    std::unique_ptr<BoundedConnectionLoop> server_;

    std::mutex stop_mutex_;  // orders stop() against the bind in listen()
    std::atomic<bool> stop_requested_{false};
    std::atomic<int> bound_port_{0};
    std::string bind_error_;
    bool unmatched_routed_ = false;
};

// Writes `body` as compact, strict UTF-8 JSON with `status`; throws json type_error 316 for text
// that is not valid UTF-8.
void sendJson(httplib::Response& res, int status, const nlohmann::json& body);
// A JSON route's error result: answered with `status` and the body sendError writes. Every error
// reply of the API has that one shape.
nlohmann::json errorReply(int status, const std::string& code, const std::string& message);
// {"error":{"code":code,"http_status":status,"message":message}} with `status`.
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message);
// The JSON text exactly as sendJson writes a body.
std::string dumpJson(const nlohmann::json& value);
// The request body as JSON; an empty, malformed or too deeply nested body gives {}.
nlohmann::json bodyJson(const RequestCtx& ctx);
// Adds the event-stream headers, leaving any already present in place.
void prepareSseResponse(httplib::Response& res);

}  // namespace quorvel
