// The peer of bench/health_bench.sh: a bare cpp-httplib server with the HTTP service's settings
// (time-outs, body limit, requests per connection, the same growing worker pool) answering
// GET /api/v1/health with the same JSON, without the gateway and the route layer. Nagle is off,
// as on the service's connections, so the comparison measures the layers, not delayed ACKs.
//   health_peer_bench PORT

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web_service/server/worker_pool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: health_peer_bench PORT\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const auto started = std::chrono::steady_clock::now();
    httplib::Server server;
    server.set_read_timeout(60, 0);
    server.set_write_timeout(60, 0);
    server.set_payload_max_length(16 * 1024 * 1024);
    server.set_keep_alive_max_count(20);
    server.set_tcp_nodelay(true);  // accepted sockets take it over from the listening one
    server.new_task_queue = [] { return new quorvel::WorkerPool(); };  // the library deletes it
    server.Get("/api/v1/health", [&](const httplib::Request&, httplib::Response& res) {
        const auto uptime = std::chrono::steady_clock::now() - started;
        const nlohmann::json body = {
            {"ok", true},
            {"version", "1.0.0"},
            {"uptime_sec", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count())},
            {"sessions", 1}};
        res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict),
                        "application/json; charset=utf-8");
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
