#include "plugins/web_browser/web_browser_tool.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/curl_handle.h"
#include "plugins/web_browser/argument_search.h"
#include "plugins/web_browser/page_text.h"

namespace {

constexpr std::int32_t kDefaultTimeoutSeconds = 15;
constexpr std::int32_t kDefaultMaxLength = 5000;
constexpr const char* kDefaultUserAgent = "QuorvelAI/1.0 (Plugin/WebBrowser)";
constexpr long kMaxRedirects = 5;
// A page may only be fetched over the web: "file://" would read local files past the file tools'
// blocked paths, and other protocols reach services the tool was never meant to talk to.
constexpr const char* kAllowedProtocols = "http,https";

// libcurl calls this from C code, so nothing may be thrown through it; a short count aborts the
// transfer with a write error.
size_t writeToString(char* data, size_t size, size_t count, void* target) {
    try {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::string curlFailure(CURLcode code) {
    return std::string("Error: curl request failed (") + curl_easy_strerror(code) + ")";
}

}  // namespace

std::string browse(const char* argsJson) {
    if (argsJson == nullptr || *argsJson == '\0') return "Error: arguments is empty";
    const std::string_view args(argsJson);
    const std::string url = extractJsonString(args, "url");
    const std::int32_t timeout = extractJsonInt(args, "timeout", kDefaultTimeoutSeconds);
    const std::int32_t maxLength = extractJsonInt(args, "max_length", kDefaultMaxLength);
    std::string userAgent = extractJsonString(args, "user_agent");
    if (url.empty()) return "Error: 'url' parameter is required";
    if (userAgent.empty()) userAgent = kDefaultUserAgent;

    CurlEasy curl(curl_easy_init());
    if (!curl) return "Error: Failed to initialize curl";
    std::string body;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout));  // 0: no limit
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // Calls arrive on the host's worker threads, where a time-out signal must not be used.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Without the protocol limits no request may go out at all.
    for (const CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        const CURLcode set = curl_easy_setopt(handle, option, kAllowedProtocols);
        if (set != CURLE_OK) return curlFailure(set);
    }

    const CURLcode performed = curl_easy_perform(handle);
    if (performed != CURLE_OK) return curlFailure(performed);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return "Error: HTTP " + std::to_string(status) + " response";

    return "URL: " + url + "\n\n" + cutToLength(pageText(body), maxLength);
}
