#pragma once
// One tool call as the model asked for it: the tool executor runs it, the conversation keeps it
// in the assistant message that asked.

#include <string>

#include <nlohmann/json.hpp>

struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;  // null by default

    bool operator==(const ToolCall&) const = default;
};
