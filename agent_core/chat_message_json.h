#pragma once
// Conversation messages as JSON objects, the form in which session files and the session history
// of the HTTP API hold them. The model request is written apart (RequestWriter).

#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/conversation_types.h"

// {"content", "name" when set, "role", "tool_call_id" when set}.
nlohmann::json chatMessageToJson(const ChatMessage& message);

// The messages in order, as a JSON array; [] for none.
nlohmann::json chatMessagesToJson(const std::vector<ChatMessage>& messages);
