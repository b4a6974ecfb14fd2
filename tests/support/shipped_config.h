#pragma once
// The configuration file as the repository ships it. A user sets their own model server, model
// or port in the working copy of config/config.json, so tests of the shipped values read the
// text that git holds for the checkout (HEAD) instead: a clean checkout reads the same bytes.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ShippedConfig {
    std::optional<nlohmann::json> document;  // the committed file, parsed
    std::string failure;                     // why there is none: a failure of the test
    std::string skipReason;                  // why it cannot be read here (no git checkout)
};

ShippedConfig readShippedConfig();
