#pragma once
// How the API treats its bearer token, fixed at start-up from web.host and web.api_token.

#include <string>

enum class AuthMode {
    TokenSkipped,   // a loopback host: no token is checked
    TokenRequired,  // every request needs the configured token
    AllRefused,     // a token is needed but none is configured: every request is refused
};
AuthMode authModeFor(const std::string& host, const std::string& token);
