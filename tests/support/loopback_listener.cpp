/*
 * Starts an httplib server that sends every method and path to one handler, and copies each
 * request into a plain value that outlives httplib's own.
 */
#include "support/loopback_listener.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "support/reuse_address_only.h"

RecordedRequest RecordedRequest::of(const httplib::Request& request) {
    return {request.method, request.path, request.target, request.body, request.headers, request.remote_port};
}

std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(name);  // httplib::Headers compares names case-insensitively
    return it == headers.end() ? std::string() : it->second;
}

LoopbackListener::LoopbackListener(const std::string& who, Handler handler) {
    useReuseAddressOnly(server_);
    server_.set_keep_alive_timeout(1);
    // The ".*" pattern matches any path; the handler is copied into five routes and moved only
    // into the last, so the move must stay last.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    server_.Options(".*", std::move(handler));

    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(who + ": cannot bind a loopback port");
    // listen_ended_ lets the wait below stop early when listen_after_bind returns at once instead
    // of running.
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listen_ended_ = true;
    });
    // A stop() before listening has begun would be lost, so wait until it runs (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && !listen_ended_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread is joined before throwing: no destructor runs for a constructor that throws, and
    // destroying a joinable std::thread calls std::terminate.
    if (!server_.is_running()) {
        server_.stop();
        thread_.join();
        throw std::runtime_error(who + ": listening failed");
    }
}

void LoopbackListener::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}
