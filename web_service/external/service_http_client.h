#pragma once
// The one HTTP client of the external services: a single blocking exchange per call, HTTP and
// HTTPS only, certificates verified. Failures come back as values, never as exceptions.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "web_service/external/external_service.h"

namespace quorvel {

using HeaderMap = std::map<std::string, std::string>;
// Decides whether a redirect to the given absolute URL may be followed.
using RedirectCheck = std::function<bool(const std::string& url)>;

inline constexpr int kMaxServiceRedirects = 5;
inline constexpr const char* kServiceUserAgent = "QuorvelAIServer/1.0";
// A response body larger than this ends its exchange with an error, and none of it is kept.
inline constexpr std::size_t kMaxServiceBodyBytes = 64 * 1024 * 1024;

// One exchange with the whole of timeout_seconds for it, redirects included (0: no limit).
// Only "POST" and "PUT" send the body, with the Content-Type of `headers` or none; any method
// other than those and "DELETE" is a GET.
// With a redirect check, a refused redirect target ends the exchange and the redirect
// response is the result. A failure after a response arrived keeps that response's status.
// maxBodyBytes replaces kMaxServiceBodyBytes (tests use a small bound).
ServiceResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                            const HeaderMap& headers, int timeout_seconds, const RedirectCheck& redirectCheck = {},
                            std::size_t maxBodyBytes = kMaxServiceBodyBytes);

// The response body being collected, held to a bound.
struct CollectedBody {
    enum class Failure { none, too_large, out_of_memory };
    std::string text;
    std::size_t max_bytes = kMaxServiceBodyBytes;
    Failure failure = Failure::none;  // why the collecting ended the transfer
};

// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string urlEncode(const std::string& text);

// libcurl callbacks: the body appended to a CollectedBody, header lines into a HeaderMap (name
// lower-cased, value trimmed of blanks; a later line of a name replaces an earlier one). Neither
// throws: a body beyond its bound, or memory running out, ends the transfer.
std::size_t onCurlWrite(char* data, std::size_t size, std::size_t count, void* target);
std::size_t onCurlHeader(char* data, std::size_t size, std::size_t count, void* target);

}  // namespace quorvel
