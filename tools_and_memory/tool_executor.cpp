/*
 * Turns one tool call into a ToolOutcome through the given registry or the process-wide one. A
 * registry error becomes the content whole, marked as an error, while ordinary output is made
 * valid UTF-8 and cut at kMaxToolOutputBytes with the truncation marker appended.
 */
#include "tools_and_memory/tool_executor.h"

#include "platform/utf8_text.h"
#include "tools_and_memory/tool_registry.h"

std::string cleanToolOutput(const std::string& output) {
    std::string text = toValidUtf8(output);
    const std::size_t kept = keptToolOutputBytes(text);
    if (kept == text.size()) return text;
    // The marker is appended after the cut, so a cut text is longer than the kept bytes by the
    // marker's length.
    text.resize(kept);
    return text + kTruncationMarker;
}

std::size_t keptToolOutputBytes(std::string_view validOutput) {
    if (validOutput.size() <= kMaxToolOutputBytes) return validOutput.size();
    return characterEndAt(validOutput, kMaxToolOutputBytes);
}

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
        outcome.content = cleanToolOutput(output);
    }
    return outcome;
}
