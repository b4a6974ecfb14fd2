/*
 * Answers the external-service routes from a registry of services and the configuration.
 * listExternalServices reports each registered service's name, base URL, description and actions.
 * callExternalService checks the action, the enable flag, the allow and deny lists and then the
 * registry, in that order, and returns an error reply at the first failure. After that it calls
 * the service and maps the answer onto this server's status through the "_status" member. The
 * handlers only take the path parameter and body from the request.
 */
#include "web_service/routes/external_routes.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "agent_core/config.h"
#include "platform/utf8_text.h"
#include "web_service/external/external_service.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/server/http_server.h"

using nlohmann::json;

namespace quorvel {

namespace {

// The member as a list of names; anything but an array gives none. A non-string element throws.
std::vector<std::string> nameList(const json& services, const char* member) {
    std::vector<std::string> names;
    // A missing or non-object services setting gives empty lists, and isAllowed decides on those.
    if (!services.is_object()) return names;
    const auto it = services.find(member);
    if (it == services.end() || !it->is_array()) return names;
    for (const auto& element : *it) names.push_back(element.get<std::string>());
    return names;
}

std::string notAnHttpStatus(std::int32_t status) {
    return "upstream answered with status " + std::to_string(status) + ", which is not an HTTP status";
}

}  // namespace

json listExternalServices(const ExternalServiceRegistry& registry) {
    json services = json::array();
    for (const auto& name : registry.listNames()) {
        const auto service = registry.get(name);
        if (!service) continue;  // removed since the names were taken
        services.push_back({{"name", service->name()},
                            {"base_url", service->baseUrl()},
                            {"description", service->description()},
                            {"supported_actions", service->supportedActions()}});
    }
    // The count is taken here, before services is moved into the reply.
    const std::size_t count = services.size();
    return {{"services", std::move(services)}, {"count", count}};
}

json callExternalService(const ExternalServiceRegistry& registry, const Config& config, const std::string& service,
                         const json& body) {
    // Missing members fall back to empty defaults: an empty action is refused just below, and
    // params becomes an empty object.
    const std::string action = body.value("action", std::string());
    const json params = body.contains("params") ? body.at("params") : json::object();
    const std::string auth_token = body.value("auth_token", std::string());

    // The action is checked before the enable flag, so a body without an action gets 400 even when
    // the external API is off.
    if (action.empty()) return errorReply(400, "validation_error", "action is required");
    if (!config.getEnableExternalApi()) {
        return errorReply(403, "external_api_disabled", "web.enable_external_api = false");
    }
    // The name is looked up as given; the texts show it as valid UTF-8, which a reply must be.
    const std::string shownName = toValidUtf8(service);
    const json services = config.getExternalServices();
    // The lists are checked before the registry lookup, so a refused name gets 403 even when no
    // such service exists.
    if (!ExternalServiceRegistry::isAllowed(service, nameList(services, "allowlist"), nameList(services, "denylist"))) {
        return errorReply(403, "service_not_allowed", "service '" + shownName + "' not in allowlist or in denylist");
    }
    const auto target = registry.get(service);
    if (!target) return errorReply(404, "service_not_found", "unknown external service: " + shownName);

    try {
        ServiceResponse response = target->call(action, params, auth_token);
        json reply = {{"service", shownName},
                      {"action", action},
                      {"http_status", response.http_status},
                      {"body", std::move(response.body)},
                      {"elapsed_ms", response.elapsed_ms}};
        // A code outside 100-599 is no HTTP answer, and sent on it would become this server's own
        // status line.
        const bool httpStatus = response.http_status >= 100 && response.http_status <= 599;
        // For example, a transport error, or a status of 0 or 700, gives transport_error true and
        // _status 502.
        if (response.transport_error || !httpStatus) {
            reply["transport_error"] = true;
            reply["error"] = response.transport_error ? response.error : notAnHttpStatus(response.http_status);
            reply["_status"] = 502;
        }
        // An upstream status from 400 to 599 becomes this reply's status, so 404 stays 404. It
        // also replaces the 502 set above when a transport error comes with such a status.
        // Statuses from 100 to 399 leave _status unset.
        if (httpStatus && response.http_status > 399) reply["_status"] = response.http_status;
        return reply;
    } catch (const InvalidServiceParams& e) {
        return errorReply(400, "validation_error", e.what());
    } catch (const std::exception& e) {
        return errorReply(500, "service_error", e.what());
    }
}

json handleListExternal(const RequestCtx& /*ctx*/, const ExternalServiceRegistry& registry) {
    return listExternalServices(registry);
}

json handleCallExternal(const RequestCtx& ctx, const ExternalServiceRegistry& registry, const Config& config) {
    // The raw path parameter is what gets looked up; callExternalService makes it valid UTF-8 only
    // for the texts it shows.
    return callExternalService(registry, config, ctx.pathParam("service"), bodyJson(ctx));
}

void registerExternalRoutes(HttpServer& server, const ExternalServiceRegistry& registry, const Config& config) {
    // The lambdas hold references, so the registry and the configuration must outlive the server.
    server.Get("/api/v1/external", [&registry](const RequestCtx& ctx) { return handleListExternal(ctx, registry); });
    server.Post("/api/v1/external/:service",
                [&registry, &config](const RequestCtx& ctx) { return handleCallExternal(ctx, registry, config); });
}

}  // namespace quorvel
