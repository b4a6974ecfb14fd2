/*
 * Answers chat-completion requests for tests from a queue of scripted replies, with optional
 * refusals modelled on OpenAI's errors. Each request reaches handle on a listener thread, and
 * handle calls nextReply. nextReply records the request under mutex_, refuses bad paths, badly
 * paired tool messages and oversized requests, and otherwise takes the next scripted reply, the
 * responder's answer or a 500. handle then waits out any delay, drops the connection, writes a
 * plain body or streams chunks. stop sets stopping_, which cuts short every wait in
 * waitUnlessStopping, before it stops the listener.
 */
#include "support/fake_model_server.h"

#include "support/sigpipe_block.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// The only path that gets scripted replies; nextReply answers every other method or path with 404.
constexpr const char* kChatPath = "/v1/chat/completions";

// Port of an "ADDRESS:PORT" field of /proc/net/tcp (both in hexadecimal).
int portOfTcpTableField(const std::string& field) {
    // Example: "0100007F:1F90" has its colon at 8, and the hex "1F90" gives 8080. A field with no
    // colon or no hex digits gives -1, which matches no real port.
    const auto colon = field.find(':');
    if (colon == std::string::npos) return -1;
    try {
        return static_cast<int>(std::stoul(field.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return -1;
    }
}

// Inode of the IPv4 TCP socket with these local and remote ports, or "".
std::string connectionInode(int localPort, int remotePort) {
    // Only IPv4 sockets are listed here, so a connection made over IPv6 is never found.
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The queue and timer columns are each one colon-joined token, so the inode is the tenth
        // whitespace-separated field.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // In these tests the client may share the process, so its own end of the connection is
        // listed too, with the ports swapped. Requiring the local port to be the server's picks
        // the server's end.
        if (inode != "0" && portOfTcpTableField(local) == localPort && portOfTcpTableField(remote) == remotePort) {
            return inode;  // a socket in TIME_WAIT has inode 0
        }
    }
    // Empty means no live server-side socket was found; dropConnection then reports failure.
    return {};
}

}  // namespace

FakeModelServer::Reply FakeModelServer::Reply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

FakeModelServer::Reply FakeModelServer::Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// Only delay_ms is changed; status, body and any streaming of the wrapped reply are kept.
FakeModelServer::Reply FakeModelServer::Reply::delayed(int delay_ms, Reply reply) {
    reply.delay_ms = delay_ms;
    return reply;
}

// Every other field keeps its default; handle checks drops_connection before it looks at status or
// body.
FakeModelServer::Reply FakeModelServer::Reply::drop() {
    Reply reply;
    reply.drops_connection = true;
    return reply;
}

// status keeps its default of 200.
FakeModelServer::Reply FakeModelServer::Reply::stream(std::vector<std::string> chunks, int pause_ms) {
    Reply reply;
    reply.content_type = "text/event-stream";
    reply.streamed = true;
    reply.chunks = std::move(chunks);
    reply.pause_ms = pause_ms;
    return reply;
}

// Example: body "abcdef" with splitAt {2, 2, 4, 9} gives "ab" and then "cd". The second 2 is
// skipped because it is not past start, and 9 is skipped because it is not inside the body. The
// rest, "ef", is always appended, so an empty body yields one empty chunk, which handle skips.
FakeModelServer::Reply FakeModelServer::Reply::streamBody(int status, const std::string& body,
                                                          const std::vector<std::size_t>& splitAt, int pause_ms) {
    std::vector<std::string> chunks;
    std::size_t start = 0;
    for (const std::size_t end : splitAt) {
        if (end <= start || end >= body.size()) continue;
        chunks.push_back(body.substr(start, end - start));
        start = end;
    }
    chunks.push_back(body.substr(start));
    Reply reply = stream(std::move(chunks), pause_ms);
    reply.status = status;
    return reply;
}

// The handler captures this and runs on the listener's threads, so it may run as soon as listener_
// is listening.
FakeModelServer::FakeModelServer()
    : listener_("fake model server",
                [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); }) {}

FakeModelServer::~FakeModelServer() { stop(); }

// stopping_ is set under the lock so that a waiter's predicate cannot miss it. Waking the waits
// before stopping the listener lets handlers that are delayed or pausing return, so the listener
// can finish. stopping_ is never reset, so any later delay ends at once.
void FakeModelServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    listener_.stop();
}

std::string FakeModelServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Replies are consumed first in, first out by nextReply, and may be queued while requests are
// being served.
void FakeModelServer::enqueue(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
}

// Returns a copy taken under the lock, so the caller can read it while handlers keep appending.
std::vector<FakeModelServer::Request> FakeModelServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

nlohmann::json FakeModelServer::toolCall(const std::string& id, const std::string& name, const std::string& arguments) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// "content" is always present, even when empty; "tool_calls" is added only when there are calls.
std::string FakeModelServer::completionBody(const std::string& content, const std::vector<nlohmann::json>& tool_calls) {
    nlohmann::json message = {{"role", "assistant"}, {"content", content}};
    if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
    return completionBodyWithMessage(message);
}

// finish_reason is "tool_calls" whenever the message has that key, even when it is null or empty,
// and "stop" otherwise.
std::string FakeModelServer::completionBodyWithMessage(const nlohmann::json& message) {
    const bool calls_tools = message.is_object() && message.contains("tool_calls");
    return nlohmann::json{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"model", "fake-model"},
        {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", calls_tools ? "tool_calls" : "stop"}}}}}
        .dump();
}

std::string FakeModelServer::sseEvent(const nlohmann::json& payload) { return "data: " + payload.dump() + "\n\n"; }

nlohmann::json FakeModelServer::textChunk(const std::string& text) {
    return {{"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
}

// id and name are set only when non-empty, so later fragments of the same call can carry only
// arguments, tied to it by index.
nlohmann::json FakeModelServer::toolCallChunk(int index, const std::string& id, const std::string& name,
                                              const std::string& arguments) {
    nlohmann::json fragment = {{"index", index}, {"function", {{"arguments", arguments}}}};
    if (!id.empty()) fragment["id"] = id;
    if (!name.empty()) fragment["function"]["name"] = name;
    return {{"object", "chat.completion.chunk"},
            {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {fragment}}}}}}}};
}

// There is no call that turns the refusal off again.
void FakeModelServer::refuseUnpairedToolMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_unpaired_tool_messages_ = true;
}

// Parsing does not throw: text that is not JSON gives a value that is not an object, so it is
// accepted here. declared holds the ids of the latest assistant calls and lasts through the tool
// messages that follow them; unanswered shrinks as those messages arrive. Example: [user,
// asks{c1,c2}, answer c1, user]. At 1, declared and unanswered become {c1,c2}. At 2, c1 is
// removed. At 3, c2 is left, so the fault points to messages.[1].role.
FakeModelServer::ToolPairingFault FakeModelServer::toolPairingFault(const std::string& body) {
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("messages") || !document["messages"].is_array()) return {};
    const nlohmann::json& messages = document["messages"];
    const auto at = [](std::size_t index) { return "messages.[" + std::to_string(index) + "]"; };
    const auto isString = [](const nlohmann::json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string();
    };

    std::vector<std::string> declared;  // the calls of the round under way
    std::vector<std::string> unanswered;
    std::size_t roundStart = 0;
    const auto unansweredFault = [&]() -> ToolPairingFault {
        if (unanswered.empty()) return {};
        std::string ids;
        for (const std::string& id : unanswered) ids += (ids.empty() ? "" : ", ") + id;
        return {
            "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
            "'tool_call_id'. The following tool_call_ids did not have response messages: " +
                ids,
            at(roundStart) + ".role"};
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const nlohmann::json& message = messages[i];
        const std::string role = isString(message, "role") ? message["role"].get<std::string>() : "";
        if (role == "tool") {
            const std::string id = isString(message, "tool_call_id") ? message["tool_call_id"].get<std::string>() : "";
            // A second answer to the same id within a round still passes, because declared keeps
            // every id until the round ends.
            if (std::find(declared.begin(), declared.end(), id) == declared.end()) {
                return {
                    "Invalid parameter: messages with role 'tool' must be a response to a preceding message with "
                    "'tool_calls'.",
                    at(i) + ".role"};
            }
            // Removing an id that is already gone does nothing.
            unanswered.erase(std::remove(unanswered.begin(), unanswered.end(), id), unanswered.end());
            continue;
        }
        // Any message that is not a tool message ends the round, so the round's calls must all
        // have been answered before it.
        if (ToolPairingFault fault = unansweredFault(); !fault.message.empty()) return fault;
        declared.clear();
        // A null "tool_calls" counts as no calls, and "tool_calls" on a message that is not from
        // the assistant is ignored. In both cases the next tool message finds declared empty.
        if (role != "assistant" || !message.contains("tool_calls") || message["tool_calls"].is_null()) continue;
        const nlohmann::json& calls = message["tool_calls"];
        if (!calls.is_array()) return {"Invalid type: expected an array.", at(i) + ".tool_calls"};
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const nlohmann::json& call = calls[k];
            // "arguments" must be a string; a JSON object there is refused as in OpenAI's form.
            const bool well_formed = isString(call, "id") && isString(call, "type") && call["type"] == "function" &&
                                     call.contains("function") && isString(call["function"], "name") &&
                                     isString(call["function"], "arguments");
            if (!well_formed) {
                return {
                    "Invalid value: expected an id, the type 'function' and a function whose name and arguments "
                    "are strings.",
                    at(i) + ".tool_calls.[" + std::to_string(k) + "]"};
            }
            declared.push_back(call["id"]);
        }
        // The round's start is kept so that an unanswered-call fault can point at the assistant
        // message.
        roundStart = i;
        unanswered = declared;
    }
    // Calls in the last message, or ones not yet answered when the messages end, are reported
    // here.
    return unansweredFault();
}

void FakeModelServer::enforceContextWindow(std::size_t tokens) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_window_ = tokens;
}

std::size_t FakeModelServer::contextRefusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_refusals_;
}

// Example: a message with content "12345" has 5 bytes and takes 4 + (5+3)/4 = 6 tokens; a message
// with empty content takes 4. An element that is not an object still counts 4.
std::size_t FakeModelServer::requestTokens(const std::string& body) {
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("messages") || !document["messages"].is_array()) return 0;
    std::size_t tokens = 0;
    for (const nlohmann::json& message : document["messages"]) {
        std::size_t bytes = 0;
        if (message.is_object()) {
            for (const char* key : {"content", "name", "tool_call_id"}) {
                if (message.contains(key) && message[key].is_string()) bytes += message[key].get<std::string>().size();
            }
            // Calls are measured by the length of their serialized JSON, whatever their type.
            if (message.contains("tool_calls")) bytes += message["tool_calls"].dump().size();
        }
        tokens += 4 + (bytes + 3) / 4;
    }
    return tokens;
}

// Replaces any earlier responder; an empty function brings back the 500 for an empty script.
void FakeModelServer::answerUnscripted(std::function<Reply(const nlohmann::json& body)> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::string FakeModelServer::sseDone() { return "data: [DONE]\n\n"; }

namespace {

// A script that queues `times` copies of reply: enough for a call and all its retries.
std::function<void(FakeModelServer&)> answers(FakeModelServer::Reply reply, int times = 4) {
    // Every copy is queued up front, so a failure lasts through the client's retries until the
    // copies run out.
    return [reply = std::move(reply), times](FakeModelServer& server) {
        for (int i = 0; i < times; ++i) server.enqueue(reply);
    };
}

// A stopped server refuses connections, which is how the unreachable case is made.
void stopServer(FakeModelServer& server) { server.stop(); }

}  // namespace

// The time-out reply is a valid completion sent only after kSilentMs, so only a client with a
// shorter time-out reports it.
std::vector<FakeModelServer::Failure> FakeModelServer::replyFailures() {
    const Reply silent = Reply::delayed(kSilentMs, Reply::json(200, completionBody("too late")));
    return {
        {"unreachable", stopServer, "Couldn't connect to server"},
        {"refused 401", answers(Reply::json(401, "bad key")), "HTTP 401: bad key"},
        {"rate limited 429", answers(Reply::json(429, "slow down")), "HTTP 429: slow down"},
        {"server error 500", answers(Reply::json(500, "boom")), "HTTP 500: boom"},
        {"unavailable 503", answers(Reply::json(503, "busy")), "HTTP 503: busy"},
        {"connection reset", answers(Reply::drop()), "Server returned nothing"},
        {"garbage", answers(Reply::text(200, "<html>oops</html>", "text/html")), "parse error"},
        {"reply of the wrong shape", answers(Reply::json(200, R"({"object":"chat.completion"})")),
         "missing \"choices\""},
        {"error in place of a reply", answers(Reply::json(200, R"({"error":"model overloaded"})")), "model overloaded"},
        {"time-out", answers(silent), "Timeout was reached", true},
    };
}

// Each failure is queued once here. piece is a text fragment; cutCall ends inside the call's
// arguments and no [DONE] follows, so the stream simply ends early.
std::vector<FakeModelServer::Failure> FakeModelServer::streamFailures() {
    const std::string piece = sseEvent(textChunk("par"));
    const std::string cutCall = sseEvent(toolCallChunk(0, "c1", "read_file", "{\"pa"));
    return {
        {"unreachable", stopServer, "Couldn't connect to server"},
        {"refused 401", answers(Reply::json(401, "bad key"), 1), "HTTP 401: bad key"},
        {"rate limited 429", answers(Reply::json(429, "slow down"), 1), "HTTP 429: slow down"},
        {"server error 500", answers(Reply::json(500, "boom"), 1), "HTTP 500: boom"},
        {"unavailable 503", answers(Reply::json(503, "busy"), 1), "HTTP 503: busy"},
        {"connection reset", answers(Reply::drop(), 1), "Server returned nothing"},
        {"garbage", answers(Reply::streamBody(200, "<html>oops</html>\n"), 1), "stream ended"},
        {"error inside the stream",
         answers(Reply::streamBody(200, piece + "data: {\"error\":{\"message\":\"upstream overloaded\"}}\n\n"), 1),
         "upstream overloaded"},
        {"cut stream", answers(Reply::streamBody(200, piece + cutCall), 1), "stream ended"},
        {"time-out", answers(Reply::delayed(kSilentMs, Reply::stream({piece, sseDone()})), 1), "Timeout was reached",
         true},
    };
}

// Runs under mutex_, so a responder must not call the server. Every request is recorded first,
// including those answered 404 or refused. Refusals are checked before the script and return
// early, so a refused request leaves the next scripted reply for the following request.
FakeModelServer::Reply FakeModelServer::nextReply(const httplib::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(RecordedRequest::of(request));
    if (request.method != "POST" || request.path != kChatPath) {
        return Reply::text(404, "fake model server: no such endpoint");
    }
    if (refuse_unpaired_tool_messages_) {
        if (const ToolPairingFault fault = toolPairingFault(request.body); !fault.message.empty()) {
            const nlohmann::json error = {{"error",
                                           {{"message", fault.message},
                                            {"type", "invalid_request_error"},
                                            {"param", fault.param},
                                            {"code", nullptr}}}};
            return Reply::json(400, error.dump());
        }
    }
    if (context_window_ > 0) {
        // The limit is strict: a request of exactly context_window_ tokens is accepted.
        if (const std::size_t tokens = requestTokens(request.body); tokens > context_window_) {
            ++context_refusals_;
            const nlohmann::json error = {
                {"error",
                 {{"message", "This model's maximum context length is " + std::to_string(context_window_) +
                                  " tokens. However, your messages resulted in " + std::to_string(tokens) +
                                  " tokens. Please reduce the length of the messages."},
                  {"type", "invalid_request_error"},
                  {"param", "messages"},
                  {"code", "context_length_exceeded"}}}};
            return Reply::json(400, error.dump());
        }
    }
    // The responder is used only once the script is empty; scripted replies always come first.
    if (script_.empty() && responder_) return responder_(nlohmann::json::parse(request.body, nullptr, false));
    if (script_.empty()) return Reply::json(500, R"({"error":{"message":"fake model server: no reply scripted"}})");
    Reply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

// nextReply releases the lock on return, so a delay or a pause between chunks holds up neither
// other requests nor stop.
void FakeModelServer::handle(const httplib::Request& request, httplib::Response& response) {
    blockSigpipeOnThisThread();
    Reply reply = nextReply(request);
    // A stop during the delay answers 503 in place of the scripted reply.
    if (reply.delay_ms > 0 && !waitUnlessStopping(reply.delay_ms)) {
        response.status = 503;
        return;
    }
    if (reply.drops_connection) {
        if (!dropConnection(request))
            response.set_content("fake model server: cannot drop the connection", "text/plain");
        response.status = 500;  // written only when the drop failed
        return;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (!reply.streamed) {
        response.set_content(reply.body, reply.content_type);
        return;
    }
    // The chunks are moved into the provider, since reply goes away when handle returns. The
    // provider writes all of them in its first call and ignores the offset.
    response.set_chunked_content_provider(
        reply.content_type,
        [this, chunks = std::move(reply.chunks), pause_ms = reply.pause_ms](std::size_t, httplib::DataSink& sink) {
            try {  // an exception here would terminate the process
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    // Pauses come only between chunks, never before the first. Returning false
                    // when the server is stopping ends the response early.
                    if (i > 0 && pause_ms > 0 && !waitUnlessStopping(pause_ms)) return false;
                    if (chunks[i].empty()) continue;  // an empty chunk would end the body
                    if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
                }
                sink.done();
                return true;
            } catch (...) {
                return false;
            }
        });
}

// Returns false when the server began to stop during the wait.
bool FakeModelServer::waitUnlessStopping(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends at once when stopping_ is already set; wait_for with a predicate returns the
    // predicate's last value, so this is true only when the full wait passed.
    return !stopping_changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// The handler cannot reach its socket, so find it by its two ends: the kernel's TCP table gives
// the socket's inode, the descriptor links give the descriptor. Only names are read, so no other
// thread's descriptor is touched. Shutting it down makes the client see the connection close
// before any byte of a reply; the library closes the descriptor as usual afterwards.
bool FakeModelServer::dropConnection(const httplib::Request& request) const {
    const std::string inode = connectionInode(port(), request.remote_port);
    if (inode.empty()) return false;
    const std::string target = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // With an error code, a descriptor that closes during the scan gives an empty path and is
        // skipped instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error).string() != target) continue;
        try {
            // The link's file name is the descriptor number.
            return shutdown(std::stoi(entry.path().filename().string()), SHUT_RDWR) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    // No descriptor of this process points at the connection's socket.
    return false;
}
