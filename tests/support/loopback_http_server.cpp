/*
 * Routes each request from a LoopbackListener to a per-path handler, under one mutex that also
 * guards the request log and the stopping flag. handle records every request first, so tests see
 * even the ones answered 404, then runs the handler outside the lock. pause lets a handler stall,
 * while the destructor can cut that stall short. setFillerBody and RefusingLoopbackPort serve
 * tests of large bodies and of refused connections.
 */
#include "support/loopback_http_server.h"

#include "support/sigpipe_block.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

// listener_ is declared last, so the mutex, routes and log that handle uses already exist when it
// starts listening here.
LoopbackHttpServer::LoopbackHttpServer()
    : listener_("loopback HTTP server",
                [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); }) {}

// stopping_ is set and waiters are woken before the listener stops, so a handler inside pause
// returns at once and the join in stop() need not wait out the whole pause.
LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    listener_.stop();
}

void LoopbackHttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(handler);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool LoopbackHttpServer::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns the predicate's value, true once stopping began, hence the
    // negation.
    return !stopping_changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void LoopbackHttpServer::handle(const httplib::Request& request, httplib::Response& response) {
    blockSigpipeOnThisThread();
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(RecordedRequest::of(request));
        const auto it = routes_.find(request.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) {
        response.status = 404;
        response.set_content("no such path", "text/plain");
        return;
    }
    try {
        handler(request, response);
    } catch (const std::exception& e) {
        response.status = 500;
        response.set_content(std::string("test handler threw: ") + e.what(), "text/plain");
    }
}

// Worked case: bytes = 100000 gives a 65536-byte write, then 34464, then done() on the third call;
// bytes = 0 calls done() at once.
void setFillerBody(httplib::Response& response, std::size_t bytes, const std::string& contentType) {
    response.set_chunked_content_provider(contentType,
                                          [bytes, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                              static const std::string chunk(64 * 1024, 'x');
                                              if (sent == bytes) {
                                                  sink.done();
                                                  return true;
                                              }
                                              const std::size_t length = std::min(chunk.size(), bytes - sent);
                                              sent += length;
                                              return sink.write(chunk.data(), length);  // false: the client is gone
                                          });
}

RefusingLoopbackPort::RefusingLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("refusing port: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // Binding port 0 lets the system choose and getsockname reads the choice back; without
    // listen() connections are refused. The socket is closed before throwing because no destructor
    // runs for a constructor that throws.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("refusing port: bind failed");
    }
    port_ = ntohs(address.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

std::string RefusingLoopbackPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}
