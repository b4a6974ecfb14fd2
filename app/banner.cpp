#include "app/banner.h"

#include <string>

#include "agent_core/config.h"
#include "agent_core/startup_setting.h"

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
        // The token itself is a secret: only whether one is set is shown.
        const bool tokenSet = !startupSetting(config, &Config::getApiToken).empty();
        out << "  Web UI    : " << address << "\n"
            << "  API base  : " << address << "api/v1/\n"
            << "  Auth Token: " << (tokenSet ? "(set, hidden)" : "(disabled, dev mode)") << "\n";
    } else if (web == WebState::Failed) {
        out << "  Web service: not running (see the error above)\n";
    } else {
        out << "  Web service: disabled\n";
    }

    out << "  LLM       : " << url << "  Model: " << model << "\n"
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
