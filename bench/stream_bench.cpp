// Streamed model replies: a scripted event stream of text deltas and tool-call fragments read
// through LLMClient::chatStream over loopback, against a plain libcurl transfer of the same
// bytes from the same server that only counts line feeds.
//
//   stream_bench [data_lines]   (default 200000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_core/llm_client.h"
#include "platform/curl_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wraps one delta in a chat.completion.chunk object and frames it as a single event: a "data: "
// prefix, then a blank line to end it.
std::string dataLine(const nlohmann::json& delta) {
    const nlohmann::json chunk = {{"id", "chatcmpl-bench"},
                                  {"object", "chat.completion.chunk"},
                                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
    return "data: " + chunk.dump() + "\n\n";
}

// Builds a tool-call delta that carries only the call's index and a piece of argument text, with
// no id or name.
nlohmann::json argumentsFragment(int index, const std::string& arguments) {
    return {{"tool_calls", {{{"index", index}, {"function", {{"arguments", arguments}}}}}}};
}

// Every tenth data line is a tool-call fragment, the rest carry text; the calls' arguments
// add up to JSON objects.
std::string scriptedStream(std::size_t lines) {
    std::string body;
    int calls = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        if (i % 10 != 9) {
            body += dataLine({{"content", "token " + std::to_string(i) + " "}});
            continue;
        }
        // The four call indices take turns: i=9 gives 0, 19 gives 1, 29 gives 2, 39 gives 3, and
        // 49 gives 0 again.
        const int index = static_cast<int>(i / 10 % 4);
        nlohmann::json delta = argumentsFragment(index, "\"piece\":1,");
        // Only the first fragment of each index (i below 40) opens the object with "{" and carries
        // the id and name. With fewer than 40 lines, fewer calls open; for example, 25 lines open
        // two.
        if (i < 40) {
            delta = argumentsFragment(index, "{\"piece\":1,");
            delta["tool_calls"][0]["id"] = "call_" + std::to_string(index);
            delta["tool_calls"][0]["function"]["name"] = "read_file";
            ++calls;
        }
        body += dataLine(delta);
    }
    // Closes each opened call's arguments with a final fragment, so call 0 reads
    // {"piece":1,...,"end":0}.
    for (int index = 0; index < calls; ++index) body += dataLine(argumentsFragment(index, "\"end\":0}"));
    // The end marker is one more data line, which is why lines+1 is printed below.
    body += "data: [DONE]\n\n";
    return body;
}

// libcurl write callback that counts LF bytes into the size_t behind the user pointer. Returning
// the full byte count keeps the transfer going.
std::size_t countLineFeeds(char* data, std::size_t size, std::size_t count, void* total) {
    const std::size_t bytes = size * count;
    std::size_t& lines = *static_cast<std::size_t*>(total);
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + bytes - p))); ++p) ++lines;
    return bytes;
}

// Posts "{}" to the same endpoint and exits the process if the transfer fails, so a failure is
// never timed as a result.
std::size_t plainRead(const std::string& url) {
    CurlEasy curl(curl_easy_init());
    std::size_t lines = 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, countLineFeeds);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &lines);
    if (curl_easy_perform(curl.get()) != CURLE_OK) {
        std::fprintf(stderr, "plain transfer failed\n");
        std::exit(1);
    }
    return lines;
}

template <typename Run>
double bestSeconds(int rounds, Run run) {
    // The huge starting value means the first round always sets the best time.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Input that is not a number gives 0 lines, so the body is only the end marker.
    const std::size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string body = scriptedStream(lines);

    httplib::Server server;
    // The handler ignores the request, so both readers get identical bytes.
    server.Post("/v1/chat/completions", [&body](const httplib::Request&, httplib::Response& response) {
        // Served from the one copy, so neither reader pays for copying the body on the server.
        response.set_content_provider(
            body.size(), "text/event-stream", [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Hands over at most 64 KiB per call, starting at the offset the server asks for.
                return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 16));
            });
    });
    // Binds a free loopback port; the loop below waits until the listener runs before any request
    // is sent.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);

    LLMClient client(base_url, "bench-model");
    std::size_t pieces = 0;
    std::size_t calls = 0;
    // Resets the piece count each run, so the count reported is from the last run only.
    const auto streamed = [&] {
        pieces = 0;
        const LLMResponse response = client.chatStream({{"user", "go", {}, {}}}, {}, [&pieces](const std::string&) {
            ++pieces;
            return true;
        });
        calls = response.tool_calls.size();
    };
    std::size_t line_feeds = 0;
    const auto plain = [&] { line_feeds = plainRead(base_url + "/v1/chat/completions"); };

    streamed();  // warm both paths once
    plain();
    const int rounds = 5;
    // The plain read is timed first, then chatStream, each taking the best of five rounds.
    const double plain_s = bestSeconds(rounds, plain);
    const double stream_s = bestSeconds(rounds, streamed);

    // The server is stopped before the join; the join waits for the listener thread to return.
    server.stop();
    listener.join();
    curl_global_cleanup();

    std::printf("event stream: %zu data lines, %zu bytes, %zu line feeds; chatStream: %zu pieces, %zu tool calls\n",
                lines + 1, body.size(), line_feeds, pieces, calls);
    std::printf("plain libcurl read   %8.2f ms\n", plain_s * 1e3);
    std::printf("LLMClient::chatStream %8.2f ms  (%.3f us per data line)\n", stream_s * 1e3,
                stream_s * 1e6 / static_cast<double>(lines + 1));
    // For example, a 10 ms plain read against a 20 ms chatStream gives 0.50.
    std::printf("ratio (plain time / chatStream time, aim >= 0.5): %.2f\n", plain_s / stream_s);
    return 0;
}
