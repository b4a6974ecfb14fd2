#pragma once
// Plain value types in which a conversation travels between the model client, the conversation
// loop, the sessions and the console. A tool call is the tool layer's own type.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools_and_memory/tool_call.h"

struct ChatMessage {
    std::string role;
    std::string content;
    std::optional<std::string> tool_call_id;  // absent differs from present-and-empty
    std::optional<std::string> name;
    // For an "assistant" message: the tool calls its reply asked for. Servers accept a "tool"
    // message only after the assistant message that holds its call.
    std::vector<ToolCall> tool_calls = {};  // `= {}`: initialisations that leave it out stay quiet
};

struct LLMResponse {
    std::string content;
    std::vector<ToolCall> tool_calls;
    bool has_tool_calls = false;
};

// The numbers are printed in log lines and compared, so the order is fixed.
enum class LLMErrorType : std::int32_t {
    NetworkError = 0,
    Timeout = 1,
    AuthError = 2,
    RateLimited = 3,
    ServerError = 4,
    ParseError = 5,
    ContextOverflow = 6,
    None = 7,
};

struct LLMError {
    LLMErrorType type = LLMErrorType::None;
    std::string message;
    std::int32_t http_status = 0;
};

enum class StreamEventType : std::int32_t {
    Delta = 0,
    Tool = 1,
    ToolResult = 2,
};

struct StreamEvent {
    StreamEventType type = StreamEventType::Delta;
    std::string content;
    std::string tool_call_id;
    std::string tool_name;
    nlohmann::json tool_args;  // null by default
    std::string tool_result;
    bool is_error = false;
};

// Receives each event of a streamed turn; the event is valid only during the call.
using StreamCallback = std::function<bool(const StreamEvent&)>;
