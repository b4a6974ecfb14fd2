#include "plugins/web_browser/browse_arguments.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string stringMember(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int32_t countMember(const json& args, const char* key, std::int32_t fallback) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return fallback;
    // Integers of 32 bits are exact as a double; anything wider falls outside the range below.
    const double value = it->get<double>();
    if (!(value >= 0) || value >= 2147483648.0) return fallback;
    return static_cast<std::int32_t>(value);  // a fraction is cut toward zero
}

double secondsMember(const json& args, const char* key, double fallback) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    return value >= 0 ? value : fallback;
}

}  // namespace

std::optional<BrowseArguments> readBrowseArguments(std::string_view argsJson) {
    const json args = json::parse(argsJson, nullptr, false);
    if (!args.is_object()) return std::nullopt;  // a parse failure is no object either
    return BrowseArguments{stringMember(args, "url"), secondsMember(args, "timeout", kDefaultTimeoutSeconds),
                           countMember(args, "max_length", kDefaultMaxLength), stringMember(args, "user_agent")};
}
