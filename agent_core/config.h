#pragma once
// The program's settings: one JSON document read once at start-up, read through typed getters
// that fall back to built-in defaults. Every getter looks its key up anew on each call.

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/config_error.h"

class Config {
public:
    // The process-wide instance used by the program.
    static Config& instance();
    // The settings with no file at all: each getter gives its built-in default. The getters hold
    // the one copy of every default; parts that need one before the configuration reaches them
    // (a model client before its time-outs are set) read it here.
    static const Config& defaults();

    Config() = default;
    // Starts from a ready document instead of a file (separate instances for tests).
    explicit Config(nlohmann::json document) : document_(std::move(document)) {}

    // Reads the document from path. False when the file cannot be opened or does not parse;
    // settings read before a parse error are kept.
    bool load(const std::string& path);

    // Checks every setting once, right after load() and before any other thread starts: a value
    // of the wrong type, or one that would be taken for something else (a time-out of 0, an
    // empty host), is reported on err, naming the key and the value, and dropped from the
    // document, so that its getter gives the default from then on, in every part of the program.
    void checkSettings(std::ostream& err = std::cerr);

    // The document's "web" object, or an empty object when it is missing or not an object.
    const nlohmann::json& webSection() const;

    // Each getter throws ConfigError when its key is present with a value of the wrong type.
    std::string getLlmBaseUrl() const;
    std::string getLlmModel() const;
    bool getDebugConversation() const;
    bool getEnableSummarization() const;
    int getPreserveRecentMessages() const;
    int getSlidingWindowTokens() const;

    int getMaxIterations() const;
    int getEmptyResponseRetries() const;

    int getCurlTimeoutSeconds() const;
    int getStreamTimeoutSeconds() const;

    int getMaxFileReadChars() const;

    std::vector<std::string> getApprovalRequired() const;
    std::vector<std::string> getEnabledToolsets() const;

    bool getWebEnabled() const;
    std::string getWebHost() const;
    int getWebPort() const;  // also throws ConfigError for a boolean and outside 1 to 65535
    std::string getApiToken() const;
    std::string getStaticDir() const;
    std::string getTemplatesDir() const;
    std::vector<std::string> getCorsAllowOrigins() const;
    bool getEnableExternalApi() const;
    nlohmann::json getExternalServices() const;
    int getRequestsPerMinute() const;
    bool getAccessLog() const;
    std::string getSessionDbPath() const;
    int getSessionMaxConcurrent() const;

private:
    const nlohmann::json* find(std::string_view dottedKey) const;
    void erase(std::string_view dottedKey);
    template <typename T>
    T get(std::string_view dottedKey, T fallback) const;

    nlohmann::json document_;  // null until loaded
};

// Whether url can be a model server's base URL: "http://" or "https://" (in any case) and a host.
bool isHttpUrl(std::string_view url);
