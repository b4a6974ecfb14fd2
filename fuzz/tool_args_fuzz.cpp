// A tool call's arguments text as the conversation loop meets it: parsed with the nesting bound,
// then run through ConversationLoop::executeTool (approval prompt text included) to a tool that
// reads its arguments. Bad input may only give error outcomes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_core/approval_manager.h"
#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "platform/json_parse.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

namespace {

struct Harness {
    Harness() {
        registry.registerTool(
            "fuzz_echo", "Reads its arguments.", nlohmann::json{{"type", "object"}},
            [](const nlohmann::json& args) { return args.value("text", std::string()); }, "fuzz");
        loop.setApprovalManager(&approval);
        approval.setMode(0);  // ask: the prompt shows the arguments
    }

    Config config{nlohmann::json::object()};
    ToolRegistry registry;
    ToolExecutor executor{registry};
    ConversationLoop loop{nullptr, &executor, &config, &registry};
    std::istringstream answers;
    std::ostringstream prompts;
    std::ostringstream errors;
    ApprovalManager approval{{"fuzz_echo"}, answers, prompts, errors};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ToolCall call{"call-1", "fuzz_echo", parseJsonOrDiscarded(text)};
    if (call.arguments.is_discarded()) return 0;

    harness.answers.clear();
    harness.answers.str("y\n");
    harness.prompts.str("");
    const ToolOutcome outcome = harness.loop.executeTool(call);
    (void)nlohmann::json(outcome.content).dump();  // the outcome enters the history
    return 0;
}
