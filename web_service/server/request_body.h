#pragma once
// Reading a request body under one size limit, whatever its framing (a length, chunks) and
// encoding (gzip, br): the limit holds for the body as a route sees it, and reading stops as soon
// as it is passed. A request with neither a length nor chunks has no body and nothing is read.

#include <cstddef>
#include <string>

#include <httplib.h>

namespace quorvel {

enum class BodyRead {
    Complete,         // the whole body was read (or there was none)
    TooLarge,         // the limit was passed; reading stopped there
    TrailerTooLarge,  // the chunked body's trailer section passed the head's bounds
    Failed,           // broken framing or encoding, or the client went away
    TimedOut,         // the body came too slowly
    Stopped,          // the server stopped while the body still arrived
};

// True when the request announces a Content-Length above `limit`.
bool declaresBodyOver(const httplib::Request& req, std::size_t limit);

// Reads the body through the library's reader into `body`, or only counts it when `body` is
// null. A multipart body is counted but not kept (the routes take no uploads).
BodyRead readRequestBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                         std::string* body);

}  // namespace quorvel
