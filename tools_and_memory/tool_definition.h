#pragma once
// A tool as offered to the model, and the function that runs it.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // JSON Schema of the arguments
    std::string toolset = "core";
    bool requires_approval = false;
};

// Takes the call's arguments, returns the result text (UTF-8).
using ToolHandler = std::function<std::string(const nlohmann::json&)>;
