/*
 * Converts conversation messages and their tool calls between the structs and JSON objects.
 * Writing goes from a message to an object and nests its calls through toolCallsToJson, where each
 * call's arguments become a JSON text string rather than an object. Reading reverses this and
 * parses each arguments string back into JSON. Required members are read with at(), so a missing
 * one throws the library's error.
 */
#include "agent_core/chat_message_json.h"

#include "platform/json_parse.h"

using nlohmann::json;

namespace {

// Reads one call in the chat-completions form: "id", "function.name" and "function.arguments" are
// required, and "type" is never checked.
ToolCall toolCallFromJson(const json& object) {
    const json& function = object.at("function");
    ToolCall call;
    call.id = object.at("id").get<std::string>();
    call.name = function.at("name").get<std::string>();
    // Arguments arrive as a string, e.g. "{\"path\":\"a.txt\"}", and are stored parsed.
    call.arguments = parseJson(function.at("arguments").get<std::string>());
    return call;
}

}  // namespace

std::string toolCallArgumentsText(const ToolCall& call) {
    // Null arguments are written as "{}", so the text a server gets is always a JSON object text.
    return call.arguments.is_null() ? std::string("{}") : call.arguments.dump();
}

json toolCallToJson(const ToolCall& call) {
    return {{"id", call.id},
            {"type", "function"},
            {"function", {{"name", call.name}, {"arguments", toolCallArgumentsText(call)}}}};
}

json toolCallsToJson(const std::vector<ToolCall>& calls) {
    json list = json::array();
    for (const ToolCall& call : calls) {
        list.push_back(toolCallToJson(call));
    }
    return list;
}

json chatMessageToJson(const ChatMessage& message) {
    json object = {{"role", message.role}, {"content", message.content}};
    // Optional members are written only when set, so a plain user message holds just "role" and
    // "content".
    if (message.tool_call_id) {
        object["tool_call_id"] = *message.tool_call_id;
    }
    if (message.name) {
        object["name"] = *message.name;
    }
    if (!message.tool_calls.empty()) {
        object["tool_calls"] = toolCallsToJson(message.tool_calls);
    }
    return object;
}

json chatMessagesToJson(const std::vector<ChatMessage>& messages) {
    json list = json::array();
    for (const ChatMessage& message : messages) {
        list.push_back(chatMessageToJson(message));
    }
    return list;
}

ChatMessage chatMessageFromJson(const json& object) {
    ChatMessage message;
    message.role = object.at("role").get<std::string>();
    message.content = object.at("content").get<std::string>();
    if (const auto id = object.find("tool_call_id"); id != object.end()) {
        message.tool_call_id = id->get<std::string>();
    }
    if (const auto name = object.find("name"); name != object.end()) {
        message.name = name->get<std::string>();
    }
    // A null "tool_calls" is treated the same as a missing one.
    if (const auto calls = object.find("tool_calls"); calls != object.end() && !calls->is_null()) {
        for (const json& call : calls->get<std::vector<json>>()) {  // the library's error for a non-array
            message.tool_calls.push_back(toolCallFromJson(call));
        }
    }
    return message;
}
