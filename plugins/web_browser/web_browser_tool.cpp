#include "plugins/web_browser/web_browser_tool.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/curl_handle.h"
#include "plugins/web_browser/browse_arguments.h"
#include "plugins/web_browser/page_encoding.h"
#include "plugins/web_browser/page_text.h"

namespace {

constexpr const char* kDefaultUserAgent = "QuorvelAI/1.0 (Plugin/WebBrowser)";
constexpr long kMaxRedirects = 5;
// A page may only be fetched over the web: "file://" would read local files past the file tools'
// blocked paths, and other protocols reach services the tool was never meant to talk to.
constexpr const char* kAllowedProtocols = "http,https";

// The page's text as the page arrives. Reading stops at `limit`, or as soon as the text
// is long enough to be cut at max_length, since nothing after that can change the result.
struct PageBody {
    PageDecoder decoder;
    PageTextBuilder text;
    std::size_t limit = kMaxPageBytes;
    std::size_t read = 0;
    std::size_t enough = 0;  // a text of this many bytes is certain to be cut
    bool cut = false;        // more arrived than `limit`
    bool complete = false;   // stopped with enough text
};

// libcurl calls this from C code, so nothing may be thrown through it; a short count aborts the
// transfer with a write error.
size_t writeToString(char* data, size_t size, size_t count, void* target) {
    auto& page = *static_cast<PageBody*>(target);
    const size_t bytes = size * count;
    const size_t room = page.limit - page.read;
    try {
        page.text.add(page.decoder.add(std::string_view(data, bytes < room ? bytes : room)));
    } catch (const std::exception&) {
        return 0;
    }
    if (bytes > room) {
        page.cut = true;
        return 0;
    }
    page.read += bytes;
    if (page.text.size() >= page.enough) {
        page.complete = true;
        return 0;
    }
    return bytes;
}

// A CR or LF would end the User-Agent line and start another header, or another request, of the
// caller's choosing; libcurl copies the value as a C string, so a NUL would cut it short.
bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string curlFailure(CURLcode code) {
    return std::string("Error: curl request failed (") + curl_easy_strerror(code) + ")";
}

}  // namespace

std::string browse(const char* argsJson, std::size_t maxPageBytes) {
    if (argsJson == nullptr || *argsJson == '\0') return "Error: arguments is empty";
    const std::optional<BrowseArguments> args = readBrowseArguments(argsJson);
    if (!args) return "Error: arguments is not a JSON object";
    const std::string& url = args->url;
    const std::int32_t maxLength = args->max_length;
    if (url.empty()) return "Error: 'url' parameter is required";
    // libcurl takes the URL as a C string: another page than the one named would be fetched.
    if (url.find('\0') != std::string::npos) return "Error: 'url' holds NUL";
    if (holdsLineBreakOrNul(args->user_agent)) return "Error: 'user_agent' holds CR, LF or NUL";
    const std::string userAgent = args->user_agent.empty() ? kDefaultUserAgent : args->user_agent;

    CurlEasy curl(curl_easy_init());
    if (!curl) return "Error: Failed to initialize curl";
    PageBody body;
    body.limit = maxPageBytes;
    // Trailing blanks are trimmed, and no two follow each other: with two bytes beyond
    // max_length, the cut is certain.
    body.enough = static_cast<std::size_t>(maxLength) + 2;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(callTimeLimitSeconds(args->timeout_seconds)));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    // Servers send pages compressed also when not asked: let libcurl undo every coding it knows.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // Calls arrive on the host's worker threads, where a time-out signal must not be used.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Without the protocol limits no request may go out at all.
    for (const CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        const CURLcode set = curl_easy_setopt(handle, option, kAllowedProtocols);
        if (set != CURLE_OK) return curlFailure(set);
    }

    const CURLcode performed = curl_easy_perform(handle);
    const bool stoppedReading = performed == CURLE_WRITE_ERROR && (body.cut || body.complete);
    if (performed != CURLE_OK && !stoppedReading) return curlFailure(performed);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return "Error: HTTP " + std::to_string(status) + " response";

    body.text.add(body.decoder.finish());
    std::string text = body.text.finish();
    // A text cut by max_length says so already; one whole from a cut page must say it too.
    const bool textFits = static_cast<std::size_t>(maxLength) >= text.size();
    std::string result = "URL: " + url + "\n\n" + cutToLength(std::move(text), maxLength);
    if (body.cut && textFits) {
        result += "\n...(page truncated: only its first " + std::to_string(body.limit) + " bytes were read)";
    }
    return result;
}
