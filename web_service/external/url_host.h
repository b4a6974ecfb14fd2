#pragma once
// Two readings of a URL's host: the forwarder's own quick one, and libcurl's, which decides
// where a transfer really connects. The forwarder judges a URL only when both agree.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The host of "scheme://[userinfo@]host[:port]...", as written (case kept, an IPv6 literal
// with its brackets). Nullopt when the text does not begin with a scheme and "://".
std::optional<std::string> authorityHost(std::string_view url);

// A URL as libcurl's own parser reads it for a transfer.
struct CurlUrlParts {
    bool ok = false;
    std::string error;   // libcurl's text when !ok
    std::string scheme;  // lower case
    std::string host;    // in the ASCII form libcurl resolves; "" when the URL has none
    std::string port;    // explicit or the scheme's default; "" when unknown
};
CurlUrlParts parseUrlWithCurl(const std::string& url);

}  // namespace quorvel
