#pragma once
// The service "weather": the weather of a city from a public weather service over HTTPS.

#include <string>
#include <utility>

#include "web_service/external/external_service.h"
#include "web_service/external/service_http_client.h"

namespace quorvel {

class WeatherService : public IExternalService {
public:
    // Answers GET "/" + city + "?format=" + format, "&m" added for a forecast.
    static constexpr const char* host = "wttr.in";
    static constexpr int kTimeoutSeconds = 15;

    WeatherService() : origin_(std::string("https://") + host) {}
    // Sends the requests to another scheme and host (tests use a loopback address).
    explicit WeatherService(std::string origin) : origin_(std::move(origin)) {}

    std::string name() const override { return "weather"; }
    std::string baseUrl() const override { return std::string("https://") + host; }
    std::vector<std::string> supportedActions() const override { return {"current", "forecast"}; }
    std::string description() const override {
        return std::string("Weather lookup via ") + host + ". No API key required.";
    }
    ServiceResponse call(const std::string& action, const nlohmann::json& params,
                         const std::string& auth_token) override;

    // The URL asked for; throws the JSON library's type error for params that are not an
    // object, or a "city" or "format" that is not a string.
    std::string requestUrl(const std::string& action, const nlohmann::json& params) const;

    // Replaces kMaxServiceBodyBytes (tests use a small bound); call before any call().
    void setMaxBodyBytes(std::size_t bytes) { max_body_bytes_ = bytes; }

private:
    const std::string origin_;
    std::size_t max_body_bytes_ = kMaxServiceBodyBytes;
};

}  // namespace quorvel
