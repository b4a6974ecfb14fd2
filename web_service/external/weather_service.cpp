/*
 * Builds the request URL from the city and format params, which default to "Beijing" and "j1". It
 * then makes one GET with the class's timeout and body bound.
 */
#include "web_service/external/weather_service.h"

#include "web_service/external/service_http_client.h"

namespace quorvel {

std::string WeatherService::requestUrl(const std::string& action, const nlohmann::json& params) const {
    const std::string city = params.value("city", std::string("Beijing"));
    const std::string format = params.value("format", std::string("j1"));
    // Only the city is percent-encoded ("New York" gives "New%20York"); the format is appended as
    // given.
    std::string url = origin_ + "/" + urlEncode(city) + "?format=" + format;
    if (action == "forecast") url += "&m";
    return url;
}

ServiceResponse WeatherService::call(const std::string& action, const nlohmann::json& params,
                                     const std::string& /*auth_token*/) {
    const std::string url = requestUrl(action, params);
    ServiceResponse result = httpRequest("GET", url, "", {}, kTimeoutSeconds, {}, max_body_bytes_);
    // On a transport failure, the body is replaced by the error text and the URL that was asked
    // for.
    if (result.transport_error) result.body = {{"error", result.error}, {"url", url}};
    return result;
}

}  // namespace quorvel
