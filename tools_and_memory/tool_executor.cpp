#include "tools_and_memory/tool_executor.h"

#include "platform/text_encoding.h"
#include "tools_and_memory/tool_registry.h"

ToolOutcome ToolExecutor::execute(const ToolCall& call) const {
    const ToolRegistry& registry = registry_ ? *registry_ : ToolRegistry::instance();
    ToolOutcome outcome;
    outcome.tool_call_id = call.id;
    std::string error;
    const std::string output = registry.executeTool(call.name, call.arguments, &error);
    if (!error.empty()) {
        outcome.content = toValidUtf8(error);  // the bare message, never cut
        outcome.is_error = true;
    } else {
        outcome.content = truncateOutput(toValidUtf8(output), kMaxToolOutputBytes);
    }
    return outcome;
}

std::string toValidUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    return decodeLegacyText(text);
}

std::string truncateOutput(const std::string& text, std::size_t maxBytes, std::string_view marker) {
    if (text.size() <= maxBytes) return text;
    const auto isContinuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && isContinuation(cut); ++back) --cut;
    std::string result = text.substr(0, cut);
    result += marker;
    return result;
}
