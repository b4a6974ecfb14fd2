#include "agent_core/config.h"

#include <type_traits>

#include "platform/json_int.h"
#include "platform/json_parse.h"
#include "platform/log_line.h"
#include "platform/regular_file.h"

using nlohmann::json;

Config& Config::instance() {
    static Config config;
    return config;
}

bool Config::load(const std::string& path) {
    std::string text;
    std::string cause;
    if (!readRegularFile(path, text, cause)) {
        logLine("Config", "Warning: Config file not found,Use default: " + path);
        return false;
    }
    try {
        // The first complete value is taken and any text after it is left alone.
        readFirstJsonValue(text, document_);
    } catch (const std::exception& e) {
        logLine("Config", std::string("Parase config file failed: ") + e.what());
        return false;
    }
    return true;
}

const json& Config::webSection() const {
    static const json empty = json::object();
    if (document_.is_object()) {
        const auto it = document_.find("web");
        if (it != document_.end() && it->is_object()) return *it;
    }
    return empty;
}

// Walks "section.key" or "web.sub.key" through nested objects; null when a step is missing or
// a container on the way is not an object.
const json* Config::find(std::string_view dottedKey) const {
    const json* node = &document_;
    std::string_view rest = dottedKey;
    if (rest.starts_with("web.")) {
        node = &webSection();
        rest.remove_prefix(4);
    }
    while (true) {
        const auto dot = rest.find('.');
        const std::string name(rest.substr(0, dot));
        if (!node->is_object()) return nullptr;
        const auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string_view::npos) return node;
        rest.remove_prefix(dot + 1);
    }
}

template <typename T>
T Config::get(std::string_view dottedKey, T fallback) const {
    const json* value = find(dottedKey);
    if (value == nullptr) return fallback;
    try {
        if constexpr (std::is_same_v<T, int>) {
            // Clamped rather than wrapped, so a huge time-out stays huge.
            return clampedInt(*value);
        } else {
            return value->get<T>();
        }
    } catch (const json::type_error& e) {
        throw ConfigError(std::string(dottedKey), e.what());
    }
}

using StringList = std::vector<std::string>;

std::string Config::getLlmBaseUrl() const { return get<std::string>("llm.base_url", "http://localhost:8080"); }
std::string Config::getLlmModel() const { return get<std::string>("llm.model", "llama3"); }
bool Config::getDebugConversation() const { return get("llm.debug_conversation", false); }
bool Config::getEnableSummarization() const { return get("llm.enable_summarization", true); }
int Config::getPreserveRecentMessages() const { return get("llm.preserve_recent_messages", 10); }
int Config::getSlidingWindowTokens() const { return get("llm.sliding_window_tokens", 2048); }

int Config::getMaxIterations() const { return get("agent.max_iterations", 50); }
int Config::getEmptyResponseRetries() const { return get("agent.empty_response_retries", 3); }

int Config::getCurlTimeoutSeconds() const { return get("http.curl_timeout_seconds", 120); }
int Config::getStreamTimeoutSeconds() const { return get("http.stream_timeout_seconds", 300); }

int Config::getMaxFileReadChars() const { return get("security.max_file_read_chars", 100000); }

StringList Config::getApprovalRequired() const {
    // Every tool that can change files or run commands, plug-in web browser included.
    return get<StringList>("tools.approval_required", {"write_file", "remove_file", "terminal", "patch", "bash_script",
                                                       "create_file", "web_browser"});
}
StringList Config::getEnabledToolsets() const {
    return get<StringList>("tools.enabled_toolsets", {"core", "terminal", "edit", "search", "memory", "todo"});
}

bool Config::getWebEnabled() const { return get("web.enabled", true); }
std::string Config::getWebHost() const { return get<std::string>("web.host", "127.0.0.1"); }
int Config::getWebPort() const {
    const int port = get("web.port", 8765);
    // The socket layer would take another port for it (70000 binds 4464).
    if (port < 1 || port > 65535) {
        throw ConfigError("web.port", find("web.port")->dump() + " is not a port number (1 to 65535)");
    }
    return port;
}
std::string Config::getApiToken() const { return get<std::string>("web.api_token", ""); }
std::string Config::getStaticDir() const { return get<std::string>("web.static_dir", "web/static"); }
std::string Config::getTemplatesDir() const { return get<std::string>("web.templates_dir", "web/templates"); }
StringList Config::getCorsAllowOrigins() const { return get<StringList>("web.cors_allow_origins", {"*"}); }
bool Config::getEnableExternalApi() const { return get("web.enable_external_api", true); }
json Config::getExternalServices() const { return get("web.external_services", json::object()); }
int Config::getRequestsPerMinute() const { return get("web.rate_limit.requests_per_minute", 120); }
bool Config::getAccessLog() const { return get("web.log.access_log", true); }
std::string Config::getSessionDbPath() const {
    return get<std::string>("web.session.db_path", "quorvel_memory_server.db");
}
int Config::getSessionMaxConcurrent() const { return get("web.session.max_concurrent", 64); }
