#include "agent_core/llm_client.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "agent_core/config.h"
#include "platform/ascii_lower.h"
#include "platform/json_parse.h"
#include "platform/log_line.h"
#include "platform/utf8_text.h"

using nlohmann::json;

// What one model call came to, carried from the transfer to the caller: the reply, or the
// failure that ended the call together with the text the caller is given in its place.
struct LLMCallResult {
    LLMError error;        // type None: the server answered with a reply
    LLMResponse response;  // the reply once read; for a failure its "Error: ..." text
    json document;         // a whole reply as the server sent it, read once the retries are over

    bool failed() const { return error.type != LLMErrorType::None; }
};

namespace {

// Looks up a member the reply must have; a reply of the wrong shape fails with a short
// description instead of reading past what the server sent.
const json& requiredMember(const json& object, const char* key, const char* where) {
    if (!object.is_object()) throw std::runtime_error(std::string(where) + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string("missing \"") + key + "\" in " + where);
    return *it;
}

ToolCall readToolCall(const json& element) {
    ToolCall call;
    call.id = requiredMember(element, "id", "tool call").get<std::string>();
    const json& function = requiredMember(element, "function", "tool call");
    call.name = requiredMember(function, "name", "tool call function").get<std::string>();
    // A call of no tool must not run as one, as in a streamed reply.
    if (call.name.empty()) throw std::runtime_error("tool call \"" + call.id + "\" has no name");
    const auto arguments = requiredMember(function, "arguments", "tool call function").get<std::string>();
    call.arguments = parseJson(arguments);
    return call;
}

// libcurl would send "Expect: 100-continue" with a large body and wait for an answer that
// many servers never give; an empty header removes it.
constexpr const char* kNoExpect = "Expect:";

// What a stream that stops without its end marker or a finish reason is failed with.
constexpr const char* kIncompleteStream = "stream ended before the reply was complete";

// A refused streamed call keeps this much of its body as the error text.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;
// A fragment may open a tool call at most this far beyond those collected so far; a larger
// "index" would make the lists grow without bound.
constexpr std::int64_t kMaxToolIndexAhead = 127;

// What a stopped call reports.
constexpr const char* kRequestStopped = "request stopped";
// How often a retry's wait asks the abort check.
constexpr std::chrono::milliseconds kAbortPollInterval{50};

// The body of a whole reply as it arrives, and its bound.
struct ReplyBuffer {
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

// The caller's abort check, asked by libcurl's progress function while a transfer runs: about
// once a second while the server is silent, more often as data arrives.
struct AbortWatch {
    explicit AbortWatch(const AbortCheck& abort) : check(abort) {}

    const AbortCheck& check;  // may be empty
    bool aborted = false;
    std::exception_ptr failure;  // thrown by the check; rethrown once libcurl has returned
};

int abortProgressCallback(void* watchData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    AbortWatch& watch = *static_cast<AbortWatch*>(watchData);
    try {
        watch.aborted = watch.check();
    } catch (...) {
        watch.failure = std::current_exception();  // nothing may unwind through libcurl
        return 1;
    }
    return watch.aborted ? 1 : 0;  // non-zero ends the transfer
}

// How a transfer ended: libcurl's result and the reply's HTTP status (0 when none came).
struct TransferEnd {
    CURLcode code;
    std::int32_t status;
};

// POSTs body to url on a handle with libcurl's defaults, setting only what a model request
// needs, with the abort check (when there is one) asked by the progress function. The handle
// keeps no pointer to the caller's data afterwards.
TransferEnd performPost(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers,
                        curl_write_callback write, void* writeData, std::chrono::milliseconds timeout,
                        AbortWatch& watch) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());  // not copied: body outlives the transfer
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, writeData);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Time-outs must not use SIGALRM: clients run on several threads at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (watch.check) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortProgressCallback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_reset(curl);  // drops the pointers to the header list, body, write data and watch
    return {code, static_cast<std::int32_t>(status)};
}

bool aborted(const AbortCheck& abort) { return abort && abort(); }

LLMError stoppedError() { return {LLMErrorType::NetworkError, kRequestStopped, 0}; }

LLMCallResult failure(LLMError error, std::string content) {
    LLMCallResult result;
    result.error = std::move(error);
    result.response.content = std::move(content);
    return result;
}

LLMCallResult failure(const LLMError& error) { return failure(error, "Error: " + error.message); }

// A failure of a whole reply's request, which is logged as it happens.
LLMCallResult loggedFailure(const LLMError& error) {
    logLine("LLMClient", error.message);
    return failure(error);
}

// The received start of a refused call's body, cut at a character and without its line ends.
std::string errorBodyText(const std::string& head) {
    std::string text = truncateOutput(head, kErrorBodyBytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Whether the model server's error text says the request does not fit its context window.
bool mentionsContextOverflow(const std::string& text) {
    static const char* const kOverflowKeywords[] = {"context",         "too long",        "too many tokens",
                                                    "maximum context", "prompt too long", "token limit",
                                                    "context_length",  "Request size"};
    for (const char* keyword : kOverflowKeywords) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

// Whether the text words a request or input larger than the model's context as servers of other
// kinds do (OpenAI, vLLM, Ollama, llama.cpp, text-generation-inference). Narrower than the
// keywords: these phrases mean nothing else, so they are trusted in a 5xx body too, where a bare
// "context" may well be a proxy's "context deadline exceeded".
bool namesContextOrInputLength(const std::string& text) {
    static const char* const kPhrases[] = {
        "context_length_exceeded",
        "maximum context length",
        "exceeds the context length",
        "input length exceeds",
        "exceed_context_size_error",
        "exceeds the available context size",
        "`inputs` tokens + `max_new_tokens`",
        "`inputs` must have less than",
    };
    const std::string lower = asciiLower(text);
    for (const char* phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// What a 400, a 422 and an error inside a stream are judged by.
bool tellsContextOverflow(const std::string& text) {
    return mentionsContextOverflow(text) || namesContextOrInputLength(text);
}

// The text of a reply document that is the server's own failure, {"error": text}, in place of a
// reply. A non-string "error" leaves as the library's type error, on purpose.
std::optional<std::string> serverFailureText(const json& document) {
    if (!document.is_object() || !document.contains("error")) return std::nullopt;
    return document.at("error").get<std::string>();
}

// Reads a reply document. One that is no usable reply (the server's own failure, or a reply of
// the wrong shape) is a failed call, whatever its status said.
LLMCallResult readReply(const json& value) {
    if (std::optional<std::string> text = serverFailureText(value)) {
        return failure({LLMErrorType::ParseError, *text, 0});
    }
    LLMCallResult result;
    LLMResponse& response = result.response;
    try {
        const json& choices = requiredMember(value, "choices", "reply");
        if (!choices.is_array()) throw std::runtime_error("\"choices\" is not an array");
        if (choices.empty()) throw std::runtime_error("\"choices\" is empty");
        const json& message = requiredMember(choices.front(), "message", "first choice");
        if (!message.is_object()) throw std::runtime_error("\"message\" is not an object");

        const auto content = message.find("content");
        if (content != message.end() && !content->is_null()) response.content = content->get<std::string>();

        const auto tool_calls = message.find("tool_calls");
        if (tool_calls != message.end() && !tool_calls->is_null()) {
            if (!tool_calls->is_array()) throw std::runtime_error("\"tool_calls\" is not an array");
            for (const json& element : *tool_calls) response.tool_calls.push_back(readToolCall(element));
        }
        response.has_tool_calls = !response.tool_calls.empty();
    } catch (const std::exception& e) {
        // The library's message may quote half a character of the reply; it goes into the history.
        const std::string content = "Error parsing response: " + toValidUtf8(e.what());
        return failure({LLMErrorType::ParseError, content, 0}, content);
    }
    return result;
}

// Parses each call's arguments text into its arguments (an empty text leaves them null) and gives
// what is wrong with the first call that has no name or whose text is not JSON. Either fails the
// whole reply, as in a whole reply: a call cut short (by the token limit, say) must not run as
// another call, nor a call without a name as a call of no tool.
std::optional<std::string> parseToolArguments(std::vector<ToolCall>& calls, std::vector<std::string>& texts) {
    // A call that no fragment filled (an "index" and nothing more) is no call.
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (calls[i].id.empty() && calls[i].name.empty() && texts[i].empty()) {
            calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(i));
            texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name.empty()) return "tool call " + std::to_string(i) + " has no name";
        if (texts[i].empty()) continue;
        try {
            calls[i].arguments = parseJson(texts[i]);
        } catch (const json::exception& e) {  // a parse error, or a number out of range (1e400)
            return toValidUtf8(e.what());     // quotes the server's bytes
        }
    }
    return std::nullopt;
}

std::size_t openToolCall(StreamContext& context) {
    context.tool_calls.emplace_back();
    context.argument_buffers.emplace_back();
    return context.tool_calls.size() - 1;
}

// Whether the fragment opens the call after this one: it carries another id than the call's and
// a name, and the call's arguments are already whole JSON. Neither alone tells another call: some
// servers send a new id on a later fragment of the same call, others a new id and the name again
// on every fragment.
bool startsNextCall(const ToolCall& call, const std::string& arguments, const ToolCallFragment& fragment) {
    const bool namesAnother =
        fragment.id && !fragment.id->empty() && *fragment.id != call.id && fragment.name && !fragment.name->empty();
    return namesAnother && !parseJsonOrDiscarded(arguments).is_discarded();
}

// The call a fragment without an index belongs to.
std::size_t indexlessPosition(StreamContext& context, const ToolCallFragment& fragment, bool sameEvent) {
    if (context.tool_calls.empty() || sameEvent ||
        startsNextCall(context.tool_calls.back(), context.argument_buffers.back(), fragment)) {
        return openToolCall(context);
    }
    return context.tool_calls.size() - 1;
}

// The call a fragment with an index belongs to; nullopt for an index to skip.
std::optional<std::size_t> indexedPosition(StreamContext& context, std::int64_t index,
                                           const ToolCallFragment& fragment) {
    if (index < 0 || index > static_cast<std::int64_t>(context.tool_calls.size()) + kMaxToolIndexAhead) {
        return std::nullopt;
    }
    const auto slot = static_cast<std::size_t>(index);
    if (slot >= context.index_positions.size()) context.index_positions.resize(slot + 1, StreamContext::kNoCall);
    std::size_t& position = context.index_positions[slot];
    if (position == StreamContext::kNoCall) {
        position = openToolCall(context);
    } else if (startsNextCall(context.tool_calls[position], context.argument_buffers[position], fragment)) {
        position = openToolCall(context);  // servers that send every call at one index
    }
    return position;
}

void mergeInto(ToolCall& call, std::string& buffer, const ToolCallFragment& fragment) {
    // Every fragment of one call continues it, whatever id it carries: servers repeat the id,
    // send it empty, or send another one after the first fragment. A new id replaces the
    // call's id and a name its name; an empty one names nothing. Arguments are appended.
    if (fragment.id && !fragment.id->empty()) call.id = *fragment.id;
    if (!fragment.has_function) return;
    if (fragment.name && !fragment.name->empty()) call.name = *fragment.name;
    if (fragment.arguments) buffer += *fragment.arguments;
}

}  // namespace

void StreamContext::handleEvent(std::string_view data) {
    if (data == "[DONE]") {
        keep_going = false;
        complete = true;
        done = true;
        return;
    }
    // Most events are read straight from the text; building a JSON value for each would cost
    // several times more than receiving it.
    std::optional<StreamChunk> scanned = scanStreamChunk(data);
    StreamChunk chunk = scanned ? std::move(*scanned) : readStreamChunk(parseJsonOrDiscarded(data));
    if (chunk.error) {
        server_error = std::move(chunk.error);
        return;
    }
    mergeToolCallFragments(chunk.fragments);
    if (!chunk.text.empty()) {
        content.append(chunk.text);
        // Not guarded: what onDelta throws must end the call, not just this event.
        if (keep_going) keep_going = onDelta(chunk.text);
    }
    if (chunk.finished) {
        keep_going = false;
        complete = true;
    }
}

void StreamContext::mergeToolCallFragments(const std::vector<ToolCallFragment>& fragments) {
    bool indexlessBefore = false;  // an earlier fragment of this event had no index
    for (const ToolCallFragment& fragment : fragments) {
        std::optional<std::size_t> position;
        if (fragment.index) {
            position = indexedPosition(*this, *fragment.index, fragment);
        } else {
            position = indexlessPosition(*this, fragment, indexlessBefore);
            indexlessBefore = true;
        }
        if (position) mergeInto(tool_calls[*position], argument_buffers[*position], fragment);
    }
}

LLMClient::LLMClient(std::string base_url, std::string model)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      timeout_(std::chrono::seconds(Config::defaults().getCurlTimeoutSeconds())),
      stream_timeout_(std::chrono::seconds(Config::defaults().getStreamTimeoutSeconds())) {}

void LLMClient::setTimeout(std::int32_t seconds) { timeout_ = std::chrono::seconds(seconds); }

void LLMClient::setStreamTimeout(std::int32_t seconds) { stream_timeout_ = std::chrono::seconds(seconds); }

void LLMClient::setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

void LLMClient::setStreamTimeout(std::chrono::milliseconds timeout) { stream_timeout_ = timeout; }

void LLMClient::setSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

void LLMClient::setMaxReplyBytes(std::size_t bytes) { max_reply_bytes_ = bytes; }

LLMError LLMClient::getLastError() const { return last_error_; }

LLMResponse LLMClient::chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                            AbortCheck abort) {
    last_error_ = LLMError{};  // also when writing the request throws
    const std::string body = request_writer_.write(model_, messages, tools, false);  // throws on invalid UTF-8
    if (aborted(abort)) return finish(failure(stoppedError()));
    LLMCallResult result = postWithRetry(body, abort);
    return finish(result.failed() ? std::move(result) : readReply(result.document));
}

LLMResponse LLMClient::chatStream(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                  DeltaFunction onDelta, AbortCheck abort) {
    last_error_ = LLMError{};  // also when writing the request, onDelta or abort throws
    return finish(postStreamed(messages, tools, std::move(onDelta), abort));
}

LLMResponse LLMClient::finish(LLMCallResult result) {
    last_error_ = std::move(result.error);
    return std::move(result.response);
}

LLMCallResult LLMClient::postStreamed(const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, DeltaFunction onDelta,
                                      const AbortCheck& abort) {
    CURL* curl = requestHandle();
    if (!curl) return failure({LLMErrorType::NetworkError, "curl_easy_init failed", 0});
    const std::string body = request_writer_.write(model_, messages, tools, true);  // throws on invalid UTF-8
    const CurlHeaderList headers =
        makeCurlHeaderList({"Content-Type: application/json", "Accept: text/event-stream", kNoExpect});
    StreamContext context;
    context.onDelta = std::move(onDelta);
    context.max_bytes = max_reply_bytes_;
    AbortWatch watch(abort);
    const auto [code, http_status] =
        performPost(curl, completionsUrl(), body, headers.get(), sseWriteCallback, &context, stream_timeout_, watch);

    if (watch.failure) std::rethrow_exception(watch.failure);
    if (context.failure) std::rethrow_exception(context.failure);
    if (context.too_large) return failure(tooLargeError(http_status));
    if (context.server_error) {  // the transfer was ended on purpose at that event
        return failure(streamError(http_status, *context.server_error));
    }
    // After "[DONE]" the reply is whole, however the rest of the transfer went; only the
    // caller's abort still fails it.
    const bool whole = context.done && !watch.aborted;
    if (code != CURLE_OK && !whole) return failure(transferError(code));
    if (http_status >= 400) {
        // The whole body (up to a bound), not only its unfinished last line: an overflow
        // message that ends in a line feed must still be recognised.
        return failure(httpError(http_status, errorBodyText(context.body_head)));
    }
    if (!context.complete) {
        // The server closed the stream mid-reply: the text is partial and a tool call's
        // arguments may be cut, so nothing of it may run.
        return failure({LLMErrorType::ServerError, kIncompleteStream, http_status});
    }

    if (const std::optional<std::string> bad = parseToolArguments(context.tool_calls, context.argument_buffers)) {
        return failure({LLMErrorType::ParseError, "parse error: " + *bad, http_status},
                       "Error parsing response: " + *bad);
    }
    LLMCallResult result;
    result.response.content = std::move(context.content);
    result.response.tool_calls = std::move(context.tool_calls);
    result.response.has_tool_calls = !result.response.tool_calls.empty();
    return result;
}

std::size_t LLMClient::sseWriteCallback(char* data, std::size_t size, std::size_t count, void* contextData) {
    StreamContext& context = *static_cast<StreamContext*>(contextData);
    const std::size_t bytes = size * count;
    if (context.done) return bytes;  // "[DONE]" ended the stream: the rest is not read
    try {
        if (bytes > context.max_bytes - context.received) {
            context.too_large = true;
            return 0;
        }
        context.received += bytes;
        if (context.body_head.size() <= kErrorBodyBytes) {
            // One byte beyond the bound, so the cut can tell whether a character straddles it.
            context.body_head.append(data, std::min(bytes, kErrorBodyBytes + 1 - context.body_head.size()));
        }
        context.events.read(std::string_view(data, bytes), [&context](std::string_view event) {
            context.handleEvent(event);
            return !context.done && !context.server_error;
        });
        if (context.server_error) return 0;  // the call has failed: read no further
    } catch (...) {
        // Nothing may unwind through libcurl: end the transfer and rethrow after it.
        context.failure = std::current_exception();
        return 0;
    }
    return bytes;
}

std::string LLMClient::completionsUrl() const { return base_url_ + "/v1/chat/completions"; }

// Every request starts from libcurl's defaults (curl_easy_reset keeps only the connection and
// the caches), so each sets exactly its own options, as a fresh handle would.
CURL* LLMClient::requestHandle() {
    if (curl_handle_) {
        curl_easy_reset(curl_handle_.get());
    } else {
        curl_handle_.reset(curl_easy_init());
    }
    return curl_handle_.get();
}

LLMError LLMClient::transferError(CURLcode code) {
    const LLMErrorType type = code == CURLE_OPERATION_TIMEDOUT ? LLMErrorType::Timeout : LLMErrorType::NetworkError;
    return {type, std::string("curl error: ") + curl_easy_strerror(code), 0};
}

LLMError LLMClient::httpError(std::int32_t status, const std::string& body) {
    // The body is the server's raw bytes; it ends up in the history, which must stay valid UTF-8
    // or every later request of the conversation fails to serialise.
    return {classifyError(status, body), "HTTP " + std::to_string(status) + ": " + toValidUtf8(body), status};
}

// An error the server sent inside a stream, after its success header.
LLMError LLMClient::streamError(std::int32_t status, const std::string& text) {
    const LLMErrorType type = tellsContextOverflow(text) ? LLMErrorType::ContextOverflow : LLMErrorType::ServerError;
    return {type, toValidUtf8(text), status};
}

// Not retried: a server that sends too much once will most likely do it again.
LLMError LLMClient::tooLargeError(std::int32_t status) const {
    return {LLMErrorType::ParseError, "reply too large: more than " + std::to_string(max_reply_bytes_) + " bytes",
            status};
}

LLMCallResult LLMClient::postRequest(const std::string& body, const AbortCheck& abort) {
    CURL* curl = requestHandle();
    if (!curl) {
        logLine("LLMClient", "curl_easy_init failed");
        return failure({LLMErrorType::NetworkError, "curl_easy_init failed", 0}, "Error: curl init failed");
    }
    const CurlHeaderList headers = makeCurlHeaderList({"Content-Type: application/json", kNoExpect});
    ReplyBuffer reply;
    reply.max_bytes = max_reply_bytes_;
    AbortWatch watch(abort);
    const auto [code, http_status] =
        performPost(curl, completionsUrl(), body, headers.get(), writeCallback, &reply, timeout_, watch);

    if (watch.failure) std::rethrow_exception(watch.failure);
    if (watch.aborted) return loggedFailure(stoppedError());
    if (reply.too_large) return loggedFailure(tooLargeError(http_status));
    if (code != CURLE_OK) return loggedFailure(transferError(code));
    if (http_status >= 400) return loggedFailure(httpError(http_status, reply.body));
    LLMCallResult result;
    try {
        result.document = parseJson(reply.body);
    } catch (const json::exception& e) {                    // a parse error, or a number out of range (1e400)
        const std::string message = toValidUtf8(e.what());  // quotes the server's bytes
        logLine("LLMClient", "JSON parse error: " + message);
        return failure({LLMErrorType::ParseError, "parse error: " + message, http_status});
    }
    // The server's own failure fails this attempt by a kind of its own, not by an earlier one's.
    if (std::optional<std::string> text = serverFailureText(result.document)) {
        return failure({LLMErrorType::ParseError, *text, 0});
    }
    return result;
}

namespace {

// How the retries of a whole reply go, by the kind of the first failure: the first wait,
// doubled for each further retry, and the number of retries. Kinds not listed are not retried.
struct RetryPlan {
    LLMErrorType first;
    int base_delay_seconds;
    int max_retries;
};
constexpr RetryPlan kRetrySchedule[] = {
    {LLMErrorType::RateLimited, 10, 3},  // 10, 20, 40 s
    {LLMErrorType::NetworkError, 2, 3},  // 2, 4, 8 s
    {LLMErrorType::Timeout, 2, 3},
    {LLMErrorType::ServerError, 5, 2},  // 5, 10 s
};

// The plan for a first failure of this kind; none (0 retries) for a kind that is not retried.
RetryPlan retryPlanFor(LLMErrorType type) {
    for (const RetryPlan& plan : kRetrySchedule) {
        if (plan.first == type) return plan;
    }
    return {type, 0, 0};
}

bool isRetryable(LLMErrorType type) { return retryPlanFor(type).max_retries > 0; }

}  // namespace

LLMCallResult LLMClient::postWithRetry(const std::string& body, const AbortCheck& abort) {
    retry_count_ = 0;
    LLMCallResult result = postRequest(body, abort);
    if (!result.failed() || aborted(abort)) return result;

    const LLMErrorType first = result.error.type;
    const RetryPlan plan = retryPlanFor(first);
    if (plan.max_retries == 0) {
        logLine("LLMClient", "Non-retryable error, giving up");
        return result;
    }
    logLine("LLMClient", "Retrying... type=" + std::to_string(static_cast<std::int32_t>(first)) +
                             " max_retries=" + std::to_string(plan.max_retries));
    for (int k = 1; k <= plan.max_retries; ++k) {
        retry_count_ = k;
        const int delay = plan.base_delay_seconds << (k - 1);
        logLine("LLMClient", "Retry " + std::to_string(k) + "/" + std::to_string(plan.max_retries) + " after " +
                                 std::to_string(delay) + " seconds...");
        pause(delay, abort);
        if (aborted(abort)) return result;  // the last failure stands; nothing more is sent
        result = postRequest(body, abort);
        if (!result.failed()) {
            logLine("LLMClient", "Retry succeeded after " + std::to_string(retry_count_) + " attempts");
            return result;
        }
        if (aborted(abort)) return result;
        if (!isRetryable(result.error.type)) {
            logLine("LLMClient", "New error is non-retryable, giving up");
            return result;
        }
        if (k == plan.max_retries) {
            logLine("LLMClient", "All retries exhausted after " + std::to_string(retry_count_) + " attempts");
        }
    }
    return result;
}

void LLMClient::pause(int seconds, const AbortCheck& abort) const {
    if (sleep_) {
        sleep_(seconds);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (!abort) {
        std::this_thread::sleep_until(until);
        return;
    }
    for (auto now = std::chrono::steady_clock::now(); now < until && !abort(); now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAbortPollInterval, until - now));
    }
}

LLMErrorType LLMClient::classifyError(std::int32_t status, const std::string& body) {
    if (status < 400) return LLMErrorType::None;
    // "Payload too large", whoever says it (a proxy in front of the server, often): only a
    // smaller request can pass.
    if (status == 413) return LLMErrorType::ContextOverflow;
    if (status == 400 || status == 422) {
        return tellsContextOverflow(body) ? LLMErrorType::ContextOverflow : LLMErrorType::ServerError;
    }
    if (status == 401 || status == 403) return LLMErrorType::AuthError;
    if (status == 429) return LLMErrorType::RateLimited;
    if (status >= 500 && status <= 599 && namesContextOrInputLength(body)) return LLMErrorType::ContextOverflow;
    return LLMErrorType::ServerError;
}

LLMResponse LLMClient::parseResponse(const json& value) { return readReply(value).response; }

std::size_t LLMClient::writeCallback(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    ReplyBuffer& reply = *static_cast<ReplyBuffer*>(buffer);
    if (bytes > reply.max_bytes - reply.body.size()) {
        reply.too_large = true;
        return 0;  // ends the transfer
    }
    try {
        reply.body.append(data, bytes);
    } catch (...) {
        return 0;  // nothing may unwind through libcurl; a short count fails the transfer instead
    }
    return bytes;
}
