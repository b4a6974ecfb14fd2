/*
 * Enforces the body limit twice: on the declared Content-Length before any byte is read, and on
 * the bytes the library's reader delivers, which are counted as they arrive so that reading stops
 * at the limit. When reading fails for another reason, the failure recorded on the current
 * connection's stream chooses the reported cause.
 */
#include "web_service/server/request_body.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "web_service/server/connection_context.h"
#include "web_service/server/connection_stream.h"

namespace quorvel {

namespace {

using BodyFailure = ConnectionStream::BodyFailure;

bool isChunked(const httplib::Request& req) {
    return ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

}  // namespace

bool declaresBodyOver(const httplib::Request& req, std::size_t limit) {
    // A request whose Transfer-Encoding is chunked is not judged by its Content-Length here; its
    // chunks are counted while read.
    if (!req.has_header("Content-Length") || isChunked(req)) return false;
    const std::string text = req.get_header_value("Content-Length");
    errno = 0;
    char* end = nullptr;
    // For a number past its range strtoull sets ERANGE, so such a length counts as over any limit.
    const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    // An unreadable length is left to the library, which refuses it.
    return end != text.c_str() && (errno == ERANGE || length > limit);
}

BodyRead readRequestBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                         std::string* body) {
    const bool has_length = req.has_header("Content-Length");
    if (!has_length && !isChunked(req)) return BodyRead::Complete;
    if (declaresBodyOver(req, limit)) return BodyRead::TooLarge;
    if (req.method == "DELETE" && !has_length) {
        // The library reads no chunked body of a DELETE; what it leaves would be taken for the
        // next request.
        closeConnectionAfterReply();
        return BodyRead::Complete;
    }

    std::size_t received = 0;
    bool tooLarge = false;
    // Runs before a piece is kept, so the body never grows past the limit: with limit 10 and
    // pieces of 6 and 5, received becomes 11, the reader is told to stop and the 5 bytes are not
    // appended.
    auto count = [&](std::size_t n) {
        received += n;
        tooLarge = received > limit;
        return !tooLarge;
    };
    bool read = false;
    if (req.is_multipart_form_data()) {
        read = reader([](const httplib::MultipartFormData&) { return true; },
                      [&](const char*, std::size_t n) { return count(n); });
    } else {
        read = reader([&](const char* data, std::size_t n) {
            if (!count(n)) return false;
            if (body != nullptr) body->append(data, n);
            return true;
        });
    }
    // Checked before `read`, since a reader stopped by count reports failure too.
    if (tooLarge) return BodyRead::TooLarge;
    if (read) return BodyRead::Complete;
    // Without a current connection or stream, a failure is reported as Failed.
    const ConnectionContext* connection = currentConnection();
    const auto failure =
        connection != nullptr && connection->stream != nullptr ? connection->stream->bodyFailure() : BodyFailure::None;
    if (failure == BodyFailure::TrailerTooLarge) return BodyRead::TrailerTooLarge;
    if (failure == BodyFailure::TimedOut) return BodyRead::TimedOut;
    if (failure == BodyFailure::Stopped) return BodyRead::Stopped;
    return BodyRead::Failed;
}

}  // namespace quorvel
