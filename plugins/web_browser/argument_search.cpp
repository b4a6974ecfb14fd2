/*
 * Finds values in the argument text by substring search: the quoted key, then the next ':', then a
 * quoted string or the next run of digits.
 */
#include "plugins/web_browser/argument_search.h"

#include <limits>

namespace {

// Position just after the ':' that follows the first quoted occurrence of key, or npos.
std::size_t valueStart(std::string_view args, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t keyAt = args.find(quoted);
    if (keyAt == std::string_view::npos) return std::string_view::npos;
    // The colon is the first one anywhere after the key, not necessarily right after it.
    const std::size_t colon = args.find(':', keyAt + quoted.size());
    return colon == std::string_view::npos ? colon : colon + 1;
}

}  // namespace

std::string extractJsonString(std::string_view args, std::string_view key) {
    const std::size_t start = valueStart(args, key);
    if (start == std::string_view::npos) return {};
    const std::size_t open = args.find('"', start);
    if (open == std::string_view::npos) return {};
    const std::size_t close = args.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(args.substr(open + 1, close - open - 1));
}

std::int32_t extractJsonInt(std::string_view args, std::string_view key, std::int32_t fallback) {
    const std::size_t start = valueStart(args, key);
    if (start == std::string_view::npos) return fallback;
    // The first digit anywhere after the colon, even past other members. In {"n": "x", "m": 7},
    // the key n yields 7.
    const std::size_t first = args.find_first_of("0123456789", start);
    if (first == std::string_view::npos) return fallback;
    std::int64_t value = 0;
    for (std::size_t i = first; i < args.size() && args[i] >= '0' && args[i] <= '9'; ++i) {
        value = value * 10 + (args[i] - '0');
        // Checked after each digit, so value stays at most 2^31-1 before the next multiply and the
        // int64 cannot overflow. For example, "2147483648" returns fallback.
        if (value > std::numeric_limits<std::int32_t>::max()) return fallback;
    }
    return static_cast<std::int32_t>(value);
}
