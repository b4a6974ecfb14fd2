#pragma once
// A setting that is present in the configuration but holds a value of the wrong type, or one
// that start-up does not accept (out of range).

#include <stdexcept>
#include <string>
#include <utility>

class ConfigError : public std::runtime_error {
public:
    // problem is the JSON library's own type-error text, so the user sees what was found, or
    // names the value that is refused and why.
    ConfigError(std::string key, const std::string& problem)
        : std::runtime_error("config key " + key + ": " + problem), key_(std::move(key)) {}

    // The dotted key, e.g. "web.port".
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// The warning for a setting whose default is used in place of its value.
inline std::string defaultUsedWarning(const ConfigError& error) {
    return std::string("Warning: ") + error.what() + " - using the default for " + error.key();
}
