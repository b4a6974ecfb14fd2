#pragma once
// The web_browser tool's arguments, read from their JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::int32_t kDefaultTimeoutSeconds = 15;
inline constexpr std::int32_t kDefaultMaxLength = 5000;

struct BrowseArguments {
    std::string url;                                  // "" when missing or not a string
    double timeout_seconds = kDefaultTimeoutSeconds;  // as given, never negative
    std::int32_t max_length = kDefaultMaxLength;
    std::string user_agent;  // "" when missing or not a string
};

// The members of a JSON object text. A number that is missing, null, of another type or negative
// gives its default. max_length beyond 32 bits gives its default too, and its fraction is cut
// toward zero; the timeout is kept as given, for the call to bound. nullopt when the text is not
// a JSON object.
std::optional<BrowseArguments> readBrowseArguments(std::string_view argsJson);
