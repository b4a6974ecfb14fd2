#include "web_service/guard/api_gateway.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/ascii_lower.h"
#include "platform/control_escape.h"
#include "platform/log_line.h"
#include "platform/text_encoding.h"
#include "web_service/guard/loopback_host.h"
#include "web_service/server/http_server.h"

namespace quorvel {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
// Under a limit above ApiGateway::kMaxTimesPerKey, requests this close to the first of a record
// join it, so a key holds at most one record per share of the window.
constexpr std::chrono::nanoseconds kShare =
    std::chrono::nanoseconds(kWindow) / static_cast<std::int64_t>(ApiGateway::kMaxTimesPerKey);
// A made-up key for the one configured token, so that it never meets a client address.
constexpr const char* kTokenKey = "(api token)";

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
    return asciiLower(host);
}

// This server's own origin: "http://", one of the loopback names and the port the request came
// in on (no port means 80). A page served by any other server of this machine has another port.
bool isOwnOrigin(const std::string& origin, int localPort) {
    constexpr std::string_view kScheme = "http://";
    if (origin.rfind(kScheme, 0) != 0) return false;
    const std::string rest = origin.substr(kScheme.size());
    const std::string host = hostName(rest);
    if (!isLoopbackHostName(host)) return false;
    const std::string port = rest.substr(host.size());
    if (port.empty()) return localPort == 80;
    return localPort > 0 && port == ":" + std::to_string(localPort);
}

// What a header value may hold: no control character, no blank or tab at either end.
bool isValidHeaderValue(const std::string& value) {
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
        return false;
    }
    return std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// The code point of the well-formed multi-byte sequence of `length` bytes at the start of `text`.
std::uint32_t codePoint(std::string_view text, std::size_t length) {
    std::uint32_t code = static_cast<unsigned char>(text[0]) & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return code;
}

// Characters that reorder the text around them on a terminal, so a line could show other than
// it holds.
bool isBidiControl(std::uint32_t code) {
    return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Bytes that are not UTF-8 as "\xNN" and bidirectional controls as "\uNNNN"; other text stays.
std::string escapeUnsafeText(std::string_view text) {
    std::string out;
    char escape[8];
    while (!text.empty()) {
        std::size_t length = utf8SequenceLength(text);
        const std::uint32_t code = length > 1 ? codePoint(text, length) : 0;
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[0]));
            out += escape;
            length = 1;
        } else if (isBidiControl(code)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out;
}

// The access log's form of request text: the console's escapes, line feed and tab included, and
// those of bytes that are not UTF-8 and of bidirectional controls, so a request can neither forge
// a line nor drive the terminal.
std::string loggable(std::string_view text) {
    std::string out;
    for (const char c : escapeControlCharacters(escapeUnsafeText(text))) {
        if (c == '\n') {
            out += "\\x0a";
        } else if (c == '\t') {
            out += "\\x09";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

ApiGateway::ApiGateway(std::string api_token, std::vector<std::string> cors_allow_origins,
                       std::int32_t requests_per_minute, bool access_log, bool dev_mode)
    : api_token_(std::move(api_token)),
      cors_allow_origins_(std::move(cors_allow_origins)),
      requests_per_minute_(requests_per_minute),
      access_log_(access_log),
      dev_mode_(dev_mode) {}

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

    // Refused before the rate limit, so that a page cannot use up the user's own requests.
    if (dev_mode_ && refuseBrowserRequest(req, res)) return Verdict::Handled;

    // Counted before the token check, so that guesses meet the limit like any request.
    if (requests_per_minute_ > 0 && !allowRequest(rateLimitKey(req))) {
        sendError(res, 429, "rate_limited",
                  "Too many requests. Limit: " + std::to_string(requests_per_minute_) + " req/min");
        return Verdict::Handled;
    }

    if (!dev_mode_ && requiresAuth(req.path) &&
        (api_token_.empty() || !constantTimeEquals(extractBearerToken(req), api_token_))) {
        sendError(res, 401, "unauthorized", "Missing or invalid Authorization Bearer token");
        return Verdict::Handled;
    }
    return Verdict::Unhandled;
}

bool ApiGateway::refuseBrowserRequest(const httplib::Request& req, httplib::Response& res) const {
    // Without a token any page in the user's browser could drive the API: refuse what a browser
    // sends on behalf of another site or a rebound host name. A no-cors request carries no
    // Origin, but the browser still names it cross-site.
    if (!hostAllowed(req)) {
        sendError(res, 403, "forbidden_host", "Host header does not name this machine's loopback address");
        return true;
    }
    // A same-site request may come from another port of this machine; it needs an Origin to be told.
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    const bool hasOrigin = req.has_header("Origin");
    if ((hasOrigin && !originAllowed(req.get_header_value("Origin"), req.local_port)) || site == "cross-site" ||
        (site == "same-site" && !hasOrigin)) {
        sendError(res, 403, "forbidden_origin", "Requests from this origin are not allowed");
        return true;
    }
    return false;
}

std::string ApiGateway::rateLimitKey(const httplib::Request& req) const {
    // Only the configured token earns a key of its own: any other text would let a client make
    // up keys without end.
    if (!api_token_.empty() && constantTimeEquals(extractBearerToken(req), api_token_)) return kTokenKey;
    return req.remote_addr;
}

void ApiGateway::onPostRouting(const httplib::Request& req, httplib::Response& res) {
    const std::string allowed = allowOriginFor(req.get_header_value("Origin"));
    if (!allowed.empty() && isValidHeaderValue(allowed)) res.set_header("Access-Control-Allow-Origin", allowed);
    res.set_header("Vary", "Origin");
    if (access_log_) logAccess(req, res);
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
    // Keys not seen for a whole window hold no time inside it, so they decide as new keys
    // would; being the least recently seen, they are at the back.
    while (!by_last_seen_.empty() && now - by_last_seen_.back().last_seen > kWindow) {
        hits_.erase(by_last_seen_.back().key);
        by_last_seen_.pop_back();
    }
    auto found = hits_.find(key);
    if (found == hits_.end()) {
        // A crowd of addresses must not grow the table without end; the key forgotten may pass
        // early, but nobody is refused for others' keys.
        if (hits_.size() >= kMaxKeys) {
            hits_.erase(by_last_seen_.back().key);
            by_last_seen_.pop_back();
        }
        by_last_seen_.push_front(KeyTimes{key, {}, 0, now});
        found = hits_.emplace(key, by_last_seen_.begin()).first;
    } else {
        by_last_seen_.splice(by_last_seen_.begin(), by_last_seen_, found->second);
    }
    KeyTimes& entry = *found->second;
    entry.last_seen = now;

    auto& times = entry.times;
    while (!times.empty() && now - times.front().first > kWindow) {
        entry.recorded -= times.front().count;
        times.pop_front();
    }
    if (entry.recorded >= requests_per_minute_) return false;
    ++entry.recorded;
    if (requests_per_minute_ > static_cast<std::int32_t>(kMaxTimesPerKey) && !times.empty() &&
        now - times.back().first < kShare) {
        ++times.back().count;
    } else {
        times.push_back({now, 1});
    }
    return true;
}

void ApiGateway::logAccess(const httplib::Request& req, const httplib::Response& res) {
    logLine("QuorvelAI/access", req.remote_addr + " " + loggable(req.method) + " " + loggable(req.path) + " -> " +
                                    std::to_string(res.status));
}

std::size_t ApiGateway::trackedKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_.size();
}

std::size_t ApiGateway::trackedTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const KeyTimes& entry : by_last_seen_) total += entry.times.size();
    return total;
}

std::string ApiGateway::allowOriginFor(const std::string& origin) const {
    // Browsers refuse a response naming two origins, so one is chosen; a sole entry is sent as it is.
    if (cors_allow_origins_.size() == 1) return cors_allow_origins_.front();
    const auto listed = [&](const std::string& value) {
        return std::find(cors_allow_origins_.begin(), cors_allow_origins_.end(), value) != cors_allow_origins_.end();
    };
    if (!origin.empty() && listed(origin)) return origin;
    return listed("*") ? "*" : "";
}

bool ApiGateway::hostAllowed(const httplib::Request& req) const {
    // HTTP/1.1 clients always send Host; one without it is no browser.
    if (!req.has_header("Host")) return true;
    return isLoopbackHostName(hostName(req.get_header_value("Host")));
}

bool ApiGateway::originAllowed(const std::string& origin, int localPort) const {
    if (isOwnOrigin(origin, localPort)) return true;
    return std::any_of(cors_allow_origins_.begin(), cors_allow_origins_.end(),
                       [&](const std::string& allowed) { return allowed != "*" && allowed == origin; });
}

}  // namespace quorvel
