// The model client's reply reading: the body parsed with the nesting bound, then read into a
// response (content and tool calls, whose arguments are parsed in turn). Bad input may only
// give an error response, or the library's type error for an "error" member that is no string.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_core/llm_client.h"
#include "platform/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json reply = parseJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reply.is_discarded()) return 0;
    try {
        const LLMResponse response = LLMClient::parseResponse(reply);
        for (const ToolCall& call : response.tool_calls) {
            (void)call.arguments.dump();  // arguments are bounded when parsed, so this never recurses deeply
        }
    } catch (const nlohmann::json::type_error&) {
    }
    return 0;
}
