#pragma once
// A setting that is present in the configuration but holds a value of the wrong type.

#include <stdexcept>
#include <string>
#include <utility>

class ConfigError : public std::runtime_error {
public:
    // libraryMessage is the JSON library's own type-error text, so the user sees what was found.
    ConfigError(std::string key, const std::string& libraryMessage)
        : std::runtime_error("config key " + key + ": " + libraryMessage), key_(std::move(key)) {}

    // The dotted key, e.g. "web.port".
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};
