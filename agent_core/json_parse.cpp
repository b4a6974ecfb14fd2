/*
 * Guards JSON parsing against nesting too deep for the library to parse safely. A scan outside
 * strings counts open brackets and stops at the first that goes past kMaxJsonDepth, before the
 * library sees the text. parseJson then throws a parse error at that bracket; parseJsonOrDiscarded
 * returns a discarded value instead.
 */
#include "agent_core/json_parse.h"

#include <string>

using nlohmann::json;

std::size_t findExcessiveNesting(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return i;
                break;
            case ']':
            case '}':
                // Unmatched closers never take depth below zero; malformed text is left for the
                // parser to reject.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::string_view::npos;
}

json::parse_error excessiveNestingError(std::size_t offset) {
    // The position names the offending bracket, counted from one.
    return json::parse_error::create(
        101, offset + 1, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

json parseJson(std::string_view text) {
    const std::size_t offset = findExcessiveNesting(text);
    if (offset != std::string_view::npos) throw excessiveNestingError(offset);
    return json::parse(text);
}

json parseJsonOrDiscarded(std::string_view text) {
    // Deep nesting gives the same discarded value as any other parse failure.
    if (findExcessiveNesting(text) != std::string_view::npos) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}
