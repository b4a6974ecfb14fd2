#pragma once
// The service "http": forwards one request described by the caller to a URL of the caller's
// choice, limited to the hosts that web.external_services admits.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_service/external/external_service.h"
#include "web_service/external/service_http_client.h"

namespace quorvel {

class HttpForwardService : public IExternalService {
public:
    static constexpr int kDefaultTimeoutSeconds = 30;

    // config: the web.external_services object ("allowed_hosts", "denied_hosts",
    // "timeout_seconds"). A "timeout_seconds" that is not a number or a boolean throws the
    // JSON library's type error; a host list that is not an array, or an "allowed_hosts" whose
    // elements are all of other types than string, makes every host refused.
    explicit HttpForwardService(const nlohmann::json& config);

    std::string name() const override { return "http"; }
    std::string baseUrl() const override { return "(forwarder)"; }
    std::vector<std::string> supportedActions() const override { return {"get", "post", "put", "delete"}; }
    std::string description() const override {
        return "Generic HTTP forwarder (libcurl). Subject to host allowlist/denylist.";
    }
    // Header names are compared ignoring case: the caller's headers replace the Content-Type of
    // a JSON body, and auth_token the caller's Authorization. The caller's Content-Length,
    // Transfer-Encoding, Connection and Host are left out: libcurl writes them. A header name
    // that is not a token, or a header value or auth_token holding CR, LF or NUL, or a
    // params.url holding NUL, throws InvalidServiceParams before anything is sent.
    ServiceResponse call(const std::string& action, const nlohmann::json& params,
                         const std::string& auth_token) override;

    // Whether the URL's host may be reached; when not, reason says why. The host is judged only
    // when libcurl's own reading of the URL finds the same host, and never while a host list of
    // the configuration is of the wrong type.
    bool isHostAllowed(const std::string& url, std::string& reason) const;

    const std::vector<std::string>& allowedHosts() const { return allowed_hosts_; }
    int timeoutSeconds() const { return timeout_seconds_; }
    // Why every call is refused, or "" when the host lists are usable.
    const std::string& configError() const { return config_error_; }
    // Replaces kMaxServiceBodyBytes (tests use a small bound); call before any call().
    void setMaxBodyBytes(std::size_t bytes) { max_body_bytes_ = bytes; }

private:
    std::vector<std::string> allowed_hosts_;  // names and "*.domain" patterns; empty: any host
    std::vector<std::string> denied_hosts_;   // exact names
    int timeout_seconds_ = kDefaultTimeoutSeconds;
    std::string config_error_;  // a host list of the wrong type
    std::size_t max_body_bytes_ = kMaxServiceBodyBytes;
};

// "*.d" matches every host "label.d" with a non-empty label, not d itself; any other pattern
// matches only an equal host. Both are expected in lower case.
bool matchesHostPattern(const std::string& pattern, const std::string& host);

}  // namespace quorvel
