/*
 * Picks the token policy: a loopback host skips the check, else an empty token refuses everything.
 */
#include "app/auth_mode.h"

#include "web_service/guard/loopback_host.h"

AuthMode authModeFor(const std::string& host, const std::string& token) {
    if (quorvel::isLoopbackHostName(host)) return AuthMode::TokenSkipped;
    return token.empty() ? AuthMode::AllRefused : AuthMode::TokenRequired;
}
