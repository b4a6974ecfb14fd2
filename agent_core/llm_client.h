#pragma once
// Client of the chat-completions model server: builds the request, POSTs it with retries,
// classifies failures and reads the reply. Failures come back as values ("Error: ..." content
// plus getLastError()), never as exceptions, except for text that is not valid UTF-8 and a
// reply whose "error" member is not a string.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent_core/abort_check.h"
#include "agent_core/conversation_types.h"
#include "agent_core/event_stream_reader.h"
#include "agent_core/request_writer.h"
#include "agent_core/stream_chunk.h"
#include "platform/curl_handle.h"
#include "tools_and_memory/tool_definition.h"

// Receives each non-empty piece of streamed reply text; false stops further calls.
using DeltaFunction = std::function<bool(const std::string& piece)>;

// The parsing state of one streamed call, fed block by block by LLMClient::sseWriteCallback.
struct StreamContext {
    DeltaFunction onDelta;
    EventStreamReader events;                   // received bytes that do not yet form a whole event
    std::string content;                        // every text piece, in arrival order
    std::vector<ToolCall> tool_calls;           // in the order the stream opened them
    std::vector<std::string> argument_buffers;  // always exactly as long as tool_calls
    bool keep_going = true;                     // while true, pieces go to onDelta
    bool complete = false;                      // "[DONE]" or a non-null "finish_reason" arrived
    bool done = false;                          // "[DONE]" arrived: nothing after it is read
    // By a fragment's "index": the position of the call it continues (kNoCall: none yet).
    std::vector<std::size_t> index_positions;
    static constexpr std::size_t kNoCall = SIZE_MAX;
    // What an "error" event reported; the transfer ends at that event.
    std::optional<std::string> server_error;

    // What the client needs besides the parsing state.
    std::string body_head;  // the first bytes of the body: the error text of a refused call
    std::size_t received = 0;
    std::size_t max_bytes = SIZE_MAX;  // a body beyond this ends the transfer
    bool too_large = false;
    std::exception_ptr failure;  // thrown by onDelta; rethrown once libcurl has returned

    // Handles the data of one event of the stream.
    void handleEvent(std::string_view data);
    // Merges the fragments of one event, in order. A fragment continues the call of its "index";
    // one without an index continues the call opened last, but the second and later of one
    // event open a new call. Either way, a fragment with another id and a name opens a new call
    // once the call it would continue has whole JSON arguments.
    void mergeToolCallFragments(const std::vector<ToolCallFragment>& fragments);
};

// A model reply (whole or streamed) larger than this ends its request with an error.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// What one call came to inside the client (llm_client.cpp).
struct LLMCallResult;

// Used by one thread at a time (the turn of its session).
class LLMClient {
public:
    // Sleeps for the given number of whole seconds between retries.
    using SleepFunction = std::function<void(int seconds)>;

    LLMClient(std::string base_url, std::string model);
    LLMClient(const LLMClient&) = delete;
    LLMClient& operator=(const LLMClient&) = delete;

    void setTimeout(std::int32_t seconds);
    void setStreamTimeout(std::int32_t seconds);
    // The same time-outs at a finer grain (tests use a fraction of a second).
    void setTimeout(std::chrono::milliseconds timeout);
    void setStreamTimeout(std::chrono::milliseconds timeout);
    // Replaces the real wait of the retry schedule (tests record the delays instead); the abort
    // check is asked again right after it.
    void setSleepFunction(SleepFunction sleep);
    // Replaces kMaxReplyBytes (tests use a small bound).
    void setMaxReplyBytes(std::size_t bytes);

    // One whole reply, with the retry schedule. A reply that cannot be read (of the wrong shape, or
    // an "error" member in place of a reply) is a failed call too: getLastError() names it.
    // abort (when set) is asked about once a second while a reply is awaited and several times
    // a second during a retry's wait; true ends the call at once with the error "request
    // stopped", and no further attempt is made. Already true, nothing is sent.
    LLMResponse chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                     AbortCheck abort = {});
    // One streamed model call, no retries: onDelta gets each text piece as it is parsed, on this
    // thread, from inside the transfer. An exception thrown by onDelta or abort ends the
    // transfer and leaves chatStream. "[DONE]" ends the reply: nothing after it is read. A stream
    // that reports an error, ends without "[DONE]" or a finish reason, or carries a tool call
    // without a name or with arguments that are not JSON is a failed call: its text pieces stay
    // handed on, its tool calls are dropped. abort (when set) is asked about once a second and as
    // data arrives; true ends the call as a failed transfer.
    LLMResponse chatStream(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                           DeltaFunction onDelta, AbortCheck abort = {});
    LLMError getLastError() const;

    // Reads a parsed reply document into a response; public so the reply reading can be fuzzed.
    static LLMResponse parseResponse(const nlohmann::json& value);
    // The libcurl write function of a streamed call: takes every block, hands complete events to
    // the parser and returns the block's size (0 only to end a transfer that must stop).
    static std::size_t sseWriteCallback(char* data, std::size_t size, std::size_t count, void* context);

private:
    std::string completionsUrl() const;
    // The client's one easy handle with libcurl's default options; null when none can be made.
    CURL* requestHandle();
    static LLMError transferError(CURLcode code);
    static LLMError httpError(std::int32_t status, const std::string& body);
    static LLMError streamError(std::int32_t status, const std::string& text);
    LLMError tooLargeError(std::int32_t status) const;

    // Records the call's error as the last one and gives the response its caller gets.
    LLMResponse finish(LLMCallResult result);
    LLMCallResult postStreamed(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                               DeltaFunction onDelta, const AbortCheck& abort);
    LLMCallResult postRequest(const std::string& body, const AbortCheck& abort);
    LLMCallResult postWithRetry(const std::string& body, const AbortCheck& abort);
    // The wait before a retry; cut short once abort gives true.
    void pause(int seconds, const AbortCheck& abort) const;
    static LLMErrorType classifyError(std::int32_t status, const std::string& body);
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* response);

    std::string base_url_;
    std::string model_;
    LLMError last_error_;
    std::int32_t retry_count_ = 0;
    // Until set: the configuration's defaults.
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds stream_timeout_;
    SleepFunction sleep_;  // empty: the real, abortable wait
    std::size_t max_reply_bytes_ = kMaxReplyBytes;
    // Kept across requests so they share one connection; used by one thread at a time.
    CurlEasy curl_handle_;
    RequestWriter request_writer_;
};
