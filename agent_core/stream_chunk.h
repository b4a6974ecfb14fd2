#pragma once
// What the data of one event of a streamed reply carries for the client: the tool-call
// fragments, the text piece and whether the choice has finished, or the failure the server
// reports. Read either from a parsed JSON value or, for the common shapes, straight from the
// text without building one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// One element of a delta's "tool_calls".
struct ToolCallFragment {
    // Absent when the fragment has none (some servers send none); negative: a fragment to skip
    // (negative, or beyond 32 bits).
    std::optional<std::int64_t> index;
    std::optional<std::string> id;    // "id" when it is a string
    bool has_function = false;        // "function" is an object
    std::optional<std::string> name;  // "function"."name" when it is a string
    std::optional<std::string> arguments;

    bool operator==(const ToolCallFragment&) const = default;
};

struct StreamChunk {
    std::vector<ToolCallFragment> fragments;  // in order; merged before the text is handed on
    std::string text;                         // "content" when a string, else "reasoning_content"
    bool finished = false;                    // "finish_reason" is there and not null
    // Set when the data is an object with a non-null "error" member: the server gave up after
    // its 200 header. Holds the error's "message", or the whole error value as compact JSON
    // when it has no string "message"; data with an error carries nothing else.
    std::optional<std::string> error;

    bool operator==(const StreamChunk&) const = default;
};

// The chunk of parsed data; anything that is not an object with an "error" or with a non-empty
// "choices" array whose first element is an object carries nothing. A fragment that cannot be read abandons the
// rest of the data: the fragments before it are kept, the text and the finish are not.
StreamChunk readStreamChunk(const nlohmann::json& value);

// The same chunk read straight from the JSON text, for data of the shapes servers send
// (no escapes in keys, no exponents, shallow nesting, tracked members at most once, no "error").
// Gives nullopt for any other text, valid or not; readStreamChunk of the parsed text then decides.
// Whenever it gives a chunk, that chunk equals readStreamChunk(parseJsonOrDiscarded(text)).
std::optional<StreamChunk> scanStreamChunk(std::string_view text);
