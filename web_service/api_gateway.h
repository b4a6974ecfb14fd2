#pragma once
// Stands in front of every route: CORS preflight, the bearer token on a non-loopback host, the
// browser checks on a loopback one, the per-key rate limit, CORS headers and the access log.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <httplib.h>

namespace quorvel {

class HttpServer;

class ApiGateway {
public:
    using Clock = std::chrono::steady_clock;

    ApiGateway(std::string api_token, std::vector<std::string> cors_allow_origins,
               std::int32_t requests_per_minute, bool access_log, bool dev_mode);

    // Hands the hooks to the server; the gateway must outlive its serving.
    void install(HttpServer& server);

    httplib::Server::HandlerResponse onPreRouting(const httplib::Request& req, httplib::Response& res);
    void onPostRouting(const httplib::Request& req, httplib::Response& res);

    static bool requiresAuth(const std::string& path);
    static std::string extractBearerToken(const httplib::Request& req);
    // Records the request of `key` and says whether it may pass.
    bool allowRequest(const std::string& key);
    // The same at a given time, so the window can be tested without waiting.
    bool allowRequestAt(const std::string& key, Clock::time_point now);
    void logAccess(const httplib::Request& req, const httplib::Response& res);

    // Keys currently held by the rate-limit table.
    std::size_t trackedKeys() const;

private:
    bool hostAllowed(const httplib::Request& req) const;
    bool originAllowed(const std::string& origin) const;

    std::string api_token;
    std::vector<std::string> cors_allow_origins;
    std::int32_t requests_per_minute;
    bool access_log;
    bool dev_mode;

    std::size_t prune_above_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> hits;
};

}  // namespace quorvel
