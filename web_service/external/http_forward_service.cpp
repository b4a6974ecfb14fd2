#include "web_service/external/http_forward_service.h"

#include <optional>
#include <string_view>

#include "platform/ascii_lower.h"
#include "platform/json_int.h"
#include "web_service/external/service_http_client.h"
#include "web_service/external/url_host.h"

using nlohmann::json;

namespace quorvel {

namespace {

// Fills list from the array under key; non-string elements are skipped. A member that is no
// array gives the reason every call is refused: ignoring a host list would reach hosts the user
// meant to keep out. So does an allowed list that its skipped elements leave empty, which would
// otherwise let every host through.
void appendStrings(const json& config, const char* key, bool emptiedRefuses, std::vector<std::string>& list,
                   std::string& configError) {
    const auto it = config.find(key);
    if (it == config.end()) return;
    const auto refuse = [&](const std::string& problem) {
        if (configError.empty()) {
            configError = std::string("web.external_services.") + key + " " + problem +
                          "; every call is refused until it is fixed";
        }
    };
    if (!it->is_array()) {
        refuse(std::string("must be an array of host names, but is ") + it->type_name());
        return;
    }
    for (const auto& element : *it) {
        if (element.is_string()) list.push_back(element.get<std::string>());
    }
    if (emptiedRefuses && list.empty() && !it->empty()) refuse("holds no host name, only elements of other types");
}

// A name and the same name with a final dot reach one host, so lists compare them alike.
std::string listKey(const std::string& host) {
    std::string key = asciiLower(host);
    while (!key.empty() && key.back() == '.') key.pop_back();
    return key;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A CR or LF would end the header line and start another header or request of the caller's
// choosing; libcurl copies a header as a C string, so a NUL would cut it short.
bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A field name of HTTP (a token). Anything else, a colon or a blank above all, would make the
// line name another header than the one the caller named.
bool isHeaderName(std::string_view name) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (const char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The headers that frame the request on the connection, written by libcurl from what it sends:
// a caller's Content-Length or Transfer-Encoding would let the body pass for a request of its
// own. Host is libcurl's too: it picks the site on the server, which the host lists judged by
// the URL.
bool isLeftToLibcurl(std::string_view name) {
    const std::string lower = asciiLower(name);
    return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" || lower == "host";
}

// The caller's header, or InvalidServiceParams when it would not go out as one header line.
void checkCallerHeader(const std::string& name, const std::string& value) {
    if (!isHeaderName(name)) throw InvalidServiceParams("params.headers: \"" + name + "\" is not a header name");
    if (holdsLineBreakOrNul(value)) {
        throw InvalidServiceParams("params.headers: the value of " + name + " holds CR, LF or NUL");
    }
}

// Sets a header, replacing one of the same name in any letter case: a server keeps only one of
// two Content-Types, often the first, so a second one would not replace the first.
void setHeader(HeaderMap& headers, const std::string& name, const std::string& value) {
    const std::string lower = asciiLower(name);
    for (auto it = headers.begin(); it != headers.end();) {
        it = asciiLower(it->first) == lower ? headers.erase(it) : std::next(it);
    }
    headers[name] = value;
}

ServiceResponse refusal(std::int32_t status, std::string error, const std::optional<std::string>& url) {
    ServiceResponse result;
    result.transport_error = true;
    result.http_status = status;
    result.error = std::move(error);
    result.body = {{"error", result.error}};
    if (url) result.body["url"] = *url;
    return result;
}

}  // namespace

bool matchesHostPattern(const std::string& pattern, const std::string& host) {
    if (pattern == host) return true;
    if (pattern.size() < 3 || pattern[0] != '*' || pattern[1] != '.') return false;
    const std::string_view suffix = std::string_view(pattern).substr(1);
    return host.size() > suffix.size() && std::string_view(host).ends_with(suffix);
}

HttpForwardService::HttpForwardService(const json& config) {
    if (!config.is_object()) return;
    appendStrings(config, "allowed_hosts", true, allowed_hosts_, config_error_);
    appendStrings(config, "denied_hosts", false, denied_hosts_, config_error_);
    const auto timeout = config.find("timeout_seconds");
    if (timeout != config.end()) {
        const int seconds = clampedInt(*timeout);
        timeout_seconds_ = seconds > 0 ? seconds : kDefaultTimeoutSeconds;
    }
}

bool HttpForwardService::isHostAllowed(const std::string& url, std::string& reason) const {
    if (!config_error_.empty()) {
        reason = config_error_;
        return false;
    }
    const std::optional<std::string> host = authorityHost(url);
    if (!host) {
        reason = "URL missing scheme";
        return false;
    }
    // libcurl connects to the host its own parser finds; any URL the two readings disagree on
    // (backslashes, percent-encoding, numeric forms of addresses, names in other scripts) could
    // pass the lists under one name and reach another.
    const CurlUrlParts parsed = parseUrlWithCurl(url);
    if (!parsed.ok) {
        reason = "URL not accepted by libcurl: " + parsed.error;
        return false;
    }
    if (asciiLower(parsed.host) != asciiLower(*host)) {
        reason = "host '" + *host + "' is read as another host by libcurl";
        return false;
    }

    const std::string key = listKey(*host);
    for (const auto& denied : denied_hosts_) {
        if (listKey(denied) == key) {
            reason = "host in denied list: " + *host;
            return false;
        }
    }
    if (allowed_hosts_.empty()) return true;
    for (const auto& allowed : allowed_hosts_) {
        const std::string entry = listKey(allowed);
        if (matchesHostPattern(entry, key) || entry == key) return true;
    }
    reason = "host not in allowed list: " + *host;
    return false;
}

ServiceResponse HttpForwardService::call(const std::string& action, const json& params, const std::string& auth_token) {
    const auto urlMember = params.is_object() ? params.find("url") : params.end();
    if (!params.is_object() || urlMember == params.end() || !urlMember->is_string()) {
        return refusal(200, "params.url (string) is required", std::nullopt);
    }
    const std::string url = urlMember->get<std::string>();
    // libcurl reads the URL as a C string: it would send the request to the part before the NUL.
    if (url.find('\0') != std::string::npos) throw InvalidServiceParams("params.url holds NUL");

    std::string reason;
    if (!isHostAllowed(url, reason)) return refusal(403, "Forbidden: " + reason, url);

    std::string method = upperAscii(action);
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") method = "GET";

    HeaderMap headers;
    std::string body;
    if (const auto it = params.find("body"); it != params.end()) {
        if (it->is_string()) {
            body = it->get<std::string>();
        } else {
            body = it->dump();
            headers["Content-Type"] = "application/json";
        }
    }
    if (const auto it = params.find("headers"); it != params.end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string()) continue;
            checkCallerHeader(name, value.get<std::string>());
            if (!isLeftToLibcurl(name)) setHeader(headers, name, value.get<std::string>());
        }
    }
    if (!auth_token.empty()) {
        if (holdsLineBreakOrNul(auth_token)) throw InvalidServiceParams("auth_token holds CR, LF or NUL");
        setHeader(headers, "Authorization", auth_token);
    }

    const RedirectCheck check = [this](const std::string& target) {
        std::string ignored;
        return isHostAllowed(target, ignored);
    };
    ServiceResponse result = httpRequest(method, url, body, headers, timeout_seconds_, check, max_body_bytes_);
    if (result.transport_error) result.body = {{"error", result.error}, {"url", url}};
    return result;
}

}  // namespace quorvel
