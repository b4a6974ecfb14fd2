#pragma once
// Parsing of JSON text that comes from outside (model replies, tool-call arguments, settings,
// session files, HTTP bodies). Deeply nested input would parse fine but later blow the stack in
// the recursive writer, so nesting past kMaxJsonDepth is refused as a parse error.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

inline constexpr std::size_t kMaxJsonDepth = 256;

// Strict parse of the whole text, like nlohmann::json::parse; throws json::parse_error for
// malformed or too deeply nested input.
nlohmann::json parseJson(std::string_view text);

// Like parseJson, but a failure gives a discarded value instead of an exception.
nlohmann::json parseJsonOrDiscarded(std::string_view text);

// Reads the first JSON value of text and ignores whatever follows it (the library's stream
// form), with the same nesting bound as parseJson. The value is built into document as it is
// read, so after a failure document keeps every member read before the error; a member cut off
// after its key is left out. Throws json::parse_error, or the library's out_of_range for a
// number too large.
void readFirstJsonValue(std::string_view text, nlohmann::json& document);

// Offset of the first bracket that opens level kMaxJsonDepth + 1, or npos when the text stays
// within the bound. Brackets inside strings do not count.
std::size_t findExcessiveNesting(std::string_view text);

// The parse error that parseJson throws for input nested too deeply at `offset`.
nlohmann::json::parse_error excessiveNestingError(std::size_t offset);
