/*
 * Wraps one httplib::Client so each request method is a single call that returns an
 * HttpTestResponse. Every method passes the httplib result through toResponse. That turns a
 * transport failure into status 0 plus a text error instead of an empty result, so tests read
 * fields without checking first.
 */
#include "support/http_test_client.h"

#include "platform/json_parse.h"

namespace {

// An httplib::Result is false when no response came back; only then is error filled, and status
// keeps its default 0.
HttpTestResponse toResponse(const httplib::Result& result) {
    HttpTestResponse out;
    if (!result) {
        out.error = httplib::to_string(result.error());
        return out;
    }
    out.status = result->status;
    out.headers = result->headers;
    out.body = result->body;
    return out;
}

}  // namespace

std::string HttpTestResponse::header(const std::string& name) const {
    // headers is a multimap, so find gives the first of several values with that name;
    // headerValues below returns them all in stored order.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

std::vector<std::string> HttpTestResponse::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

nlohmann::json HttpTestResponse::json() const { return parseJsonOrDiscarded(body); }

std::string HttpTestResponse::errorCode() const {
    const nlohmann::json parsed = json();
    // Each check guards the lookup after it: a discarded or non-object body, or an error member
    // that is not an object, gives "".
    if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_object()) return "";
    return parsed["error"].value("code", std::string());
}

HttpTestClient::HttpTestClient(int port, std::string host, int timeout_seconds) : client_(host, port) {
    // One number sets the connect, read and write limits alike, so a hung server fails a request
    // after about timeout_seconds per phase.
    client_.set_connection_timeout(timeout_seconds, 0);
    client_.set_read_timeout(timeout_seconds, 0);
    client_.set_write_timeout(timeout_seconds, 0);
}

HttpTestResponse HttpTestClient::get(const std::string& path, const httplib::Headers& headers) {
    return toResponse(client_.Get(path, headers));
}

HttpTestResponse HttpTestClient::del(const std::string& path, const httplib::Headers& headers) {
    return toResponse(client_.Delete(path, headers));
}

HttpTestResponse HttpTestClient::options(const std::string& path, const httplib::Headers& headers) {
    return toResponse(client_.Options(path, headers));
}

HttpTestResponse HttpTestClient::post(const std::string& path, const std::string& body, const httplib::Headers& headers,
                                      const std::string& content_type) {
    return toResponse(client_.Post(path, headers, body, content_type));
}

HttpTestResponse HttpTestClient::put(const std::string& path, const std::string& body, const httplib::Headers& headers,
                                     const std::string& content_type) {
    return toResponse(client_.Put(path, headers, body, content_type));
}
