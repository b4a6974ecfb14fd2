#pragma once
// The external-service routes: GET /api/v1/external lists the services, POST
// /api/v1/external/:service calls one of them.

#include <string>

#include <nlohmann/json.hpp>

class Config;

namespace quorvel {

class ExternalServiceRegistry;
class HttpServer;
struct RequestCtx;

// The listing's reply: {"services": [...], "count": N}, services in name order.
nlohmann::json listExternalServices(const ExternalServiceRegistry& registry);

// One call of the named service with a request body ({"action", "params", "auth_token"}).
// Refusals and failed calls come back with "_status". A body that is not an object, or an
// "action" or "auth_token" that is not a string, throws the JSON library's type error.
nlohmann::json callExternalService(const ExternalServiceRegistry& registry, const Config& config,
                                   const std::string& service, const nlohmann::json& body);

// The JSON handlers of the two routes.
nlohmann::json handleListExternal(const RequestCtx& ctx, const ExternalServiceRegistry& registry);
nlohmann::json handleCallExternal(const RequestCtx& ctx, const ExternalServiceRegistry& registry, const Config& config);

// Registers GET /api/v1/external and POST /api/v1/external/:service on the server. Registry
// and configuration must outlive it.
void registerExternalRoutes(HttpServer& server, const ExternalServiceRegistry& registry, const Config& config);

}  // namespace quorvel
