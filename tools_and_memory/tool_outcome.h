#pragma once
// The result of one executed (or denied) tool call.

#include <string>

struct ToolOutcome {
    std::string tool_call_id;
    std::string content;    // UTF-8: the tool's output or the error message
    bool is_error = false;  // no such tool, the tool threw, or the call was denied
};
