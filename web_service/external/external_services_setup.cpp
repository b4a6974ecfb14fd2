/*
 * Rebuilds the registry from scratch: echo and weather first, then the HTTP forwarder built from
 * web.external_services. Before the forwarder is built, the shapes of the four name lists are
 * checked, so each list of the wrong shape is reported once on err with what will follow from it.
 * A timeout_seconds of the wrong type is reported too and then dropped, so the forwarder is still
 * built.
 */
#include "web_service/external/external_services_setup.h"

#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "platform/log_line.h"
#include "web_service/external/echo_service.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/external/http_forward_service.h"
#include "web_service/external/weather_service.h"

using nlohmann::json;

namespace quorvel {

namespace {

constexpr const char* kKey = "web.external_services";

// Each line reads "Warning: config key K: problem - fallback", where the fallback says what the
// code does instead.
void warn(std::ostream& err, const std::string& key, const std::string& problem, const std::string& fallback) {
    logLine("Config", "Warning: config key " + key + ": " + problem + " - " + fallback, err);
}

// Lists of the wrong shape are ignored, or refuse every call, where they are used; say so once
// here, so that the user learns why before the first call. `noneLeft`, when given, is what
// follows when every element is of the wrong type.
void reportListShape(const json& services, const char* member, const char* ignored, const char* badElement,
                     std::ostream& err, const char* noneLeft = nullptr) {
    // An absent list gives no warning, and only the first non-string element is named, so one
    // warning covers the whole list.
    const auto it = services.find(member);
    if (it == services.end()) return;
    const std::string key = std::string(kKey) + "." + member;
    if (!it->is_array()) {
        warn(err, key, std::string("must be an array of strings, but is ") + it->type_name(), ignored);
        return;
    }
    const auto isString = [](const json& element) { return element.is_string(); };
    const auto bad = std::find_if_not(it->begin(), it->end(), isString);
    if (bad == it->end()) return;
    // For allowed_hosts ["a", 1] the warning ends with "such elements are skipped"; for [1, true]
    // no string is left, so the noneLeft text is used instead.
    const bool noString = noneLeft != nullptr && std::none_of(it->begin(), it->end(), isString);
    warn(err, key, std::string("holds an element that is ") + bad->type_name() + ", not a string",
         noString ? noneLeft : badElement);
}

std::shared_ptr<HttpForwardService> makeForwarder(const json& services, std::ostream& err) {
    try {
        return std::make_shared<HttpForwardService>(services);
    } catch (const json::type_error& e) {
        const std::string key = std::string(kKey) + ".timeout_seconds";
        warn(err, key, e.what(), "using the default for " + key);
        // The type error comes from timeout_seconds, so the forwarder is built again from a copy
        // without that member, which keeps the host lists.
        json withoutTimeout = services;
        withoutTimeout.erase("timeout_seconds");
        return std::make_shared<HttpForwardService>(withoutTimeout);
    }
}

}  // namespace

void fillExternalServiceRegistry(ExternalServiceRegistry& registry, const Config& config, std::ostream& err) {
    // Emptied first, so a second fill keeps no service from the first.
    registry.clear();
    registry.registerService(std::make_shared<EchoService>());
    registry.registerService(std::make_shared<WeatherService>());

    const json services = config.getExternalServices();
    if (services.is_object()) {
        constexpr const char* kSkipped = "such elements are skipped";
        constexpr const char* kCallsFail = "every external-service call fails until it is fixed";
        constexpr const char* kForwarderRefuses = "the forwarder refuses every call until it is fixed";
        reportListShape(services, "allowed_hosts", kForwarderRefuses, kSkipped, err,
                        "no host name is left, so the forwarder refuses every call until it is fixed");
        reportListShape(services, "denied_hosts", kForwarderRefuses, kSkipped, err);
        reportListShape(services, "allowlist", "ignored: every service name is allowed", kCallsFail, err);
        reportListShape(services, "denylist", "ignored: no service name is denied", kCallsFail, err);
    } else {
        warn(err, kKey, std::string("must be an object, but is ") + services.type_name(),
             "using the default for " + std::string(kKey));
    }
    // Registered even when web.external_services is not an object; the constructor then returns
    // early and keeps all its defaults.
    registry.registerService(makeForwarder(services, err));
}

}  // namespace quorvel
