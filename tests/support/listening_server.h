#pragma once
// Runs an HttpServer's listen() on a thread of its own for one test, on a free loopback port:
// construct the HttpServer with port 0, register its routes, then start it here.
//
//   quorvel::HttpServer server("127.0.0.1", 0);
//   server.Get("/x", ...);
//   ListeningServer running(server);
//   HttpTestClient client(running.port());

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "web_service/server/http_server.h"

class ListeningServer {
public:
    explicit ListeningServer(quorvel::HttpServer& server) : server_(server) {
        thread_ = std::thread([this] { result_ = server_.listen(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (server_.boundPort() == 0) ADD_FAILURE() << "the server did not bind";
    }
    ~ListeningServer() { stop(); }
    ListeningServer(const ListeningServer&) = delete;
    ListeningServer& operator=(const ListeningServer&) = delete;

    int port() const { return server_.boundPort(); }

    // Stops the server and waits for listen() to return; gives its result.
    bool stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    quorvel::HttpServer& server_;
    std::thread thread_;
    bool result_ = false;
};
