#pragma once
// The web_browser tool's arguments, read from their JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::int32_t kDefaultTimeoutSeconds = 15;
inline constexpr std::int32_t kDefaultMaxLength = 5000;

struct BrowseArguments {
    std::string url;  // "" when missing or not a string
    std::int32_t timeout_seconds = kDefaultTimeoutSeconds;
    std::int32_t max_length = kDefaultMaxLength;
    std::string user_agent;  // "" when missing or not a string
};

// The members of a JSON object text. A number that is missing, null, of another type, negative or
// beyond 32 bits gives its default; a fraction is cut toward zero. nullopt when the text is not
// a JSON object.
std::optional<BrowseArguments> readBrowseArguments(std::string_view argsJson);
