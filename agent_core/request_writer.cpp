/*
 * Builds the request body by reusing a cached JSON form of each message, matched by position, and
 * writing only the messages that changed, then adding model, stream flag and tools in sorted key
 * order. appendJsonString reproduces the JSON library's string escaping, so the joined text
 * matches a whole-document dump.
 */
#include "agent_core/request_writer.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "platform/text_encoding.h"

using nlohmann::json;

namespace {

// The length check comes first so that most differing messages are rejected before their full
// contents are compared.
bool sameMessage(const ChatMessage& a, const ChatMessage& b) {
    return a.content.size() == b.content.size() && a.role == b.role && a.tool_call_id == b.tool_call_id &&
           a.name == b.name && a.content == b.content && a.tool_calls == b.tool_calls;
}

// {"content":..,"name":..,"role":..,"tool_call_id":..,"tool_calls":[..]}: the library's sorted
// key order.
std::string writeMessage(const ChatMessage& message) {
    std::string out;
    out.reserve(message.content.size() + message.role.size() + 32);
    out += "{\"content\":";
    appendJsonString(out, message.content);
    if (message.name) {
        out += ",\"name\":";
        appendJsonString(out, *message.name);
    }
    out += ",\"role\":";
    appendJsonString(out, message.role);
    if (message.tool_call_id) {
        out += ",\"tool_call_id\":";
        appendJsonString(out, *message.tool_call_id);
    }
    if (!message.tool_calls.empty()) {
        out += ",\"tool_calls\":";
        out += toolCallsToJson(message.tool_calls).dump();
    }
    out += '}';
    return out;
}

}  // namespace

// Invalid UTF-8 goes to the library only so that it throws its own error. Valid text is copied in
// runs between the bytes that need escaping.
void appendJsonString(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) {
        out += json(std::string(text)).dump();  // throws the library's own error
        return;
    }
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x20 upward, other than quote and backslash, are copied raw, and that
        // includes every byte of a multi-byte UTF-8 character.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[7];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::string RequestWriter::write(const std::string& model, const std::vector<ChatMessage>& messages,
                                 const std::vector<ToolDefinition>& tools, bool stream) {
    std::vector<std::pair<ChatMessage, std::string>> next;
    next.reserve(messages.size());
    try {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Reuse needs an equal message at the same index, so one message inserted at the front
            // makes every later message be written again.
            if (i < written_.size() && sameMessage(written_[i].first, messages[i])) {
                next.push_back(std::move(written_[i]));
            } else {
                next.emplace_back(messages[i], writeMessage(messages[i]));
            }
        }
    } catch (...) {
        // Entries already moved into next leave moved-from pairs behind, so the whole cache is
        // dropped and the next call writes every message again.
        written_.clear();  // some entries were moved out
        throw;
    }
    written_ = std::move(next);

    // This size only sets the reservation: 64 bytes cover the fixed keys, plus one comma per
    // message.
    std::size_t size = 64 + model.size();
    for (const auto& entry : written_) size += entry.second.size() + 1;
    std::string out;
    out.reserve(size);
    out += "{\"messages\":[";
    for (std::size_t i = 0; i < written_.size(); ++i) {
        if (i > 0) out += ',';
        out += written_[i].second;
    }
    out += "],\"model\":";
    appendJsonString(out, model);
    out += stream ? ",\"stream\":true" : ",\"stream\":false";
    if (!tools.empty()) {
        json tool_list = json::array();
        for (const ToolDefinition& tool : tools) {
            tool_list.push_back(
                {{"type", "function"},
                 {"function",
                  {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
        }
        // tool_choice and tools follow stream so the keys stay in sorted order.
        out += ",\"tool_choice\":\"auto\",\"tools\":";
        out += tool_list.dump();
    }
    out += '}';
    return out;
}
