#include "web_service/server/http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/json_int.h"
#include "platform/json_parse.h"
#include "platform/log_line.h"
#include "web_service/server/bounded_connection_loop.h"
#include "web_service/server/connection_context.h"
#include "web_service/server/connection_stream.h"
#include "web_service/server/failure_log.h"
#include "web_service/server/request_body.h"

namespace quorvel {

using nlohmann::json;

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr std::size_t kRequestsPerConnection = 20;

// The library's default sets only SO_REUSEPORT, which lets a second program share the port.
void reuseAddressOnly(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool isRegexSpecial(char c) { return std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos; }

// "/a/:id/b" becomes the expression "/a/([^/]+)/b" with names {"id"}; a pattern without "/:" is
// already a regular expression over the whole path.
std::string translatePattern(const std::string& pattern, std::vector<std::string>& names) {
    if (pattern.find("/:") == std::string::npos) return pattern;
    std::string expression;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        std::size_t end = pattern.find('/', pos);
        if (end == std::string::npos) end = pattern.size();
        const std::string segment = pattern.substr(pos, end - pos);
        if (segment.size() > 1 && segment[0] == ':') {
            names.push_back(segment.substr(1));
            expression += "([^/]+)";
        } else {
            for (char c : segment) {
                if (isRegexSpecial(c)) expression += '\\';
                expression += c;
            }
        }
        if (end < pattern.size()) expression += '/';
        pos = end + 1;
    }
    return expression;
}

// The JSON library's conversion to int, with a floating value outside the int range refused
// instead of converted (that conversion is undefined behaviour).
int statusOf(const json& value) {
    if (value.is_number_float() && !truncatedInt(value)) throw std::out_of_range("_status out of range");
    return value.get<int>();
}

// The library's reading of a target, with its own helpers: the path before the first "?", the
// query after it; a third part is refused (false), as the library refuses it.
bool readTarget(const std::string& target, httplib::Request& req) {
    std::vector<std::string> parts;
    httplib::detail::split(target.data(), target.data() + target.size(), '?',
                           [&](const char* begin, const char* end) { parts.emplace_back(begin, end); });
    if (parts.size() > 2) return false;
    req.target = target;
    req.path = parts.empty() ? std::string() : httplib::detail::decode_url(parts[0], false);
    req.params.clear();
    if (parts.size() == 2) httplib::detail::parse_query_text(parts[1], req.params);
    return true;
}

// Header lines and a target too long for the library's reader reach the request here, before
// anything reads them: the library built the request as an object of its own and hands it on as
// const. False when the target cannot be read.
bool restoreLongParts(const httplib::Request& req) {
    const ConnectionContext* connection = currentConnection();
    if (connection == nullptr || connection->stream == nullptr) return true;
    auto& request = const_cast<httplib::Request&>(req);
    for (const auto& [name, value] : connection->stream->longHeaders()) request.headers.emplace(name, value);
    const std::string& target = connection->stream->longTarget();
    return target.empty() || readTarget(target, request);
}

// The body bound of the connection being served.
std::size_t maxBodyBytes() {
    const ConnectionContext* connection = currentConnection();
    if (connection == nullptr || connection->stream == nullptr) return ConnectionLimits{}.max_body_bytes;
    return connection->stream->limits().max_body_bytes;
}

// Refuses a request whose body is not read to its end; the connection cannot carry another.
void refuseBody(httplib::Response& res, int status) {
    res.status = status;
    closeConnectionAfterReply();
}

// Answers a body that was not read whole; false when it was, and the request goes on.
bool refusedBody(BodyRead outcome, httplib::Response& res) {
    switch (outcome) {
        case BodyRead::Complete: return false;
        case BodyRead::TooLarge: refuseBody(res, 413); return true;
        case BodyRead::TrailerTooLarge: refuseBody(res, 431); return true;
        case BodyRead::Failed: refuseBody(res, res.status >= 400 ? res.status : 400); return true;
        case BodyRead::TimedOut: refuseBody(res, 408); return true;
        case BodyRead::Stopped:
            sendError(res, 503, "shutting_down", "server is shutting down");
            refuseBody(res, 503);
            return true;
    }
    return true;
}

}  // namespace

std::string RequestCtx::pathParam(const std::string& name) const {
    if (param_names == nullptr) return "";
    for (std::size_t i = 0; i < param_names->size(); ++i) {
        if ((*param_names)[i] == name && i + 1 < req.matches.size()) return req.matches[i + 1].str();
    }
    return "";
}

std::string RequestCtx::header(const std::string& name) const { return req.get_header_value(name); }

HttpServer::HttpServer(std::string host, int port)
    : host_(std::move(host)), port_(port), server_(std::make_unique<BoundedConnectionLoop>()) {
    server_->set_read_timeout(60, 0);
    server_->set_write_timeout(60, 0);
    server_->set_keep_alive_max_count(kRequestsPerConnection);
    server_->set_socket_options(reuseAddressOnly);
    setPreRoutingHandler(nullptr);
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string message = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        try {
            sendError(res, 500, "internal_error", message);
        } catch (const std::exception& e) {
            // The text itself could not be written (not UTF-8): report why instead.
            try {
                sendError(res, 500, "internal_error", e.what());
            } catch (...) {
                res.status = 500;
                res.set_content("{\"error\":{\"code\":\"internal_error\",\"http_status\":500,\"message\":\"unknown\"}}",
                                kJsonContentType);
            }
        }
    });
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::listen() {
    routeUnmatchedBodies();
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stop_requested_) return true;
        if (bound_port_ == 0) {
            logLine("HttpServer", "Listening on " + host_ + ":" + std::to_string(port_));
            if (!bindLocked()) return false;
        }
    }
    // A stop() from here on closes the bound socket, which the accept loop notices at once.
    return server_->listen_after_bind();
}

bool HttpServer::bind() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stop_requested_) return true;
    if (!bindLocked()) return false;
    logLine("HttpServer", "Listening on " + host_ + ":" + std::to_string(port_));
    return true;
}

bool HttpServer::bindLocked() {
    // The library keeps no cause of a failed bind, but errno still holds it.
    errno = 0;
    const auto bindFailed = [this] {
        bind_error_ = errno != 0 ? std::strerror(errno) : "the address cannot be resolved";
        return false;
    };
    int bound = port_;
    if (port_ == 0) {
        bound = server_->bind_to_any_port(host_);
        if (bound < 0) return bindFailed();
    } else if (!server_->bind_to_port(host_, port_)) {
        return bindFailed();
    }
    // Under the lock: a stop() closes the socket, and its number may be reused at once.
    // Before the port is published, so that no client meets the library's short backlog.
    server_->useSystemBacklog();
    bound_port_ = bound;
    return true;
}

void HttpServer::stop() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_requested_ = true;
    server_->closeListeningSocket();
}

bool HttpServer::isStopping() const { return stop_requested_; }

void HttpServer::setConnectionLimits(const ConnectionLimits& limits) { server_->setLimits(limits); }

std::size_t HttpServer::connectionCount() const { return server_->connectionCount(); }

bool HttpServer::serveConnection(int sock) {
    routeUnmatchedBodies();
    return server_->serveSocket(sock);
}

void HttpServer::setPreRoutingHandler(PreRoutingHandler handler) {
    // Runs before any body is read: a body announced too large is refused unread.
    server_->set_pre_routing_handler(
        [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            if (!restoreLongParts(req)) {
                refuseBody(res, 400);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (declaresBodyOver(req, maxBodyBytes())) {
                refuseBody(res, 413);
                return httplib::Server::HandlerResponse::Handled;
            }
            return handler ? handler(req, res) : httplib::Server::HandlerResponse::Unhandled;
        });
}

void HttpServer::setPostRoutingHandler(PostRoutingHandler handler) {
    server_->setPostRoutingHook([handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        // An exception here would end the program inside the library.
        try {
            const ConnectionContext* connection = currentConnection();
            if (!req.remote_addr.empty() || connection == nullptr) {
                handler(req, res);
                return;
            }
            // A request the library refused before parsing it whole has no address yet.
            httplib::Request withAddress = req;
            withAddress.remote_addr = connection->peer_addr;
            withAddress.remote_port = connection->peer_port;
            handler(withAddress, res);
        } catch (...) {
            logCaughtException("HttpServer", "Post-routing hook failed");
        }
    });
}

namespace {

httplib::Server::Handler jsonRoute(std::shared_ptr<const std::vector<std::string>> names, JsonHandler handler) {
    return
        [names = std::move(names), handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            try {
                const RequestCtx ctx{req, names->empty() ? nullptr : names.get()};
                json result = handler(ctx);
                int status = 200;
                if (result.is_object()) {
                    auto it = result.find("_status");
                    if (it != result.end()) {
                        status = statusOf(*it);
                        result.erase(it);
                    }
                }
                sendJson(res, status, result);
            } catch (const std::exception& e) {
                sendError(res, 500, "internal_error", e.what());
            }
        };
}

// The library's expression for `pattern` and the handler that runs `handler` as a JSON route.
std::pair<std::string, httplib::Server::Handler> compileJsonRoute(const std::string& pattern, JsonHandler handler) {
    auto names = std::make_shared<std::vector<std::string>>();
    std::string expression = translatePattern(pattern, *names);
    return {std::move(expression), jsonRoute(std::move(names), std::move(handler))};
}

httplib::Server::Handler rawRoute(RawHandler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        handler(req, res);
        if (!res.content_provider_) return;
        // An exception out of a content provider would end the program inside the library;
        // here it ends the connection instead.
        res.content_provider_ = [provider = std::move(res.content_provider_)](std::size_t offset, std::size_t length,
                                                                              httplib::DataSink& sink) {
            try {
                return provider(offset, length, sink);
            } catch (...) {
                return false;
            }
        };
    };
}

// Reads the body under the limit and hands the route a request holding it. The library passes its
// request read-only to a body-reading route, so the route gets a copy; the copy's path matches
// still point into the library's request, which outlives the call.
httplib::Server::HandlerWithContentReader withBody(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        httplib::Request with_body = req;
        if (!refusedBody(readRequestBody(req, reader, maxBodyBytes(), &with_body.body), res)) handler(with_body, res);
    };
}

}  // namespace

void HttpServer::routeUnmatchedBodies() {
    if (unmatched_routed_) return;
    unmatched_routed_ = true;
    // Without these the library would read a body for a path no route serves, whole and
    // without limit, before answering 404.
    auto unmatched = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        if (!refusedBody(readRequestBody(req, reader, maxBodyBytes(), nullptr), res)) res.status = 404;
    };
    server_->Post(".*", unmatched);
    server_->Put(".*", unmatched);
    server_->Patch(".*", unmatched);
    server_->Delete(".*", unmatched);
}

void HttpServer::Get(const std::string& pattern, JsonHandler handler) {
    auto [expression, route] = compileJsonRoute(pattern, std::move(handler));
    server_->Get(expression, std::move(route));
}

void HttpServer::Post(const std::string& pattern, JsonHandler handler) {
    auto [expression, route] = compileJsonRoute(pattern, std::move(handler));
    server_->Post(expression, withBody(std::move(route)));
}

void HttpServer::Put(const std::string& pattern, JsonHandler handler) {
    auto [expression, route] = compileJsonRoute(pattern, std::move(handler));
    server_->Put(expression, withBody(std::move(route)));
}

void HttpServer::Delete(const std::string& pattern, JsonHandler handler) {
    auto [expression, route] = compileJsonRoute(pattern, std::move(handler));
    server_->Delete(expression, withBody(std::move(route)));
}

void HttpServer::GetRaw(const std::string& pattern, RawHandler handler) {
    std::vector<std::string> names;
    server_->Get(translatePattern(pattern, names), rawRoute(std::move(handler)));
}

void HttpServer::PostRaw(const std::string& pattern, RawHandler handler) {
    std::vector<std::string> names;
    server_->Post(translatePattern(pattern, names), withBody(rawRoute(std::move(handler))));
}

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dumpJson(body), kJsonContentType);
}

json errorReply(int status, const std::string& code, const std::string& message) {
    return {{"_status", status}, {"error", {{"code", code}, {"message", message}, {"http_status", status}}}};
}

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    json reply = errorReply(status, code, message);
    reply.erase("_status");
    sendJson(res, status, reply);
}

json bodyJson(const RequestCtx& ctx) {
    if (ctx.req.body.empty()) return json::object();
    try {
        return parseJson(ctx.req.body);
    } catch (const json::exception&) {
        return json::object();
    }
}

void prepareSseResponse(httplib::Response& res) {
    res.headers.emplace("Content-Type", "text/event-stream");
    res.headers.emplace("Cache-Control", "no-cache");
    res.headers.emplace("Connection", "keep-alive");
    res.headers.emplace("X-Accel-Buffering", "no");
}

}  // namespace quorvel
