#pragma once
// The route table of the HTTP service.

class Config;

namespace quorvel {

class ExternalServiceRegistry;
class HttpServer;
class SessionManager;

// Registers every route, in table order, before the server listens. Reads web.templates_dir and
// web.static_dir once, here; a wrongly typed one is reported and its default used.
void registerApiHandlers(HttpServer& server, SessionManager& sessions, const ExternalServiceRegistry& external,
                         const Config& config);

}  // namespace quorvel
