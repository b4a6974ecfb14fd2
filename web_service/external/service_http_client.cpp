#include "web_service/external/service_http_client.h"

#include <chrono>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "platform/ascii_lower.h"
#include "platform/curl_handle.h"
#include "platform/json_parse.h"
#include "platform/utf8_text.h"
#include "web_service/external/url_host.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl would otherwise send "Expect: 100-continue" with large bodies and wait about a second
// for a server that never answers it.
constexpr const char* kNoExpectHeader = "Expect:";
// libcurl would otherwise label every body it posts "application/x-www-form-urlencoded", which
// the caller never said it is.
constexpr const char* kNoContentTypeHeader = "Content-Type:";

struct Request {
    std::string method;
    std::string url;
    const std::string* body;
    HeaderMap headers;
    std::size_t max_body_bytes;
};

bool hasHeader(const HeaderMap& headers, const std::string& lowerName) {
    for (const auto& entry : headers) {
        if (asciiLower(entry.first) == lowerName) return true;
    }
    return false;
}

CurlHeaderList buildHeaderList(const HeaderMap& headers) {
    CurlHeaderList list;
    const auto append = [&list](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) throw std::bad_alloc();
        list.release();
        list.reset(head);
    };
    for (const auto& [name, value] : headers) append(name + ": " + value);
    if (!hasHeader(headers, "expect")) append(kNoExpectHeader);
    if (!hasHeader(headers, "content-type")) append(kNoContentTypeHeader);
    return list;
}

// Sets every option of one request on the handle. followRedirects: let libcurl follow them.
void configure(CURL* curl, const Request& request, long timeoutMs, bool followRedirects, curl_slist* headerList,
               CollectedBody* body, HeaderMap* headers) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxServiceRedirects));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kServiceUserAgent);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onCurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onCurlHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (headerList != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
}

struct Exchange {
    CURLcode code = CURLE_OK;
    long status = 0;
    CollectedBody body;
};

Exchange perform(CURL* curl, const Request& request, long timeoutMs, bool followRedirects, HeaderMap& headers) {
    Exchange exchange;
    exchange.body.max_bytes = request.max_body_bytes;
    const CurlHeaderList list = buildHeaderList(request.headers);
    configure(curl, request, timeoutMs, followRedirects, list.get(), &exchange.body, &headers);
    exchange.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    return exchange;
}

// The next request after a redirect, as libcurl would make it: 303 turns anything into a GET,
// 301 and 302 turn a POST into a GET, other redirects keep method and body. Credentials stay
// with the origin they were given for.
Request redirectedRequest(const Request& previous, long status, std::string target) {
    Request next{previous.method, std::move(target), previous.body, previous.headers, previous.max_body_bytes};
    if (status == 303 || ((status == 301 || status == 302) && previous.method == "POST")) next.method = "GET";
    const CurlUrlParts from = parseUrlWithCurl(previous.url);
    const CurlUrlParts to = parseUrlWithCurl(next.url);
    const bool sameOrigin = from.ok && to.ok && from.scheme == to.scheme &&
                            asciiLower(from.host) == asciiLower(to.host) && from.port == to.port;
    if (!sameOrigin) {
        // A caller's Host would send the request to the first origin's site on the new server.
        for (auto it = next.headers.begin(); it != next.headers.end();) {
            const std::string name = asciiLower(it->first);
            const bool originBound = name == "authorization" || name == "cookie" || name == "host";
            it = originBound ? next.headers.erase(it) : std::next(it);
        }
    }
    return next;
}

// The absolute target of a redirect response, or "" when the response is none.
std::string redirectTarget(CURL* curl, long status) {
    if (status < 300 || status > 399 || status == 304) return {};
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return {};
    return location;
}

// Follows redirects one at a time so that each target is checked before it is reached.
Exchange performCheckingRedirects(CURL* curl, Request request, int timeoutSeconds, Clock::time_point start,
                                  const RedirectCheck& check, HeaderMap& headers) {
    long lastStatus = 0;
    for (int followed = 0;; ++followed) {
        long timeoutMs = 0;  // no limit
        if (timeoutSeconds > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            timeoutMs = static_cast<long>(timeoutSeconds) * 1000 - static_cast<long>(spent);
            if (timeoutMs <= 0) return Exchange{CURLE_OPERATION_TIMEDOUT, lastStatus, {}};
        }
        curl_easy_reset(curl);
        Exchange exchange = perform(curl, request, timeoutMs, false, headers);
        if (exchange.code != CURLE_OK) {
            if (exchange.status == 0) exchange.status = lastStatus;  // the last response that did arrive
            return exchange;
        }
        std::string target = redirectTarget(curl, exchange.status);
        if (target.empty() || !check(target)) return exchange;
        if (followed == kMaxServiceRedirects) {
            exchange.code = CURLE_TOO_MANY_REDIRECTS;
            exchange.body.text.clear();  // libcurl drops the body of a redirect it acts on
            return exchange;
        }
        lastStatus = exchange.status;
        request = redirectedRequest(request, exchange.status, std::move(target));
    }
}

std::string collectingFailure(const CollectedBody& body) {
    if (body.failure == CollectedBody::Failure::too_large) {
        return "response body too large: more than " + std::to_string(body.max_bytes) + " bytes";
    }
    return "out of memory while reading the response body";
}

std::int32_t millisecondsSince(Clock::time_point start) {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

ServiceResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                            const HeaderMap& headers, int timeout_seconds, const RedirectCheck& redirectCheck,
                            std::size_t maxBodyBytes) {
    ServiceResponse result;
    const auto start = Clock::now();
    CurlEasy curl(curl_easy_init());
    if (!curl) {
        result.transport_error = true;
        result.error = "curl_easy_init failed";
        return result;
    }

    const Request request{method, url, &body, headers, maxBodyBytes};
    // libcurl keeps a caller's Host on a redirect to another port of the same host name, so such
    // a request follows its redirects itself, which drops the Host at every other origin.
    static const RedirectCheck followEvery = [](const std::string&) { return true; };
    const RedirectCheck& check = redirectCheck || !hasHeader(headers, "host") ? redirectCheck : followEvery;
    Exchange exchange;
    if (check) {
        exchange = performCheckingRedirects(curl.get(), request, timeout_seconds, start, check, result.headers);
    } else {
        const long timeoutMs = timeout_seconds > 0 ? static_cast<long>(timeout_seconds) * 1000 : 0;
        exchange = perform(curl.get(), request, timeoutMs, true, result.headers);
    }
    curl.reset();

    result.http_status = static_cast<std::int32_t>(exchange.status);
    result.elapsed_ms = millisecondsSince(start);
    if (exchange.code != CURLE_OK) {
        result.transport_error = true;
        result.error = curl_easy_strerror(exchange.code);
    }
    if (exchange.body.failure != CollectedBody::Failure::none) {
        // The start of a body cut short is of no use, and would be held once more when parsed.
        result.error = collectingFailure(exchange.body);
    } else {
        result.raw_body = std::move(exchange.body.text);
    }
    if (!result.raw_body.empty()) {
        result.body = parseJsonOrDiscarded(result.raw_body);
        // Text that is not JSON is kept readable; bytes of another encoding must not make the
        // reply unwritable.
        if (result.body.is_discarded()) result.body = {{"raw", toValidUtf8(result.raw_body)}};
    }
    return result;
}

std::string urlEncode(const std::string& text) {
    CurlEasy curl(curl_easy_init());
    if (!curl) return text;
    const CurlText encoded(curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size())));
    if (!encoded) return {};
    return std::string(encoded.get());
}

// A count other than the one given ends the transfer with a write error.
std::size_t onCurlWrite(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<CollectedBody*>(target);
    const std::size_t bytes = size * count;
    if (bytes > body.max_bytes - body.text.size()) {
        body.failure = CollectedBody::Failure::too_large;
        return 0;
    }
    try {
        body.text.append(data, bytes);
    } catch (const std::exception&) {
        body.failure = CollectedBody::Failure::out_of_memory;
        return 0;
    }
    return bytes;
}

std::size_t onCurlHeader(char* data, std::size_t size, std::size_t count, void* target) try {
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;

    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    (*static_cast<HeaderMap*>(target))[asciiLower(line.substr(0, colon))] = std::string(value);
    return bytes;
} catch (const std::exception&) {
    return 0;  // libcurl is C: nothing may be thrown through it
}

}  // namespace quorvel
