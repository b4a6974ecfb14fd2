#pragma once
// Writes the chat-completions request document as the JSON library would (sorted keys, compact,
// raw UTF-8), without rewriting the whole history each time: the written form of each message
// is kept until the message at that position changes. Used by one thread at a time.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/conversation_types.h"
#include "tools_and_memory/tool_definition.h"

class RequestWriter {
public:
    // The request body; throws the JSON library's type error for text that is not valid UTF-8.
    std::string write(const std::string& model, const std::vector<ChatMessage>& messages,
                      const std::vector<ToolDefinition>& tools, bool stream);

private:
    std::vector<std::pair<ChatMessage, std::string>> written_;  // by position in the last request
};

// Appends text as a JSON string exactly as the JSON library writes it; throws its type error
// (316) for text that is not valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);
