#pragma once
// A conversation history as JSON, so tests can compare whole histories in one assertion.

#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "agent_core/conversation_types.h"

inline nlohmann::json historyToJson(const std::vector<ChatMessage>& history) { return chatMessagesToJson(history); }
