#include "agent_core/config.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/ascii_lower.h"
#include "platform/json_int.h"
#include "platform/json_parse.h"
#include "platform/log_line.h"
#include "platform/regular_file.h"

using nlohmann::json;

Config& Config::instance() {
    static Config config;
    return config;
}

const Config& Config::defaults() {
    static const Config none;
    return none;
}

bool Config::load(const std::string& path) {
    std::string text;
    std::string cause;
    if (!readRegularFile(path, text, cause)) {
        // A path that is there but cannot be read (a directory, no permission) says why.
        const bool missing = cause == std::strerror(ENOENT);
        logLine("Config", "Warning: Config file not found,Use default: " + path + (missing ? "" : " (" + cause + ")"));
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

// Every step of the way exists and is an object: find() has just found the key.
void Config::erase(std::string_view dottedKey) {
    json::json_pointer parent;
    std::string_view rest = dottedKey;
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
        parent /= std::string(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    document_[parent].erase(std::string(rest));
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
    // The socket layer would take another port for it (70000 binds 4464, true binds 1).
    const json* value = find("web.port");
    if (value != nullptr && (value->is_boolean() || port < 1 || port > 65535)) {
        throw ConfigError("web.port", value->dump() + " is not a port number (1 to 65535)");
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

bool isHttpUrl(std::string_view url) {
    const std::string scheme = asciiLower(url.substr(0, 8));
    std::string_view rest;
    if (scheme.starts_with("http://")) {
        rest = url.substr(7);
    } else if (scheme.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    return !rest.empty() && rest.find_first_of("/?#") != 0;
}

namespace {

// What start-up refuses in a setting's value: the problem, naming the value, or "" when it is
// fine. Reading the value through its getter raises ConfigError when it has the wrong type.
using SettingCheck = std::string (*)(const Config& config, const json& value);

template <auto getter>
std::string typeOnly(const Config& config, const json&) {
    (config.*getter)();
    return {};
}

std::string atLeastOne(int number, const json& value) {
    return number >= 1 ? std::string() : value.dump() + " is less than 1";
}

// Time-outs, caps and limits where 0 or less would not mean "none" but "no limit at all" (a
// time-out of 0), "nothing" (a read cap of 0) or "no room" (a session limit of 0).
template <auto getter>
std::string positive(const Config& config, const json& value) {
    return atLeastOne((config.*getter)(), value);
}

struct Setting {
    const char* key;
    SettingCheck check;
};

// Every setting, in the order of the configuration file.
const Setting kSettings[] = {
    {"llm.base_url",
     [](const Config& config, const json& value) -> std::string {
         return isHttpUrl(config.getLlmBaseUrl()) ? "" : value.dump() + " is not an http:// or https:// URL";
     }},
    {"llm.model", typeOnly<&Config::getLlmModel>},
    {"llm.debug_conversation", typeOnly<&Config::getDebugConversation>},
    {"llm.enable_summarization", typeOnly<&Config::getEnableSummarization>},
    {"llm.preserve_recent_messages", typeOnly<&Config::getPreserveRecentMessages>},
    {"llm.sliding_window_tokens", typeOnly<&Config::getSlidingWindowTokens>},
    {"agent.max_iterations", typeOnly<&Config::getMaxIterations>},
    {"agent.empty_response_retries", typeOnly<&Config::getEmptyResponseRetries>},
    {"http.curl_timeout_seconds", positive<&Config::getCurlTimeoutSeconds>},
    {"http.stream_timeout_seconds", positive<&Config::getStreamTimeoutSeconds>},
    {"security.max_file_read_chars", positive<&Config::getMaxFileReadChars>},
    {"tools.approval_required", typeOnly<&Config::getApprovalRequired>},
    {"tools.enabled_toolsets", typeOnly<&Config::getEnabledToolsets>},
    {"web.enabled", typeOnly<&Config::getWebEnabled>},
    // An empty host would be bound as the IPv6 loopback only, whose requests then all fail the
    // host check.
    {"web.host",
     [](const Config& config, const json& value) -> std::string {
         return config.getWebHost().empty() ? value.dump() + " is not a host name" : "";
     }},
    {"web.port", typeOnly<&Config::getWebPort>},
    {"web.api_token", typeOnly<&Config::getApiToken>},
    {"web.static_dir", typeOnly<&Config::getStaticDir>},
    {"web.templates_dir", typeOnly<&Config::getTemplatesDir>},
    {"web.cors_allow_origins", typeOnly<&Config::getCorsAllowOrigins>},
    {"web.enable_external_api", typeOnly<&Config::getEnableExternalApi>},
    {"web.external_services", typeOnly<&Config::getExternalServices>},
    // Read by the forwarder itself, which would quietly take its default for 0 or less.
    {"web.external_services.timeout_seconds",
     [](const Config&, const json& value) { return atLeastOne(clampedInt(value), value); }},
    {"web.rate_limit.requests_per_minute", typeOnly<&Config::getRequestsPerMinute>},
    {"web.log.access_log", typeOnly<&Config::getAccessLog>},
    {"web.session.db_path", typeOnly<&Config::getSessionDbPath>},
    {"web.session.max_concurrent", positive<&Config::getSessionMaxConcurrent>},
};

}  // namespace

void Config::checkSettings(std::ostream& err) {
    for (const Setting& setting : kSettings) {
        const json* value = find(setting.key);
        if (value == nullptr) continue;  // the default is in use already
        std::optional<ConfigError> refused;
        try {
            if (std::string problem = setting.check(*this, *value); !problem.empty()) {
                refused.emplace(setting.key, problem);
            }
        } catch (const ConfigError& e) {
            refused = e;
        } catch (const json::type_error& e) {
            refused.emplace(setting.key, e.what());
        }
        if (!refused) continue;
        logLine("Config", defaultUsedWarning(*refused), err);
        erase(setting.key);
    }
}
