// Feeds arbitrary bytes to the event-stream parser, cut into blocks at arbitrary points, and
// checks that no cut changes what it assembles and that the tool-call lists stay paired.
// An "error" line ends the transfer: the parser takes no block after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/llm_client.h"

namespace {

struct Outcome {
    std::string content;
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::vector<std::string> arguments;
    std::string line_buffer;  // left out after an error line, where the transfer stopped mid-block
    std::optional<std::string> server_error;
    bool complete = false;

    bool operator==(const Outcome&) const = default;
};

Outcome feed(const std::string& body, const std::vector<std::size_t>& cuts) {
    StreamContext context;
    std::size_t calls = 0;
    context.onDelta = [&calls](const std::string& piece) {
        if (piece.empty()) std::abort();  // only non-empty pieces are handed on
        return ++calls % 3 != 0;
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
        std::string block = body.substr(start, end - start);
        const std::size_t taken = LLMClient::sseWriteCallback(block.data(), 1, block.size(), &context);
        if (context.tool_calls.size() != context.argument_buffers.size()) std::abort();
        if (context.server_error) {
            if (taken != 0) std::abort();
            break;
        }
        if (taken != block.size()) std::abort();
        start = end;
    }
    Outcome outcome{context.content,
                    {},
                    {},
                    context.argument_buffers,
                    context.server_error ? std::string() : context.line_buffer,
                    context.server_error,
                    context.complete};
    for (const ToolCall& call : context.tool_calls) {
        outcome.ids.push_back(call.id);
        outcome.names.push_back(call.name);
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the cut points; the rest is the body.
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; body.size() > 1;) {
        state = state * 1103515245u + 12345u;
        at += 1 + (state >> 16) % 97;
        if (at >= body.size()) break;
        cuts.push_back(at);
    }
    if (!(feed(body, cuts) == feed(body, {}))) std::abort();
    return 0;
}
