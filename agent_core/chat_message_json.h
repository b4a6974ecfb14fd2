#pragma once
// Conversation messages as JSON objects, the form in which session files and the session history
// of the HTTP API hold them. The model request is written apart (RequestWriter) but writes the
// tool calls in the same form.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/conversation_types.h"

// The arguments as the JSON text that model servers send and take back; "{}" for none (null).
std::string toolCallArgumentsText(const ToolCall& call);

// {"function": {"arguments": <arguments text>, "name"}, "id", "type": "function"}: the
// chat-completions form of a call.
nlohmann::json toolCallToJson(const ToolCall& call);
// The calls in order, as a JSON array.
nlohmann::json toolCallsToJson(const std::vector<ToolCall>& calls);

// {"content", "name" when set, "role", "tool_call_id" when set, "tool_calls" when there are any}.
nlohmann::json chatMessageToJson(const ChatMessage& message);

// The messages in order, as a JSON array; [] for none.
nlohmann::json chatMessagesToJson(const std::vector<ChatMessage>& messages);

// Reads a message written by chatMessageToJson: "role" and "content" strings are required,
// "tool_call_id", "name" and "tool_calls" optional (a null "tool_calls" holds none), other
// members are ignored. Throws the JSON library's errors for a member of the wrong type or an
// arguments text that is not JSON.
ChatMessage chatMessageFromJson(const nlohmann::json& object);
