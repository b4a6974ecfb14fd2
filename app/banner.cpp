/*
 * Writes the start-up banner to the given stream: a fixed header, then one of three web-service
 * blocks chosen by WebState, then the model server line and the console command list. Only the
 * Listening block reads the configuration, building the address from web.host and web.port and
 * describing the API token by the mode authModeFor picks, never printing the token itself.
 * Addresses, URL and model pass through consoleText before they are printed, and the stream is
 * flushed at the end so the banner shows at once.
 */
#include "app/banner.h"

#include <string>

#include "agent_core/config.h"
#include "agent_core/startup_setting.h"
#include "app/auth_mode.h"
#include "platform/control_escape.h"

namespace {

// What the [Auth] line says, in short. The token itself is a secret: only whether one is set.
const char* authTokenNote(const Config& config) {
    const std::string token = startupSetting(config, &Config::getApiToken);
    // A loopback host wins over the token: when one is set there, the note says it exists but is
    // not checked.
    switch (authModeFor(startupSetting(config, &Config::getWebHost), token)) {
        case AuthMode::TokenSkipped:
            return token.empty() ? "(disabled, dev mode)" : "(set, hidden; not checked in dev mode)";
        case AuthMode::TokenRequired: return "(set, hidden)";
        case AuthMode::AllRefused: return "(empty - all /api/* requests will be REJECTED)";
    }
    // Reached only for a value outside the enum; it keeps the function from ending without a
    // return.
    return "";
}

}  // namespace

void printBanner(const Config& config, const std::string& url, const std::string& model, WebState web,
                 std::ostream& out) {
    out << "\n"
        << "========================================\n"
        << "     Quorvel Agent v1.0.0\n"
        << "     Local AI Assistant (console and tools)\n"
        << "========================================\n"
        << "  (c) The QuorvelAI developers. All rights reserved.\n"
        << "  Web    : https://quorvel.example/\n"
        << "  Contact: team@quorvel.example\n"
        << "----------------------------------------\n";

    if (web == WebState::Listening) {
        const std::string address = "http://" + startupSetting(config, &Config::getWebHost) + ":" +
                                    std::to_string(startupSetting(config, &Config::getWebPort)) + "/";
        out << "  Web UI    : " << consoleText(address) << "\n"
            << "  API base  : " << consoleText(address) << "api/v1/\n"
            << "  Auth Token: " << authTokenNote(config) << "\n";
    } else if (web == WebState::Failed) {
        out << "  Web service: not running (see the error above)\n";
    } else {
        out << "  Web service: disabled\n";
    }

    // The URL and the model come from the command line or the configuration file.
    out << "  LLM       : " << consoleText(url) << "  Model: " << consoleText(model) << "\n"
        << "----------------------------------------\n"
        << "Commands:\n"
        << "  /new - Start a new conversation\n"
        << "  /history   - Show message history\n"
        << "  /save <f>  - Save session to file\n"
        << "  /load <f>  - Load session from file\n"
        << "  /help      - Show this help\n"
        << "  /exit      - Exit\n"
        << " exit - Exit (alias)\n"
        << "========================================\n\n";
    out.flush();
}
