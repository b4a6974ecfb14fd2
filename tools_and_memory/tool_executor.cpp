#include "tools_and_memory/tool_executor.h"

#include "platform/utf8_text.h"
#include "tools_and_memory/tool_registry.h"

std::string cleanToolOutput(const std::string& output) {
    return truncateOutput(toValidUtf8(output), kMaxToolOutputBytes);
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
