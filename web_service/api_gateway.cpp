#include "web_service/api_gateway.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "web_service/http_server.h"

namespace quorvel {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
// Past this many keys the table drops the keys whose every recorded time has left the window.
constexpr std::size_t kMinPruneAbove = 4096;

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Compares in time that depends on the lengths only, not on where the texts first differ.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

// The host name of a Host header value: "[::1]:8765" gives "[::1]", "LocalHost:80" "localhost".
std::string hostName(const std::string& value) {
    std::string host = value;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close != std::string::npos) host = host.substr(0, close + 1);
    } else {
        const std::size_t colon = host.find(':');
        if (colon != std::string::npos) host = host.substr(0, colon);
    }
    return toLower(host);
}

bool isLoopbackName(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// "http://" or "https://", a loopback name and an optional ":port" of digits; nothing else.
bool isLoopbackOrigin(const std::string& origin) {
    std::string rest;
    if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
    } else if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        const std::string n = name;
        if (toLower(rest.substr(0, n.size())) != n) continue;
        const std::string port = rest.substr(n.size());
        if (port.empty()) return true;
        if (port.size() < 2 || port[0] != ':') continue;
        if (std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); })) return true;
    }
    return false;
}

// What a header value may hold: no control character, no blank or tab at either end.
bool isValidHeaderValue(const std::string& value) {
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
        return false;
    }
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

ApiGateway::ApiGateway(std::string api_token_, std::vector<std::string> cors_allow_origins_,
                       std::int32_t requests_per_minute_, bool access_log_, bool dev_mode_)
    : api_token(std::move(api_token_)),
      cors_allow_origins(std::move(cors_allow_origins_)),
      requests_per_minute(requests_per_minute_),
      access_log(access_log_),
      dev_mode(dev_mode_),
      prune_above_(kMinPruneAbove) {}

void ApiGateway::install(HttpServer& server) {
    ApiGateway* self = this;
    server.setPreRoutingHandler(
        [self](const httplib::Request& req, httplib::Response& res) { return self->onPreRouting(req, res); });
    server.setPostRoutingHandler(
        [self](const httplib::Request& req, httplib::Response& res) { self->onPostRouting(req, res); });
}

httplib::Server::HandlerResponse ApiGateway::onPreRouting(const httplib::Request& req, httplib::Response& res) {
    using Verdict = httplib::Server::HandlerResponse;
    if (req.method == "OPTIONS") {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
        res.status = 204;
        return Verdict::Handled;
    }
    if (req.path.rfind("/api/", 0) != 0) return Verdict::Unhandled;

    if (dev_mode) {
        // Without a token any page in the user's browser could drive the API: refuse what a
        // browser sends on behalf of another site or a rebound host name.
        if (!hostAllowed(req)) {
            sendError(res, 403, "forbidden_host", "Host header does not name this machine's loopback address");
            return Verdict::Handled;
        }
        if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
            sendError(res, 403, "forbidden_origin", "Requests from this origin are not allowed");
            return Verdict::Handled;
        }
    } else if (requiresAuth(req.path)) {
        if (api_token.empty() || !constantTimeEquals(extractBearerToken(req), api_token)) {
            sendError(res, 401, "unauthorized", "Missing or invalid Authorization Bearer token");
            return Verdict::Handled;
        }
    }

    if (requests_per_minute > 0) {
        std::string key = extractBearerToken(req);
        if (key.empty()) key = req.remote_addr;
        if (!allowRequest(key)) {
            sendError(res, 429, "rate_limited",
                      "Too many requests. Limit: " + std::to_string(requests_per_minute) + " req/min");
            return Verdict::Handled;
        }
    }
    return Verdict::Unhandled;
}

void ApiGateway::onPostRouting(const httplib::Request& req, httplib::Response& res) {
    for (const auto& origin : cors_allow_origins) {
        if (isValidHeaderValue(origin)) res.set_header("Access-Control-Allow-Origin", origin);
    }
    res.set_header("Vary", "Origin");
    if (access_log) logAccess(req, res);
}

bool ApiGateway::requiresAuth(const std::string& path) {
    if (path == "/api/v1/health" || path == "/api/v1/healthz" || path == "/api/v1/version") return false;
    return path.rfind("/api/", 0) == 0;
}

std::string ApiGateway::extractBearerToken(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    if (value.size() > 7 && value.compare(0, 7, "Bearer ") == 0) return value.substr(7);
    return "";
}

bool ApiGateway::allowRequest(const std::string& key) { return allowRequestAt(key, Clock::now()); }

bool ApiGateway::allowRequestAt(const std::string& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hits.size() > prune_above_) {
        // A key whose times have all left the window decides exactly as a new key would.
        for (auto it = hits.begin(); it != hits.end();) {
            if (it->second.empty() || now - it->second.back() > kWindow) {
                it = hits.erase(it);
            } else {
                ++it;
            }
        }
        // The next sweep waits until the table has doubled, so sweeps cost O(1) per request.
        prune_above_ = std::max(kMinPruneAbove, 2 * hits.size());
    }
    auto& times = hits[key];
    while (!times.empty() && now - times.front() > kWindow) times.pop_front();
    if (times.size() >= static_cast<std::size_t>(requests_per_minute)) return false;
    times.push_back(now);
    return true;
}

void ApiGateway::logAccess(const httplib::Request& req, const httplib::Response& res) {
    // One write per line, so lines of concurrent requests never mix.
    const std::string line = "[QuorvelAI/access] " + req.remote_addr + " " + req.method + " " + req.path + " -> " +
                             std::to_string(res.status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::size_t ApiGateway::trackedKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits.size();
}

bool ApiGateway::hostAllowed(const httplib::Request& req) const {
    // HTTP/1.1 clients always send Host; one without it is no browser.
    if (!req.has_header("Host")) return true;
    return isLoopbackName(hostName(req.get_header_value("Host")));
}

bool ApiGateway::originAllowed(const std::string& origin) const {
    if (isLoopbackOrigin(origin)) return true;
    return std::any_of(cors_allow_origins.begin(), cors_allow_origins.end(),
                       [&](const std::string& allowed) { return allowed != "*" && allowed == origin; });
}

}  // namespace quorvel
