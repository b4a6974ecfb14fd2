/*
 * Checks that RequestWriter and appendJsonString produce, byte for byte, the same text as
 * nlohmann::json's dump of the same request. fullWrite builds that reference from scratch with the
 * library. The tests compare the two for single strings, including malformed UTF-8, which must
 * throw the library's exact error. They also compare them for one writer reused across a long
 * history that grows, is compressed, edited, cleared and hit by a failing write, and for how an
 * assistant's tool calls are written.
 */
#include "agent_core/request_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The request as the JSON library writes it from scratch.
std::string fullWrite(const std::string& model, const std::vector<ChatMessage>& messages,
                      const std::vector<ToolDefinition>& tools, bool stream) {
    json list = json::array();
    for (const ChatMessage& m : messages) {
        json entry = {{"role", m.role}, {"content", m.content}};
        // Only engaged optionals become fields, so an engaged empty string still writes an empty
        // value.
        if (m.tool_call_id) entry["tool_call_id"] = *m.tool_call_id;
        if (m.name) entry["name"] = *m.name;
        for (const ToolCall& call : m.tool_calls) {
            entry["tool_calls"].push_back(
                {{"id", call.id},
                 {"type", "function"},
                 {"function",
                  {{"name", call.name}, {"arguments", call.arguments.is_null() ? "{}" : call.arguments.dump()}}}});
        }
        list.push_back(entry);
    }
    // The library's default object sorts keys, so insertion order here does not matter: dump gives
    // "messages", "model", "stream".
    json document = {{"model", model}, {"stream", stream}, {"messages", list}};
    if (!tools.empty()) {
        json tool_list = json::array();
        for (const ToolDefinition& t : tools) {
            tool_list.push_back(
                {{"type", "function"},
                 {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
        }
        document["tools"] = tool_list;
        // Both keys appear only when there is at least one tool.
        document["tool_choice"] = "auto";
    }
    return document.dump();
}

TEST(RequestWriter, EscapesStringsAsTheJsonLibrary) {
    std::string everyAscii;
    for (int c = 1; c < 128; ++c) everyAscii += static_cast<char>(c);
    // The inputs cover every non-NUL ASCII byte, an embedded NUL, multi-byte and four-byte
    // characters, U+2028 and the control characters that need escapes.
    for (const std::string& text : {std::string(), everyAscii, std::string("a\0b", 3),
                                    std::string("Grüße 世界 🎉\u2028"), std::string("\"\\/\b\f\n\r\t\x1f\x7f")}) {
        std::string out;
        appendJsonString(out, text);
        EXPECT_EQ(out, json(text).dump());
    }
    for (const std::string& bad : {std::string("caf\xE9"), std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
                                   std::string("ok \xF4\x90\x80\x80")}) {
        std::string out;
        std::string expected;
        try {
            (void)json(bad).dump();
        } catch (const json::type_error& e) {
            // The expected text is taken from the library itself, so the writer must throw the
            // same exception type with the same message.
            expected = e.what();
        }
        try {
            appendJsonString(out, bad);
            // Reaching this line means appendJsonString accepted a malformed string.
            ADD_FAILURE() << "no error for " << bad;
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(RequestWriter, HistoryThatGrowsIsCompressedAndClearedWritesTheSameBytes) {
    const ToolDefinition tool{"read_file", "Reads \"a\" file.", json{{"type", "object"}}};
    // One writer serves every write. Each check compares it with a full write, so nothing it keeps
    // from earlier requests may change the bytes.
    RequestWriter writer;
    std::vector<ChatMessage> history;
    const auto check = [&](const std::vector<ToolDefinition>& tools, bool stream) {
        std::vector<ChatMessage> request = {{"system", "You help.\n", {}, {}}};
        request.insert(request.end(), history.begin(), history.end());
        ASSERT_EQ(writer.write("m\"odel", request, tools, stream), fullWrite("m\"odel", request, tools, stream));
    };
    for (int turn = 0; turn < 40; ++turn) {
        const std::string n = std::to_string(turn);
        history.push_back({"user", "question " + n + " \t\x01 ü", {}, {}});
        check({tool}, turn % 2 == 0);
        history.push_back(
            {"assistant", "", {}, {}, {{"call_" + n, "read_file", json{{"path", "a\"" + n}}}, {"", "ls", {}}}});
        history.push_back({"tool", "out\\" + n, "call_" + n, "read_file"});
        history.push_back({"tool", "", std::string(), std::string()});
        check({tool}, false);
        history.push_back({"assistant", "answer " + n, {}, {}});
        check({}, true);
        if (turn % 10 == 9) {  // a compression: a summary ahead of the newest messages
            // On turns 9, 19, 29 and 39, the last three messages are kept and a summary goes in
            // front of them.
            history.erase(history.begin(), history.end() - 3);
            history.insert(history.begin(), {"system", "[summary " + n + "]", {}, {}});
            check({tool}, false);
        }
        if (turn == 25) history.back().content += " edited";  // a message changed in place
        if (turn == 26) {
            // Only a call's arguments changed.
            history[history.size() - 4].tool_calls[0].arguments["path"] = "b";
            check({}, false);
        }
    }
    history.clear();
    check({}, false);
    history.push_back({"user", "fresh", {}, {}});
    check({tool}, true);
    // A message that cannot be written throws and leaves the writer usable.
    history.push_back({"user", "caf\xE9", {}, {}});
    std::vector<ChatMessage> bad = history;
    // A failing write must throw the library's type_error. The next check shows the writer still
    // matches a full write afterwards.
    EXPECT_THROW(writer.write("m", bad, {}, false), json::type_error);
    history.pop_back();
    check({}, false);
}

// The calls go back in the chat-completions form, the arguments as a JSON text.
TEST(RequestWriter, WritesAnAssistantMessagesToolCalls) {
    RequestWriter writer;
    const std::vector<ChatMessage> messages = {
        {"assistant", "", {}, {}, {{"c1", "read_file", json{{"path", "a.txt"}, {"max", 2}}}}},
        {"tool", "text", "c1", "read_file"},
    };
    // Arguments are written as an escaped JSON string with sorted keys, followed by "name"; the
    // tool reply carries "name" and "tool_call_id".
    EXPECT_EQ(
        writer.write("m", messages, {}, false),
        R"({"messages":[{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":)"
        R"("{\"max\":2,\"path\":\"a.txt\"}","name":"read_file"},"id":"c1","type":"function"}]},)"
        R"({"content":"text","name":"read_file","role":"tool","tool_call_id":"c1"}],"model":"m","stream":false})");
}

}  // namespace
