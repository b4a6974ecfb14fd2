#pragma once
// A conversation history as JSON, so tests can compare whole histories in one assertion.

#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/conversation_types.h"

inline nlohmann::json historyToJson(const std::vector<ChatMessage>& history) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChatMessage& m : history) {
        nlohmann::json object = {{"role", m.role}, {"content", m.content}};
        if (m.tool_call_id) object["tool_call_id"] = *m.tool_call_id;
        if (m.name) object["name"] = *m.name;
        list.push_back(object);
    }
    return list;
}
