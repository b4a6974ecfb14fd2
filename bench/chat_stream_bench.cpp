// The streamed chat route: a scripted model server streams text pieces as fast as it can, one
// write per piece. Timed from the request until the client has read the end of the stream:
// through POST /api/v1/chat/stream (read until the done event) against reading the model
// server's own stream directly (read until its end marker), with the same libcurl reader.
//
//   chat_stream_bench [pieces]   (default 10000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "agent_core/session_manager.h"
#include "platform/curl_handle.h"
#include "tools_and_memory/tool_executor.h"
#include "web_service/external/external_service_registry.h"
#include "web_service/routes/api_handlers.h"
#include "web_service/server/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> scriptedPieces(std::size_t count) {
    std::vector<std::string> events;
    for (std::size_t i = 0; i < count; ++i) {
        const nlohmann::json chunk = {
            {"object", "chat.completion.chunk"},
            {"choices", {{{"index", 0}, {"delta", {{"content", "t" + std::to_string(i % 10) + " "}}}}}}};
        events.push_back("data: " + chunk.dump() + "\n\n");
    }
    events.push_back("data: [DONE]\n\n");
    return events;
}

// Reads a response until `marker` has arrived (the reader stops there, as a client would).
struct UntilMarker {
    std::string marker;
    std::string tail;  // the last bytes, enough to find a marker split across blocks
    bool seen = false;
    std::size_t bytes = 0;
};

std::size_t readUntilMarker(char* data, std::size_t size, std::size_t count, void* context) {
    auto& state = *static_cast<UntilMarker*>(context);
    const std::size_t length = size * count;
    state.bytes += length;
    state.tail.append(data, length);
    if (state.tail.find(state.marker) != std::string::npos) {
        state.seen = true;
        return 0;  // ends the transfer
    }
    if (state.tail.size() > state.marker.size()) state.tail.erase(0, state.tail.size() - state.marker.size());
    return length;
}

// Seconds from the request until the marker was read.
double timedRead(const std::string& url, const std::string& body, const std::string& marker) {
    CurlEasy curl(curl_easy_init());
    UntilMarker state;
    state.marker = marker;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, readUntilMarker);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const auto start = Clock::now();
    curl_easy_perform(curl.get());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    curl_slist_free_all(headers);
    if (!state.seen) {
        std::fprintf(stderr, "no \"%s\" from %s after %zu bytes\n", marker.c_str(), url.c_str(), state.bytes);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::vector<std::string> events = scriptedPieces(count);

    httplib::Server model;
    model.Post("/v1/chat/completions", [&events](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [&events](std::size_t, httplib::DataSink& sink) {
            for (const std::string& event : events) sink.write(event.data(), event.size());
            sink.done();
            return true;
        });
    });
    const int modelPort = model.bind_to_any_port("127.0.0.1");
    std::thread modelThread([&model] { model.listen_after_bind(); });
    while (!model.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string modelUrl = "http://127.0.0.1:" + std::to_string(modelPort);

    // No compression of the growing history during the turn.
    Config config(nlohmann::json{{"llm", {{"sliding_window_tokens", 1000000000}}}});
    ToolExecutor executor;
    quorvel::SessionManager sessions;
    sessions.configure(modelUrl, "bench-model", 60, 60, &executor, &config, {}, nullptr, 1000);
    quorvel::HttpServer server("127.0.0.1", 0);
    quorvel::ExternalServiceRegistry external;
    quorvel::registerApiHandlers(server, sessions, external, config);
    std::thread serverThread([&server] { server.listen(); });
    while (server.boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string routeUrl = "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/api/v1/chat/stream";

    const auto direct = [&] { return timedRead(modelUrl + "/v1/chat/completions", "{}", "data: [DONE]\n\n"); };
    // A new session each time, so every turn starts from the same short history.
    const auto routed = [&] { return timedRead(routeUrl, R"({"message":"go"})", "event: done\n"); };

    direct();  // warm both paths once
    routed();
    const int rounds = 7;
    std::vector<double> directTimes, routedTimes;
    for (int i = 0; i < rounds; ++i) {
        directTimes.push_back(direct());
        routedTimes.push_back(routed());
    }
    const double direct_s = median(directTimes);
    const double routed_s = median(routedTimes);

    server.stop();
    serverThread.join();
    model.stop();
    modelThread.join();
    curl_global_cleanup();

    std::printf("%zu text pieces, median of %d rounds\n", count, rounds);
    std::printf("model stream read directly      %8.2f ms\n", direct_s * 1e3);
    std::printf("through /api/v1/chat/stream     %8.2f ms\n", routed_s * 1e3);
    std::printf("ratio (route / direct): %.2f; added per piece: %.2f us (aim < 1000 us)\n", routed_s / direct_s,
                (routed_s - direct_s) * 1e6 / static_cast<double>(count));
    return 0;
}
