#pragma once
// Runs one tool call through the tool registry and makes its output safe for the history:
// valid UTF-8 and of bounded size.

#include <cstddef>
#include <string>
#include <string_view>

#include "tools_and_memory/tool_call.h"
#include "tools_and_memory/tool_outcome.h"

class ToolRegistry;

inline constexpr std::size_t kMaxToolOutputBytes = 100000;

// A tool's output as a conversation or a caller keeps it: valid UTF-8 (bytes that are not are
// decoded as legacy text), cut to kMaxToolOutputBytes with the truncation marker.
std::string cleanToolOutput(const std::string& output);

// How many bytes of a valid UTF-8 output the cut keeps: all of it up to kMaxToolOutputBytes,
// else the bytes up to that limit and the whole of a character that the limit splits, so that
// a page of whole characters read with a limit of kMaxToolOutputBytes passes whole.
std::size_t keptToolOutputBytes(std::string_view validOutput);

// Stateless apart from the registry it runs through; safe to call from several threads at once.
class ToolExecutor {
public:
    ToolExecutor() = default;  // runs through ToolRegistry::instance()
    explicit ToolExecutor(const ToolRegistry& registry) : registry_(&registry) {}

    ToolOutcome execute(const ToolCall& call) const;

private:
    const ToolRegistry* registry_ = nullptr;  // null: the process's registry
};
