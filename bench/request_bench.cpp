// Writing a model request for a long history: RequestWriter (messages kept written between
// requests) against a plain serialisation of the whole document by the JSON library.
//
//   request_bench [history_bytes]   (default 1.5 MB)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/request_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The byte-exact reference: main fails if this differs from RequestWriter's output, so the key
// order and the optional tool_call_id and name fields must match what RequestWriter writes.
std::string plainWrite(const std::string& model, const std::vector<ChatMessage>& messages, bool stream) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChatMessage& m : messages) {
        nlohmann::json entry = {{"role", m.role}, {"content", m.content}};
        if (m.tool_call_id) entry["tool_call_id"] = *m.tool_call_id;
        if (m.name) entry["name"] = *m.name;
        list.push_back(std::move(entry));
    }
    return nlohmann::json{{"model", model}, {"stream", stream}, {"messages", std::move(list)}}.dump();
}

template <typename Run>
double bestMs(int rounds, Run run) {
    // Starts high so the first run always replaces it; the result is the fastest run, and zero
    // rounds return 1e30.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t target = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500000;
    std::vector<ChatMessage> history = {{"system", "You help.", {}, {}}};
    std::size_t bytes = 0;
    // Each message adds just over 4000 bytes, so the default target of 1500000 takes at most 375
    // messages.
    for (int i = 0; bytes < target; ++i) {
        // Roles cycle user, assistant, tool by i % 3; only tool messages get tool_call_id and
        // name.
        ChatMessage m{i % 3 == 2 ? "tool" : (i % 3 == 0 ? "user" : "assistant"),
                      "line " + std::to_string(i) + " with \"quotes\", tabs\t and ü\n" + std::string(4000, 'x'),
                      {},
                      {}};
        if (m.role == "tool") {
            m.tool_call_id = "call_" + std::to_string(i);
            m.name = "read_file";
        }
        bytes += m.content.size();
        history.push_back(std::move(m));
    }

    RequestWriter writer;
    std::string out;
    // Primes the writer, so the timed rounds measure only the cost of the newly added messages.
    writer.write("bench-model", history, {}, false);  // the first request of the conversation
    int turn = 0;
    const double cached = bestMs(20, [&] {
        // Each round appends one user message, so the later fresh and plain runs see a history 20
        // messages longer.
        history.push_back({"user", "next " + std::to_string(++turn), {}, {}});
        out = writer.write("bench-model", history, {}, false);
    });
    const double first = bestMs(5, [&] { out = RequestWriter().write("bench-model", history, {}, false); });
    std::string plain;
    const double full = bestMs(5, [&] { plain = plainWrite("bench-model", history, false); });
    // out was last set by the fresh runs on the same final history as plain, so any difference
    // means RequestWriter's bytes diverge from the library's.
    if (plain != out) {
        std::fprintf(stderr, "request bytes differ\n");
        return 1;
    }
    std::printf("history %zu messages, %zu bytes; request %zu bytes\n", history.size(), bytes, out.size());
    std::printf("plain serialisation          %8.3f ms\n", full);
    std::printf("RequestWriter, fresh         %8.3f ms  (%.1fx faster)\n", first, full / first);
    std::printf("RequestWriter, next request  %8.3f ms  (%.1fx faster; aim < 5 ms)\n", cached, full / cached);
    return 0;
}
