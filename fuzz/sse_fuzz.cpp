// Feeds arbitrary bytes to the event-stream parser, cut into blocks at arbitrary points, and
// checks it against a plain reading of the whole text as the event-stream format defines it:
// the reader dispatches the same events whatever the cuts, the parser assembles the same reply
// from the blocks as from those events handed over one by one, and the tool-call lists stay
// paired. An "error" event ends the transfer: the parser takes no block after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/event_stream_reader.h"
#include "agent_core/llm_client.h"

namespace {

// The format read line by line over the whole text, as its definition puts it: a line ends at
// CR, LF or CRLF; a blank line dispatches the data buffer less its last LF, unless it is empty;
// "data" appends its value (less one leading blank) and a LF; a text that ends mid-line or
// mid-event leaves that line or event out.
std::vector<std::string> plainEvents(const std::string& body) {
    std::vector<std::string> events;
    std::string buffer;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < body.size() && body[end] != '\r' && body[end] != '\n') ++end;
        if (end == body.size()) break;
        const std::string line = body.substr(start, end - start);
        start = end + 1;
        if (body[end] == '\r' && start < body.size() && body[start] == '\n') ++start;

        if (line.empty()) {
            if (!buffer.empty()) events.push_back(buffer.substr(0, buffer.size() - 1));
            buffer.clear();
            continue;
        }
        if (line[0] == ':') continue;
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "data") buffer += value + "\n";
    }
    return events;
}

std::vector<std::string> cutInto(const std::string& body, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> blocks;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
        blocks.push_back(body.substr(start, end - start));
        start = end;
    }
    return blocks;
}

std::vector<std::string> readerEvents(const std::vector<std::string>& blocks) {
    EventStreamReader reader;
    std::vector<std::string> events;
    for (const std::string& block : blocks) {
        if (!reader.read(block, [&events](std::string_view data) {
                events.emplace_back(data);
                return true;
            })) {
            std::abort();  // only onEvent may stop the reading
        }
    }
    return events;
}

struct Outcome {
    std::string content;
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::vector<std::string> arguments;
    std::optional<std::string> server_error;
    bool complete = false;
    bool done = false;
    bool keep_going = true;

    bool operator==(const Outcome&) const = default;
};

void watchPieces(StreamContext& context, std::size_t& calls) {
    context.onDelta = [&calls](const std::string& piece) {
        if (piece.empty()) std::abort();  // only non-empty pieces are handed on
        return ++calls % 3 != 0;
    };
}

Outcome outcomeOf(const StreamContext& context) {
    Outcome outcome{
        context.content,   {}, {}, context.argument_buffers, context.server_error, context.complete, context.done,
        context.keep_going};
    for (const ToolCall& call : context.tool_calls) {
        outcome.ids.push_back(call.id);
        outcome.names.push_back(call.name);
    }
    return outcome;
}

// The blocks through the libcurl write function; `pending` gets what the reader keeps at the end.
Outcome feed(const std::vector<std::string>& blocks, std::size_t& pending) {
    StreamContext context;
    std::size_t calls = 0;
    watchPieces(context, calls);
    for (std::string block : blocks) {
        const std::size_t taken = LLMClient::sseWriteCallback(block.data(), 1, block.size(), &context);
        if (context.tool_calls.size() != context.argument_buffers.size()) std::abort();
        if (context.server_error) {
            if (taken != 0) std::abort();
            break;
        }
        if (taken != block.size()) std::abort();
    }
    pending = context.events.pendingBytes();
    return outcomeOf(context);
}

// The plain reading's events handed over one by one, up to the end marker or an error.
Outcome handEvents(const std::vector<std::string>& events) {
    StreamContext context;
    std::size_t calls = 0;
    watchPieces(context, calls);
    for (const std::string& event : events) {
        context.handleEvent(event);
        if (context.done || context.server_error) break;
    }
    return outcomeOf(context);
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
    const std::vector<std::string> blocks = cutInto(body, cuts);
    const std::vector<std::string> events = plainEvents(body);
    if (readerEvents(blocks) != events) std::abort();

    std::size_t pendingCut = 0;
    std::size_t pendingWhole = 0;
    const Outcome cut = feed(blocks, pendingCut);
    const Outcome whole = feed({body}, pendingWhole);
    if (!(cut == whole) || !(whole == handEvents(events))) std::abort();
    if (pendingCut != pendingWhole) std::abort();
    return 0;
}
