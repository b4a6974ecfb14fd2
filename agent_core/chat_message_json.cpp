#include "agent_core/chat_message_json.h"

nlohmann::json chatMessageToJson(const ChatMessage& message) {
    nlohmann::json object = {{"role", message.role}, {"content", message.content}};
    if (message.tool_call_id) {
        object["tool_call_id"] = *message.tool_call_id;
    }
    if (message.name) {
        object["name"] = *message.name;
    }
    return object;
}

nlohmann::json chatMessagesToJson(const std::vector<ChatMessage>& messages) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChatMessage& message : messages) {
        list.push_back(chatMessageToJson(message));
    }
    return list;
}
