#pragma once
// A scriptable chat-completions server on a free loopback port, for tests.
//
// POST /v1/chat/completions is answered from a queue of scripted replies (status and body,
// a delay, a dropped connection, a paced event stream); with the queue empty it answers 500
// so that a test never hangs. Every request that arrives, on any path, is recorded.
//
//   FakeModelServer server;
//   server.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody("hi")));
//   LLMClient client(server.baseUrl(), "m");
//   ... server.requests()[0].body ...

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"

class FakeModelServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        httplib::Headers headers;       // extra reply headers, e.g. "Location"
        int delay_ms = 0;               // wait this long before answering
        bool drops_connection = false;  // close the connection without answering
        bool streamed = false;          // send `chunks` one by one, `pause_ms` apart
        std::vector<std::string> chunks;
        int pause_ms = 0;

        static Reply json(int status, std::string body);
        static Reply text(int status, std::string body, std::string content_type = "text/plain");
        static Reply delayed(int delay_ms, Reply reply);
        static Reply drop();
        // A 200 "text/event-stream" reply written chunk by chunk.
        static Reply stream(std::vector<std::string> chunks, int pause_ms = 0);
        // Any raw body as an event stream with the given status, written in pieces that end
        // at the given byte offsets (ascending; one write when empty), `pause_ms` apart.
        static Reply streamBody(int status, const std::string& body, const std::vector<std::size_t>& splitAt = {},
                                int pause_ms = 0);
    };

    using Request = RecordedRequest;

    // One way a model server fails a model call, for tables of cases. `script` makes the server
    // fail that way for the whole call, its retries included (the unreachable server is a
    // stopped one); `says` is a part of the error message the model client then reports.
    struct Failure {
        std::string name;
        std::function<void(FakeModelServer& server)> script;
        std::string says;
        bool timed_out = false;  // the server stays silent for kSilentMs: a client's time-out must be shorter
    };
    static constexpr int kSilentMs = 1500;
    // The failures of a whole (non-streamed) reply, and those of an event stream.
    static std::vector<Failure> replyFailures();
    static std::vector<Failure> streamFailures();

    // Listens before it returns; throws std::runtime_error when it cannot.
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // Ends pending delays and streams, stops listening and joins; safe to call twice.
    void stop();

    int port() const { return listener_.port(); }
    std::string baseUrl() const;  // "http://127.0.0.1:PORT"

    void enqueue(Reply reply);
    std::vector<Request> requests() const;

    // From now on, answer as OpenAI does, with 400 and its error body and without taking a
    // scripted reply, every request whose messages pair tool calls and tool messages wrongly:
    // a "tool" message that does not follow (after only other tool messages) an assistant
    // message whose "tool_calls" hold its "tool_call_id", an assistant call that no such tool
    // message answers, or a call not in the chat-completions form.
    void refuseUnpairedToolMessages();
    struct ToolPairingFault {
        std::string message;  // empty: the request is accepted
        std::string param;    // where the fault is, e.g. "messages.[2].role"
    };
    // What that refusal says about a request body; nothing when the body is no JSON object
    // with a "messages" array (that is left to the script).
    static ToolPairingFault toolPairingFault(const std::string& body);

    // From now on, refuse as OpenAI does, with 400 and its "context_length_exceeded" error body
    // and without taking a scripted reply, every request whose messages take more than `tokens`
    // as requestTokens counts them. 0 (the default) sets no limit.
    void enforceContextWindow(std::size_t tokens);
    // How many requests that window has refused.
    std::size_t contextRefusals() const;
    // The tokens a request body's messages take for that window: 4 a message plus one a four
    // bytes (or part of four) of its content, name, tool_call_id and calls; 0 when the body
    // has no "messages" array.
    static std::size_t requestTokens(const std::string& body);

    // Answers, in place of the 500, every request that finds the script empty: a model that
    // replies to whatever it is sent. It gets the parsed body (null when it is no JSON) and runs
    // under the server's lock, so it must not call the server.
    void answerUnscripted(std::function<Reply(const nlohmann::json& body)> responder);

    // Bodies in the form model servers use.
    static nlohmann::json toolCall(const std::string& id, const std::string& name, const std::string& arguments);
    static std::string completionBody(const std::string& content, const std::vector<nlohmann::json>& tool_calls = {});
    static std::string completionBodyWithMessage(const nlohmann::json& message);
    // Event-stream pieces in the form model servers use: one "data: " event, a chunk whose
    // delta carries text, one whose delta carries a tool-call fragment, and the end marker.
    static std::string sseEvent(const nlohmann::json& payload);
    static nlohmann::json textChunk(const std::string& text);
    static nlohmann::json toolCallChunk(int index, const std::string& id, const std::string& name,
                                        const std::string& arguments);
    static std::string sseDone();

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    Reply nextReply(const httplib::Request& request);
    bool waitUnlessStopping(int ms);
    bool dropConnection(const httplib::Request& request) const;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    bool refuse_unpaired_tool_messages_ = false;
    std::size_t context_window_ = 0;
    std::size_t context_refusals_ = 0;
    std::function<Reply(const nlohmann::json& body)> responder_;
    std::deque<Reply> script_;
    std::vector<Request> requests_;
    LoopbackListener listener_;  // last: stops before the state its handler uses goes
};
