/*
 * Drives LLMClient::chatStream against a FakeModelServer that replays scripted server-sent-event
 * bodies, optionally cut into separate writes. Each test checks the pieces handed to onDelta, the
 * content and tool calls returned, and what getLastError reports. A table of cases covers
 * event-stream framing, the [DONE] marker, the assembly of tool-call fragments, error lines inside
 * a 200 stream and HTTP error statuses. Another test calls sseWriteCallback directly with every
 * two-way cut of one body and with one byte per block, and expects the same result each time. The
 * remaining tests cover the request sent, invalid UTF-8, timeouts, the reset of the last error,
 * the reply size bound, and exceptions thrown from onDelta and the abort check.
 */
#include "agent_core/llm_client.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model_server.h"

namespace {

using nlohmann::json;
using Reply = FakeModelServer::Reply;

// Wraps one text piece as a complete event; tool() below does the same for one tool-call fragment
// at the given index, so table rows read as a sequence of events.
std::string text(const std::string& piece) { return FakeModelServer::sseEvent(FakeModelServer::textChunk(piece)); }

std::string tool(int index, const std::string& id, const std::string& name, const std::string& arguments) {
    return FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(index, id, name, arguments));
}

// A data line with the given delta (a raw JSON text) and optional extra choice members.
std::string deltaLine(const std::string& delta, const std::string& extra = "") {
    // The line is written by hand so a case can send deltas the server helpers cannot build, such
    // as null content or a fragment without an index. The extra text lands inside the choice
    // object after the delta; for example, extra ",\"finish_reason\":\"stop\"" puts a finish
    // reason next to the delta.
    return R"(data: {"choices":[{"index":0,"delta":)" + delta + extra + "}]}\n\n";
}

// The tool calls as [[id, name, arguments], ...] so a table can state them in one line.
json callsOf(const LLMResponse& response) {
    json calls = json::array();
    // Arguments stay JSON values, so a call whose arguments never arrived compares as null rather
    // than as an empty object.
    for (const ToolCall& call : response.tool_calls) calls.push_back({call.id, call.name, call.arguments});
    return calls;
}

struct StreamResult {
    LLMResponse response;
    std::vector<std::string> deltas;
};

// Sends one user message "hi" with no tools and records every piece. With the default -1 the
// callback always returns true. With stopAfter 1, the first piece makes the size 1, and 1 < 1 is
// false, so onDelta returns false right away.
StreamResult streamOnce(LLMClient& client, int stopAfter = -1) {
    StreamResult result;
    result.response = client.chatStream({{"user", "hi", {}, {}}}, {}, [&](const std::string& piece) {
        result.deltas.push_back(piece);
        return stopAfter < 0 || static_cast<int>(result.deltas.size()) < stopAfter;
    });
    return result;
}

// One row of the table below; rows are aggregate-initialised in member order, and message is the
// only member a row may leave out.
struct StreamCase {
    std::string name;
    int status;
    std::string body;
    std::vector<std::size_t> splits;  // byte offsets where the server starts a new write
    int stop_after;                   // onDelta returns false on this call; -1 never
    // The pieces onDelta must receive, in order; a failed call still lists the pieces handed on
    // before it failed.
    std::vector<std::string> deltas;
    std::string content;  // the returned content
    // Expected calls in the [id, name, arguments] form that callsOf produces; an empty array means
    // the response must carry no call.
    json calls;
    // None means success; the loop then also expects an empty message and an http_status of 0.
    LLMErrorType error;
    std::string message = {};  // getLastError's message where the content does not give it
};

TEST(LLMClientStream, ParsesRawEventStreams) {
    const std::string done = FakeModelServer::sseDone();
    const std::string split_event = text("hello");
    const std::string overflow = R"({"error":"maximum context length exceeded"})";
    // 70000 bytes is longer than the 65536 bytes the 503 case expects to keep before the
    // truncation note.
    const std::string long_body(70000, 'x');
    const std::string a_chunk = FakeModelServer::textChunk("a").dump();
    const std::string b_chunk = FakeModelServer::textChunk("b").dump();
    // Placed after [DONE] in the first case, this line shows that an error arriving after the end
    // marker is ignored.
    const std::string error_line = "data: {\"error\":{\"message\":\"late\"}}\n\n";
    // The JSON parser's own text for the argument "{oops"; the expected content and message embed
    // it verbatim after their prefixes.
    const std::string oops_error =
        "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
        "invalid literal; last read: '{o'; expected string literal";
    const auto none = LLMErrorType::None;
    const json no_calls = json::array();
    // clang-format off
    const std::vector<StreamCase> cases = {
        // "[DONE]" ends the stream: nothing after it counts, neither text nor a tool call nor an error.
        {"done then more lines", 200, text("a") + done + text("b") + tool(0, "c1", "f", "{}") + error_line, {}, -1,
         {"a"}, "a", no_calls, none},
        {"done split over two writes", 200, text("a") + done + text("b"), {text("a").size() + 3}, -1, {"a"}, "a",
         no_calls, none},
        // Event-stream framing: one optional blank after the colon, CR, LF or CRLF ending a line, the
        // data lines of one event joined by a line feed, comments and other fields ignored.
        {"data: without the blank, or with two", 200,
         "data:" + a_chunk + "\n\ndata:  " + b_chunk + "\n\ndata:  [DONE]\n\ndata:[DONE]\n\n" + text("late"), {}, -1,
         {"a", "b"}, "ab", no_calls, none},
        {"CRLF line ends", 200, "data: " + a_chunk + "\r\n\r\ndata: [DONE]\r\n\r\n" + text("b"), {}, -1, {"a"}, "a",
         no_calls, none},
        {"CR line ends, CRLF split between writes", 200,
         "data: " + a_chunk + "\r\rdata: " + b_chunk + "\r\n\r\ndata: [DONE]\r\r",
         {a_chunk.size() + 14 + b_chunk.size() + 1, a_chunk.size() + 14 + b_chunk.size() + 3}, -1, {"a", "b"}, "ab",
         no_calls, none},
        {"an event over several data lines", 200,
         "data: {\"choices\":[{\"delta\":\ndata:{\"content\":\"a\"}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"b\n\ndata: c\"}}]}\n\n"
         "data\ndata: [DONE]\n\n" + done,
         {}, -1, {"a"}, "a", no_calls, none},
        {"comments and other fields inside an event", 200,
         ": keep-alive\nevent: chunk\nid: 7\ndata: " + a_chunk + "\nretry: 10\ndata2: x\n\n" + done, {}, -1,
         {"a"}, "a", no_calls, none},
        {"an event without its blank line is not dispatched", 200, text("a") + "data: [DONE]\n", {}, -1, {"a"},
         "Error: stream ended before the reply was complete", no_calls, LLMErrorType::ServerError},
        {"a line split over two writes", 200, split_event + text("!") + done, {split_event.size() / 2}, -1, {"hello", "!"},
         "hello!", no_calls, none},
        {"last line without line feed", 200,
         text("a") + deltaLine("{}", R"(,"finish_reason":"stop")") + "data: " + b_chunk, {}, -1, {"a"}, "a", no_calls,
         none},
        {"null content gives way to reasoning", 200, deltaLine(R"({"content":null,"reasoning_content":"think"})") + done, {},
         -1, {"think"}, "think", no_calls, none},
        {"empty content hides reasoning", 200, deltaLine(R"({"content":"","reasoning_content":"x"})") + text("y") + done, {},
         -1, {"y"}, "y", no_calls, none},
        {"finish_reason stop after the piece of its line", 200,
         deltaLine(R"({"content":"a"})", R"(,"finish_reason":"stop")") + text("b"), {}, -1, {"a"}, "ab", no_calls,
         none},
        {"onDelta returning false", 200, text("a") + text("b") + text("c") + done, {}, 1, {"a"}, "abc", no_calls, none},
        {"fragments without index go to the first call", 200,
         deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"x\""}}]})") +
             deltaLine(R"({"tool_calls":[{"function":{"arguments":":1}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c1", "f", {{"x", 1}}}}), none},
        // An index that no fragment filled is no call; a call that ends without a name is no call
        // of any tool: the reply fails, as for arguments that are not JSON.
        {"first fragment with index 1", 200, tool(1, "c2", "g", "{}") + done, {}, -1, {}, "",
         json::array({{"c2", "g", json::object()}}), none},
        {"a call that never gets a name", 200, tool(0, "c1", "f", "{}") + tool(1, "c2", "", "{}") + done, {}, -1, {},
         "Error parsing response: tool call 1 has no name", no_calls, LLMErrorType::ParseError,
         "parse error: tool call 1 has no name"},
        // Fragments at one index continue that call whatever their id: servers repeat the id (and
        // name) on every fragment, send them empty, or send another id after the first fragment.
        {"a repeated id continues the call", 200,
         tool(0, "c1", "f", R"({"a":)") + tool(0, "c1", "", "1,") + tool(0, "c1", "f", R"("b":2})") +
             tool(1, "c2", "g", "{") +
             deltaLine(R"({"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c1", "f", {{"a", 1}, {"b", 2}}}, {"c2", "g", json::object()}}), none},
        {"a second id at one index continues the call", 200,
         tool(0, "c1", "f", R"({"a":)") + tool(0, "c2", "", "1,") + tool(0, "c3", "", R"("b":2})") +
             tool(1, "d1", "g", "[") + tool(1, "d2", "h", "]") + done,
         {}, -1, {}, "", json::array({{"c3", "f", {{"a", 1}, {"b", 2}}}, {"d2", "h", json::array()}}), none},
        {"an id arriving after the first fragment names the call", 200,
         deltaLine(R"({"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\""}}]})") +
             tool(0, "c1", "", ":1}") + done,
         {}, -1, {}, "", json::array({{"c1", "f", {{"a", 1}}}}), none},
        // Servers that send no "index": calls of one event are separate calls, in order, and a later
        // fragment continues the call opened last unless it brings another id and a name once that
        // call's arguments are whole JSON.
        {"parallel calls without an index in one event", 200,
         deltaLine(R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
                   R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c1", "f", json::object()}, {"c2", "g", {{"a", 1}}}}), none},
        {"parallel calls without an index or an id in one event", 200,
         deltaLine(R"({"tool_calls":[{"function":{"name":"f","arguments":"{}"}},)"
                   R"({"function":{"name":"g","arguments":"{\"a\":1}"}}]})") + done,
         {}, -1, {}, "", json::array({{"", "f", json::object()}, {"", "g", {{"a", 1}}}}), none},
        {"the id and the name on every fragment without an index", 200,
         deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"{\"path\": \""}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"x.t"}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"xt\"}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c1", "read_file", {{"path", "x.txt"}}}}), none},
        {"a new id and the name on every fragment without an index", 200,
         deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"{\"path\": \""}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c2","function":{"name":"read_file","arguments":"x.t"}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c3","function":{"name":"read_file","arguments":"xt\"}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c3", "read_file", {{"path", "x.txt"}}}}), none},
        {"calls without an index over several events", 200,
         deltaLine(R"({"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c1","function":{"arguments":":1}"}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c2","function":{"name":"g","arguments":"{\"b\":"}}]})") +
             deltaLine(R"({"tool_calls":[{"id":"c3","function":{"arguments":"2}"}}]})") + done,
         {}, -1, {}, "", json::array({{"c1", "f", {{"a", 1}}}, {"c3", "g", {{"b", 2}}}}), none},
        // A server that sends every call at index 0, each whole with its own id and name.
        {"whole calls at one index", 200,
         tool(0, "c1", "f", "{}") + tool(0, "c2", "g", R"({"b":2})") + tool(0, "c3", "f", "{") + tool(0, "", "", "}") +
             done,
         {}, -1, {}, "",
         json::array({{"c1", "f", json::object()}, {"c2", "g", {{"b", 2}}}, {"c3", "f", json::object()}}), none},
        // Whole arguments and then another id open a second call even before the first has a name;
        // a call of no tool fails the reply.
        {"a name after whole arguments at one index", 200,
         deltaLine(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{}"}}]})") +
             deltaLine(R"({"tool_calls":[{"index":0,"id":"c2","function":{"name":"f"}}]})") + done,
         {}, -1, {}, "Error parsing response: tool call 0 has no name", no_calls, LLMErrorType::ParseError,
         "parse error: tool call 0 has no name"},
        {"empty arguments stay null", 200,
         deltaLine(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"f"}}]})") + done, {}, -1, {}, "",
         json::array({{"c1", "f", nullptr}}), none},
        // Arguments that are not JSON (cut by "length", say) fail the whole reply, as a whole reply's would.
        {"unparsable arguments fail the reply", 200,
         tool(0, "c1", "f", "{}") + tool(1, "c2", "g", "{oops") + tool(2, "c3", "h", R"({"n":1e400})") +
             deltaLine("{}", R"(,"finish_reason":"length")") + done,
         {}, -1, {}, "Error parsing response: " + oops_error, no_calls, LLMErrorType::ParseError,
         "parse error: " + oops_error},
        {"arguments with a number out of range", 200, tool(0, "c1", "f", R"({"n":1e400})") + done, {}, -1, {},
         "Error parsing response: [json.exception.out_of_range.406] number overflow parsing '1e400'", no_calls,
         LLMErrorType::ParseError, "parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"negative or far index touches nothing", 200,
         tool(-1, "bad", "x", "{}") + tool(1000, "far", "y", "{}") + tool(0, "c1", "f", "{}") + done, {}, -1, {}, "",
         json::array({{"c1", "f", json::object()}}), none},
        {"a fragment of the wrong type abandons the rest of its line", 200,
         deltaLine(R"({"content":"lost","tool_calls":[{"index":"0","id":"c1"}]})") + text("kept") + done, {}, -1, {"kept"},
         "kept", no_calls, none},
        {"unreadable events are skipped", 200,
         "data: {not json\n\n" + deltaLine("[1e400]") + R"(data: {"choices":[]})" + "\n\n" + R"(data: [1,2])" +
             "\n\n: comment\nevent: x\n\n" + text("ok") + done,
         {}, -1, {"ok"}, "ok", no_calls, none},
        // Failures the server reports after its 200 header, and streams that stop mid-reply: the
        // pieces stay handed on, but nothing of the call counts, least of all a cut tool call.
        {"an error line ends the call", 200,
         text("par") + tool(0, "c1", "f", R"({"p":)") +
             R"(data: {"error":{"message":"upstream overloaded","type":"server_error"}})" + "\n\n" + text("lost") + done,
         {}, -1, {"par"}, "Error: upstream overloaded", no_calls, LLMErrorType::ServerError},
        {"an error without a string message", 200, text("a") + R"(data: {"error":{"code":503,"message":null}})" + "\n\n",
         {}, -1, {"a"}, R"(Error: {"code":503,"message":null})", no_calls, LLMErrorType::ServerError},
        {"an error that tells an overflow", 200,
         R"(data: {"error":{"message":"maximum context length is 4096 tokens","type":"invalid_request_error"}})"
         "\n\n",
         {}, -1, {}, "Error: maximum context length is 4096 tokens", no_calls, LLMErrorType::ContextOverflow},
        {"a stream cut mid-reply", 200, text("par") + tool(0, "c1", "f", R"({"p":)"), {}, -1, {"par"},
         "Error: stream ended before the reply was complete", no_calls, LLMErrorType::ServerError},
        {"plain JSON instead of a stream", 200, FakeModelServer::completionBody("whole"), {}, -1, {},
         "Error: stream ended before the reply was complete", no_calls, LLMErrorType::ServerError},
        {"400 overflow without line feed", 400, overflow, {}, -1, {}, "Error: HTTP 400: " + overflow, no_calls,
         LLMErrorType::ContextOverflow},
        {"400 overflow ending in a line feed", 400, overflow + "\r\n", {}, -1, {}, "Error: HTTP 400: " + overflow,
         no_calls, LLMErrorType::ContextOverflow},
        {"400 over several lines keeps them all", 400, "bad request\ncontext_length exceeded\n", {5}, -1, {},
         "Error: HTTP 400: bad request\ncontext_length exceeded", no_calls, LLMErrorType::ContextOverflow},
        {"400 without keyword", 400, "bad request\n", {}, -1, {}, "Error: HTTP 400: bad request", no_calls,
         LLMErrorType::ServerError},
        {"413 from a proxy", 413, "<html>\n<h1>413 Request Entity Too Large</h1>\n</html>\n", {}, -1, {},
         "Error: HTTP 413: <html>\n<h1>413 Request Entity Too Large</h1>\n</html>", no_calls,
         LLMErrorType::ContextOverflow},
        {"500 that names the input length", 500, R"({"error":"the input length exceeds the context length"})", {}, -1,
         {}, R"(Error: HTTP 500: {"error":"the input length exceeds the context length"})", no_calls,
         LLMErrorType::ContextOverflow},
        {"a long error body is cut", 503, long_body, {}, -1, {},
         "Error: HTTP 503: " + long_body.substr(0, 65536) + "\n... (truncated)", no_calls, LLMErrorType::ServerError},
        {"401", 401, "denied", {}, -1, {}, "Error: HTTP 401: denied", no_calls, LLMErrorType::AuthError},
    };
    // clang-format on

    FakeModelServer server;
    // One server and one client serve every case in turn, so each case also checks that nothing
    // from the case before it leaks into getLastError or the response.
    LLMClient client(server.baseUrl(), "test-model");
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without splits send the body in one write and pass 0 as the last argument; rows
        // with splits pass 20.
        server.enqueue(Reply::streamBody(c.status, c.body, c.splits, c.splits.empty() ? 0 : 20));
        const StreamResult result = streamOnce(client, c.stop_after);
        EXPECT_EQ(result.deltas, c.deltas);
        EXPECT_EQ(result.response.content, c.content);
        EXPECT_EQ(callsOf(result.response), c.calls);
        // has_tool_calls must agree with the calls that survive, so a failed reply with a cut or
        // broken call reports none.
        EXPECT_EQ(result.response.has_tool_calls, !c.calls.empty());
        const LLMError error = client.getLastError();
        EXPECT_EQ(error.type, c.error);
        // A successful call leaves http_status at 0 even though the server answered 200.
        if (c.error == none) {
            EXPECT_EQ(error.message, "");
            EXPECT_EQ(error.http_status, 0);
        } else {
            // Rows without a message expect the content to be "Error: " followed by the error
            // message. Parse failures set message because their content starts "Error parsing
            // response: " while their message starts "parse error: ".
            if (c.message.empty()) {
                EXPECT_EQ("Error: " + error.message, c.content);
            } else {
                EXPECT_EQ(error.message, c.message);
            }
            // The status is the one the server sent, so an error line inside a stream reports 200
            // here.
            EXPECT_EQ(error.http_status, c.status);
        }
    }
}

// The parser sees blocks as libcurl cuts them; no cut may change what it makes of the stream,
// also not one between the CR and the LF of a line end.
TEST(LLMClientStream, AnySplitOfTheBodyGivesTheSameResult) {
    // The body mixes multi-byte UTF-8, CRLF line ends, an event whose data lines end in a lone CR,
    // a tool call in two fragments, a comment line and a "data:" field without a blank. It closes
    // with [DONE] and then a tail that must not count. Cuts inside a multi-byte character or
    // between CR and LF must still yield the same pieces.
    const std::string body = text("Grüße ") + "data: " + FakeModelServer::textChunk("世界").dump() + "\r\n\r\n" +
                             "data: {\"choices\":[{\"delta\":\rdata:{\"content\":\"!\"}}]}\r\r" +
                             tool(0, "c1", "f", R"({"p":)") + tool(0, "c1", "", R"("x"})") + ": note\n" +
                             "data:" + FakeModelServer::textChunk("?").dump() + "\n\n" + FakeModelServer::sseDone() +
                             text("tail");
    // Each run starts from a fresh StreamContext and reduces it to one JSON value: the joined
    // pieces, the content, the calls with their raw argument text, the bytes still buffered and
    // the done flag. Runs can then be compared with a single equality.
    const auto feed = [&](const std::vector<std::string>& blocks) {
        StreamContext context;
        std::string deltas;
        // The bar after every piece keeps piece boundaries visible, so a cut that split one piece
        // into two would change the result even though the content stays the same.
        context.onDelta = [&](const std::string& piece) {
            deltas += piece + "|";
            return true;
        };
        for (const std::string& block : blocks) {
            std::string copy = block;  // libcurl hands out mutable bytes
            // The callback must report every byte of the block as consumed; in libcurl, a write
            // callback that returns any other count ends the transfer with an error.
            EXPECT_EQ(LLMClient::sseWriteCallback(copy.data(), 1, copy.size(), &context), block.size());
        }
        // tool_calls and argument_buffers are parallel: the arguments of call i are the raw text
        // in argument_buffers[i].
        EXPECT_EQ(context.tool_calls.size(), context.argument_buffers.size());
        json calls = json::array();
        for (std::size_t i = 0; i < context.tool_calls.size(); ++i) {
            calls.push_back({context.tool_calls[i].id, context.tool_calls[i].name, context.argument_buffers[i]});
        }
        // Zero pending bytes and done set to true mean the stream ended on [DONE] with nothing
        // left half-read.
        return json{deltas, context.content, calls, context.events.pendingBytes(), context.done};
    };

    const json whole = feed({body});
    // The two data lines ending in a lone CR join into one event that yields "!". The arguments
    // stay the unparsed text {"p":"x"} at this level, and "tail" after [DONE] appears nowhere.
    EXPECT_EQ(whole, json({"Grüße |世界|!|?|", "Grüße 世界!?", {{"c1", "f", R"({"p":"x"})"}}, 0, true}));
    // Tries every cut into two blocks; ASSERT stops at the first cut that differs, so one fault
    // does not produce a failure for each of the remaining offsets.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        ASSERT_EQ(feed({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // One block per byte is the finest split possible, so every line end, CRLF included, is cut.
    for (const char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(bytes), whole);
}

TEST(LLMClientStream, SendsTheRequestWithStreamTrueAndEventStreamAccept) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    server.enqueue(Reply::streamBody(200, text("ok")));
    const ToolDefinition tool_definition{"read_file", "Reads a file.", json{{"type", "object"}}};
    // A system and a user message plus one tool, so the expected body below shows how both
    // messages and a tool definition are serialised.
    client.chatStream({{"system", "terse", {}, {}}, {"user", "hi", {}, {}}}, {tool_definition},
                      [](const std::string&) { return true; });

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
    // The client is built without a key, and no Authorization value is expected.
    EXPECT_EQ(requests[0].header("Authorization"), "");
    // The body is compared as exact text. Its keys appear in alphabetical order, as
    // nlohmann::json's default object type keeps them sorted. The messages carry only content and
    // role because their optional fields are empty.
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"terse","role":"system"},{"content":"hi","role":"user"}],)"
                                R"("model":"test-model","stream":true,"tool_choice":"auto","tools":[{"function":)"
                                R"({"description":"Reads a file.","name":"read_file","parameters":{"type":"object"}},)"
                                R"("type":"function"}]})");
}

TEST(LLMClientStream, InvalidUtf8ThrowsAndSendsNothing) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    // "caf\xE9" ends in a lone byte that is not valid UTF-8. nlohmann::json's dump throws
    // type_error on such input by default, and that happens while building the request, before
    // anything is sent.
    EXPECT_THROW(client.chatStream({{"user", "caf\xE9", {}, {}}}, {}, [](const std::string&) { return true; }),
                 json::type_error);
    EXPECT_TRUE(server.requests().empty());
}

TEST(LLMClientStream, TimeoutWhileTextArrivesKeepsWhatWasHandedOn) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    // The server keeps sending text every 100 ms, so the stream never goes idle; the call still
    // times out. The limit therefore bounds the whole transfer, not only a silence.
    client.setStreamTimeout(1);
    std::vector<std::string> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(text("t"));
    server.enqueue(Reply::stream(chunks, 100));  // four seconds of steady text

    const StreamResult result = streamOnce(client);
    const LLMError error = client.getLastError();
    EXPECT_EQ(error.type, LLMErrorType::Timeout);
    EXPECT_EQ(error.message, "curl error: Timeout was reached");
    EXPECT_EQ(error.http_status, 0);
    // The pieces already handed to onDelta are not returned as content; the content is the error
    // text alone.
    EXPECT_EQ(result.response.content, "Error: curl error: Timeout was reached");
    EXPECT_FALSE(result.response.has_tool_calls);
    // The bounds are loose on purpose: how many of the forty pieces arrive before the limit
    // depends on timing, but some must and not all may.
    EXPECT_GE(result.deltas.size(), 3u);
    EXPECT_LT(result.deltas.size(), 40u);
}

TEST(LLMClientStream, FailureIsResetByTheNextSuccessfulCall) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    // The first reply drops the connection; the second is a normal stream, and both go to the same
    // client.
    server.enqueue(Reply::drop());
    server.enqueue(Reply::streamBody(200, text("fine") + FakeModelServer::sseDone()));

    const StreamResult failed = streamOnce(client);
    EXPECT_EQ(client.getLastError().type, LLMErrorType::NetworkError);
    EXPECT_EQ(failed.response.content, "Error: " + client.getLastError().message);
    // One request for the failed call shows that the client does not retry a dropped connection on
    // its own.
    EXPECT_EQ(server.requests().size(), 1u);  // no retries

    const StreamResult ok = streamOnce(client);
    EXPECT_EQ(ok.response.content, "fine");
    const LLMError error = client.getLastError();
    // A successful call clears the whole error, type, message and status alike, not just the type.
    EXPECT_EQ(error.type, LLMErrorType::None);
    EXPECT_EQ(error.message, "");
    EXPECT_EQ(error.http_status, 0);
}

TEST(LLMClientStream, StreamBeyondTheSizeBoundEndsWithAnError) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    const std::string piece = text("0123456789");
    const std::string done = FakeModelServer::sseDone();
    // The bound is exactly the size of the first body, so a reply of exactly the bound passes in
    // full.
    client.setMaxReplyBytes(piece.size() * 3 + done.size());
    server.enqueue(Reply::streamBody(200, piece + piece + piece + done));
    EXPECT_EQ(streamOnce(client).response.content, "012345678901234567890123456789");

    std::vector<std::string> chunks(4, piece);
    // Four text events and no end marker. A text event is longer than the done marker, so the
    // fourth event crosses the bound.
    server.enqueue(Reply::stream(chunks, 20));
    const StreamResult result = streamOnce(client);
    // Only three pieces are handed on: the piece in the event that crosses the bound never reaches
    // onDelta.
    EXPECT_EQ(result.deltas.size(), 3u);
    EXPECT_EQ(result.response.content,
              "Error: reply too large: more than " + std::to_string(piece.size() * 3 + done.size()) + " bytes");
    // An oversized reply is reported as a ParseError with status 0 handling left to the client;
    // its content carries the bound in bytes.
    EXPECT_EQ(client.getLastError().type, LLMErrorType::ParseError);
    EXPECT_FALSE(result.response.has_tool_calls);
}

TEST(LLMClientStream, ExceptionFromOnDeltaEndsTheCallAndLeavesIt) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    // This first reply never sends [DONE]; that does not matter here, because the throw ends the
    // call at its first piece.
    server.enqueue(Reply::streamBody(200, text("a") + text("b")));
    server.enqueue(Reply::streamBody(200, text("again") + FakeModelServer::sseDone()));
    int calls = 0;
    EXPECT_THROW(client.chatStream({{"user", "hi", {}, {}}}, {},
                                   [&](const std::string&) -> bool {
                                       ++calls;
                                       throw std::runtime_error("caller gone");
                                   }),
                 std::runtime_error);
    // onDelta runs once: after its exception nothing more of the stream is parsed or handed on.
    EXPECT_EQ(calls, 1);
    // The next call on the same client succeeds normally after the exception.
    EXPECT_EQ(streamOnce(client).response.content, "again");  // the client stays usable
}

// The program's stop must not wait for a model that has gone quiet: the abort check cuts the
// transfer although no byte arrives, also once the end marker is in while the server keeps the
// connection open, and what it throws leaves the call like onDelta's would.
TEST(LLMClientStream, AbortCheckEndsASilentTransfer) {
    FakeModelServer server;
    LLMClient client(server.baseUrl(), "test-model");
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> deltas;
    const struct {
        const char* what;
        std::string first;  // then the server stays silent for thirty seconds
    } cases[] = {
        {"mid-reply", text("x")},
        {"after the end marker", text("x") + FakeModelServer::sseDone()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server sends the first block and then waits 30000 ms before the next, so nothing
        // arrives while the abort check decides.
        server.enqueue(Reply::stream({c.first, text("never")}, 30000));
        deltas.clear();
        // Default-constructed and unused until the first piece; the check below tests deltas
        // first, so it cannot fire before any piece has arrived.
        Clock::time_point quietSince;  // set with the first piece; the stop comes while nothing arrives
        const LLMResponse cut = client.chatStream(
            {{"user", "hi", {}, {}}}, {},
            [&](const std::string& piece) {
                deltas.push_back(piece);
                quietSince = Clock::now();
                return true;
            },
            [&] { return !deltas.empty() && Clock::now() - quietSince > std::chrono::milliseconds(200); });
        // Ten seconds is far below the thirty-second gap, so passing shows that the abort cut the
        // wait rather than the server's next write.
        EXPECT_LT(Clock::now() - quietSince, std::chrono::seconds(10));  // not after the thirty
        EXPECT_EQ(deltas, std::vector<std::string>{"x"});
        // Stopped, not whole: the reply of a call cut by the stop is not taken, end marker or not.
        EXPECT_EQ(client.getLastError().type, LLMErrorType::NetworkError);
        EXPECT_EQ(cut.content, "Error: " + client.getLastError().message);
        EXPECT_FALSE(cut.has_tool_calls);
    }

    // A third run whose check throws once a piece has arrived; the exception must leave chatStream
    // as onDelta's did.
    server.enqueue(Reply::stream({text("x"), text("never")}, 30000));
    deltas.clear();
    EXPECT_THROW(client.chatStream(
                     {{"user", "hi", {}, {}}}, {},
                     [&](const std::string& piece) {
                         deltas.push_back(piece);
                         return true;
                     },
                     [&]() -> bool {
                         if (!deltas.empty()) throw std::runtime_error("check failed");
                         // Before the first piece the check lets the transfer go on, so the throw
                         // happens only during the silence.
                         return false;
                     }),
                 std::runtime_error);
}

}  // namespace
