#pragma once
// Stands in front of every route: CORS preflight, the bearer token on a non-loopback host, the
// browser checks on a loopback one, the per-key rate limit, CORS headers and the access log.

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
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

    // The rate-limit table holds at most this many keys seen within the last minute; past it the
    // least recently seen key is forgotten.
    static constexpr std::size_t kMaxKeys = 4096;
    // Times kept per key. Up to this limit each request's time is kept; above it requests close
    // together share one record, so a key never holds much more than this many.
    static constexpr std::size_t kMaxTimesPerKey = 256;

    ApiGateway(std::string api_token, std::vector<std::string> cors_allow_origins, std::int32_t requests_per_minute,
               bool access_log, bool dev_mode);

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

    // Keys currently held by the rate-limit table, and the time records they hold.
    std::size_t trackedKeys() const;
    std::size_t trackedTimes() const;

private:
    // Requests that share a first time within one share of the window (or a single request).
    struct TimeRecord {
        Clock::time_point first;
        std::uint32_t count;
    };
    struct KeyTimes {
        std::string key;
        std::deque<TimeRecord> times;  // oldest first
        std::int64_t recorded = 0;     // requests in `times`
        Clock::time_point last_seen;
    };

    bool hostAllowed(const httplib::Request& req) const;
    // This server's own origin (for a request that came in on `localPort`) or a listed one.
    bool originAllowed(const std::string& origin, int localPort) const;
    // Writes the 403 of a request that a browser sent for another site or a rebound host.
    bool refuseBrowserRequest(const httplib::Request& req, httplib::Response& res) const;
    std::string rateLimitKey(const httplib::Request& req) const;
    std::string allowOriginFor(const std::string& origin) const;

    std::string api_token_;
    std::vector<std::string> cors_allow_origins_;
    std::int32_t requests_per_minute_;
    bool access_log_;
    bool dev_mode_;

    mutable std::mutex mutex_;
    // Guarded by mutex_: the keys, most recently seen first, and the index into them.
    std::list<KeyTimes> by_last_seen_;
    std::unordered_map<std::string, std::list<KeyTimes>::iterator> hits_;
};

}  // namespace quorvel
