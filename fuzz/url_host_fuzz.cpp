// Random URL texts against the forwarder's host check: whenever the check lets a URL through,
// the host it judged must be the host libcurl's own parser finds, so that no text can pass the
// lists under one name and connect to another.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ascii_lower.h"
#include "web_service/external/http_forward_service.h"
#include "web_service/external/url_host.h"

namespace {

const quorvel::HttpForwardService& openForwarder() {
    static const quorvel::HttpForwardService service(nlohmann::json::object());
    return service;
}

const quorvel::HttpForwardService& listedForwarder() {
    static const quorvel::HttpForwardService service(
        nlohmann::json{{"allowed_hosts", {"*.example.com", "127.0.0.1", "[::1]", "ok.test"}},
                       {"denied_hosts", {"evil.example.com", "localhost"}}});
    return service;
}

void checkAllowedUrl(const quorvel::HttpForwardService& service, const std::string& url) {
    std::string reason;
    if (!service.isHostAllowed(url, reason)) return;
    const auto judged = quorvel::authorityHost(url);
    const quorvel::CurlUrlParts parsed = quorvel::parseUrlWithCurl(url);
    if (!judged || !parsed.ok || asciiLower(parsed.host) != asciiLower(*judged)) std::abort();
    // The host libcurl reaches must pass the lists on its own as well.
    if (!parsed.host.empty() && !service.isHostAllowed("http://" + parsed.host + "/", reason)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    checkAllowedUrl(openForwarder(), url);
    checkAllowedUrl(listedForwarder(), url);
    return 0;
}
