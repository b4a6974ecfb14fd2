/*
 * Checks that scanStreamChunk, which reads one streamed completion line directly, gives the same
 * StreamChunk as parsing the line with parseJsonOrDiscarded and reading the value with
 * readStreamChunk. For lines the scan declines it must return nullopt, and only the parsed path's
 * result is checked. Each table case goes through both paths and is compared field by field with
 * one expected chunk. The helpers build the expected tool call fragments so that unset members
 * stay unset.
 */
#include "agent_core/stream_chunk.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_parse.h"

namespace {

// The reference path: text that does not parse is expected to give a default StreamChunk, as the
// cut, malformed and non-object cases show.
StreamChunk parsed(const std::string& text) { return readStreamChunk(parseJsonOrDiscarded(text)); }

// A null pointer leaves that member unset, so an expected fragment can tell a missing id, name or
// arguments from an empty one.
ToolCallFragment fragment(std::optional<std::int64_t> index, const char* id, const char* name, const char* arguments) {
    ToolCallFragment read;
    read.index = index;
    if (id != nullptr) read.id = id;
    // has_function is true when name or arguments is given. For example, fragment(0, "call_1",
    // "read_file", "{\"pa") sets it, while fragment(-3, nullptr, nullptr, nullptr) leaves it
    // false.
    read.has_function = name != nullptr || arguments != nullptr;
    if (name != nullptr) read.name = name;
    if (arguments != nullptr) read.arguments = arguments;
    return read;
}

// Marks a fragment whose "function" member was an object without a usable string name or
// arguments. {"name":1,"arguments":[]} still counts as a function, though nothing is read from it.
ToolCallFragment withEmptyFunction(ToolCallFragment read) {
    read.has_function = true;
    return read;
}

// Lines of the shapes servers send are read without the parser, to the same chunk.
TEST(StreamChunk, CommonLinesAreScannedToWhatTheParsedValueGives) {
    // Expected chunks are written in aggregate order: fragments, text, a flag that is true only in
    // the cases with a finish_reason, and error. In the expectations, an index too large for the
    // reader, such as 4294967296, reads as -1, and a non-integer id reads as no id.
    struct Case {
        const char* what;
        std::string line;
        StreamChunk expected;
    };
    // clang-format off
    const Case cases[] = {
        {"text",
         R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":)"
         R"([{"index":0,"delta":{"role":"assistant","content":"Hello"},"logprobs":null,"finish_reason":null}]})",
         {{}, "Hello", false, {}}},
        {"escapes and pairs", R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00 \"q\"\n\/\t"}}]})",
         {{}, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n/\t", false, {}}},
        {"raw UTF-8 and NUL", "{\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\xac\\u0000x\"}}]}",
         {{}, std::string("\xe2\x82\xac\0x", 5), false, {}}},
        {"empty content wins over reasoning", R"({"choices":[{"delta":{"content":"","reasoning_content":"r"}}]})",
         {{}, "", false, {}}},
        {"reasoning when content is no string",
         R"({"choices":[{"delta":{"content":null,"reasoning_content":"think"},"finish_reason":"stop"}],"usage":{"t":1.5}})",
         {{}, "think", true, {}}},
        {"first call fragment",
         R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
         R"("function":{"name":"read_file","arguments":"{\"pa"}}]},"finish_reason":null}]})",
         {{fragment(0, "call_1", "read_file", "{\"pa")}, "", false, {}}},
        {"fragments of every kind",
         R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"x"}},{"index":-3,"id":null},)"
         R"({"index":4294967296,"id":7,"function":"no"},{"index":2,"function":{"name":1,"arguments":[]}}]}}]})",
         {{fragment(std::nullopt, nullptr, nullptr, "x"), fragment(-3, nullptr, nullptr, nullptr),
           fragment(-1, nullptr, nullptr, nullptr), withEmptyFunction(fragment(2, nullptr, nullptr, nullptr))},
          "",
          false, {}}},
        {"only the first choice", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"stop"}]})",
         {{}, "a", false, {}}},
        {"no usable choice", R"({"choices":[],"x":[true,false,null,-0.25,[{}]]})", {}},
        {"a choice that is no object", R"({"choices":["x"]})", {}},
        {"a delta that is no object", R"({"choices":[{"delta":"text","finish_reason":"length"}]})", {{}, "", true, {}}},
        {"white space", " \t{ \"choices\" : [ { \"delta\" : { \"content\" : \"a\" } } ] }\r ", {{}, "a", false, {}}},
        {"data joined from several lines", "{\"choices\":[{\"delta\":\n{\"content\":\"a\"}}]}\n", {{}, "a", false, {}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Names the case in any failure message, because all cases run in one test.
        SCOPED_TRACE(c.what);
        const auto scanned = scanStreamChunk(c.line);
        // An ASSERT failure returns from the whole test body, so the cases after a declined line
        // are not run.
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(*scanned, c.expected);
        // Both readers must agree on the same expected value, not only with each other.
        EXPECT_EQ(parsed(c.line), c.expected);
    }
}

// Text the scan does not take on, valid or not, is left to the parser, which decides.
TEST(StreamChunk, OtherTextIsLeftToTheParser) {
    // Forty levels of empty arrays, which the scan leaves to the parser while the parser still
    // reads the chunk.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char* what;
        std::string line;
        StreamChunk parsed;  // what the parsed value gives
    };
    // clang-format off
    const Case cases[] = {
        {"a repeated member: the last counts", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {{}, "b", false, {}}},
        {"a repeated choices", R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})", {{}, "b", false, {}}},
        {"an escaped key", R"({"choices":[{"delta":{"cont\u0065nt":"e"}}]})", {{}, "e", false, {}}},
        {"an exponent", R"({"choices":[{"delta":{"content":"a"}}],"created":1e3})", {{}, "a", false, {}}},
        {"a fractional index", R"({"choices":[{"delta":{"tool_calls":[{"index":1.9}]}}]})",
         {{fragment(1, nullptr, nullptr, nullptr)}, "", false, {}}},
        {"a fragment that abandons the line", R"({"choices":[{"delta":{"tool_calls":[{"index":0},"x"],"content":"t"},"finish_reason":"stop"}]})",
         {{fragment(0, nullptr, nullptr, nullptr)}, "", false, {}}},
        {"deep nesting", R"({"choices":[{"delta":{"content":"a"}}],"x":)" + deep + "}", {{}, "a", false, {}}},
        {"a byte order mark", "\xef\xbb\xbf{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", {{}, "a", false, {}}},
        {"not an object", "[1]", {}},
        {"a lone surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", {}},
        {"a high surrogate without its pair", R"({"choices":[{"delta":{"content":"\ud83dx"}}]})", {}},
        {"an overlong form", "{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", {}},
        {"an encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", {}},
        {"a raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", {}},
        {"a leading zero", R"({"choices":[{"index":01,"delta":{"content":"a"}}]})", {}},
        {"trailing text", R"({"choices":[{"delta":{"content":"a"}}]} x)", {}},
        {"a cut line", R"({"choices":[{"delta":{"content":"a)", {}},
        {"a bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", {}},
        // A server's failure after its 200 header: the error alone counts, whatever else the line holds.
        {"an error", R"({"error":{"message":"overloaded","type":"server_error"}})", {{}, "", false, "overloaded"}},
        {"an error beside a choice", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"error":{"message":"m"}})",
         {{}, "", false, "m"}},
        {"an error without a string message", R"({"error":{"message":7,"code":"x"}})",
         {{}, "", false, R"({"code":"x","message":7})"}},
        {"an error that is a text", R"({"error":"boom"})", {{}, "", false, "boom"}},
        {"a null error is none", R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", {{}, "a", false, {}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // These lines may be valid JSON, such as repeated members, escaped keys or exponents, or
        // invalid, such as lone surrogates or trailing text. The scan must decline all of them.
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(scanStreamChunk(c.line).has_value());
        // The parsed result settles each case. When an "error" member is present and not null, the
        // chunk holds only its message, or the error's JSON text when the message is not a string,
        // and any choices beside it are dropped.
        EXPECT_EQ(parsed(c.line), c.parsed);
    }
}

}  // namespace
