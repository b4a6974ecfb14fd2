/*
 * Reads a URL's host in two independent ways. authorityHost scans the text by hand, cutting the
 * scheme, userinfo, path and port. parseUrlWithCurl hands the URL to libcurl's URL parser and
 * copies out the lower-cased scheme, the host and the port. A libcurl failure comes back as its
 * error text in CurlUrlParts, not as an exception.
 */
#include "web_service/external/url_host.h"

#include <memory>

#include <curl/curl.h>

#include "platform/ascii_lower.h"
#include "platform/curl_handle.h"

namespace quorvel {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// One part of a parsed URL; nullopt with the code when libcurl has none or refuses it.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags, CURLUcode& code) {
    char* text = nullptr;
    code = curl_url_get(url, part, &text, flags);
    CurlText owned(text);
    if (code != CURLUE_OK || text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<std::string> authorityHost(std::string_view url) {
    std::size_t i = 0;
    if (url.empty() || !isAsciiLetter(url[0])) return std::nullopt;
    for (i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) break;
    }
    if (url.substr(i, 3) != "://") return std::nullopt;

    std::string_view authority = url.substr(i + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    // An IPv6 literal keeps its brackets. Without a "]" the whole authority is returned.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return std::string(close == std::string_view::npos ? authority : authority.substr(0, close + 1));
    }
    // The last colon starts the port, so "Example.com:8080" gives "Example.com". With no colon the
    // whole authority is kept.
    return std::string(authority.substr(0, authority.rfind(':')));
}

CurlUrlParts parseUrlWithCurl(const std::string& url) {
    CurlUrlParts parts;
    CurlUrl handle(curl_url());
    if (!handle) {
        parts.error = curl_url_strerror(CURLUE_OUT_OF_MEMORY);
        return parts;
    }
    // The flags libcurl itself uses when it reads the URL of a transfer.
    CURLUcode code =
        curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        parts.error = curl_url_strerror(code);
        return parts;
    }
    const auto scheme = urlPart(handle.get(), CURLUPART_SCHEME, 0, code);
    if (!scheme) {
        parts.error = curl_url_strerror(code);
        return parts;
    }
    parts.scheme = asciiLower(*scheme);
    // A name in another script is resolved in its punycode form.
    const auto host = urlPart(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE, code);
    // A URL with no host is still accepted, leaving host "".
    if (!host && code != CURLUE_NO_HOST) {
        parts.error = curl_url_strerror(code);
        return parts;
    }
    parts.host = host.value_or("");
    // CURLU_DEFAULT_PORT gives the scheme's port when none is written, e.g. "443" for https; any
    // failure gives "".
    parts.port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, code).value_or("");
    parts.ok = true;
    return parts;
}

}  // namespace quorvel
