#include "agent_core/conversation_loop.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "agent_core/approval_manager.h"
#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "agent_core/startup_setting.h"
#include "agent_core/token_estimate.h"
#include "platform/abort_scope.h"
#include "platform/control_escape.h"
#include "platform/json_parse.h"
#include "platform/log_line.h"
#include "platform/text_encoding.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/memory_db.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

namespace {

constexpr const char* kStoppedText = "[Stopped: the program is shutting down]";
constexpr const char* kStoppedMessage = "the program is shutting down";
// The tool message of a call that did not start because the turn was stopping.
constexpr const char* kNotRunText = "[Not run] The program is stopping; this tool call was not started.";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isEmptyReply(const LLMResponse& reply) { return reply.content.empty() && !reply.has_tool_calls; }

// Text for the console's character set; empty when it cannot be converted.
std::string toConsoleEncoding(const std::string& text) {
    if (text.empty() || !isValidUtf8(text)) {
        return {};
    }
    try {
        return utf8ToConsole(text);
    } catch (const std::exception&) {
        return {};
    }
}

// Exception texts may quote bytes of the input they failed on, half a character included; the
// history must stay valid UTF-8 or every later request and /save fails.
std::string exceptionText(const char* prefix, const std::exception& e) {
    return toValidUtf8(prefix + std::string(e.what()));
}

ChatMessage toolMessage(const ToolCall& call, const ToolOutcome& outcome) {
    return ChatMessage{"tool", outcome.content, call.id, call.name};
}

ToolOutcome notRun(const ToolCall& call) { return ToolOutcome{call.id, kNotRunText, true}; }

// The tool messages of a round that an exception ended.
constexpr const char* kCallFailedText = "[Error] The turn ended with an error at this tool call.";
constexpr const char* kAfterFailureText = "[Not run] The turn ended with an error before this tool call.";

TurnOutcome stoppedTurn() { return {TurnEnd::Stopped, kStoppedText, kStoppedMessage}; }

// A turn the loop ended on its own account; the text says it all.
TurnOutcome noReplyTurn(std::string text) {
    TurnOutcome outcome{TurnEnd::NoReply, std::move(text), {}};
    outcome.message = outcome.text;
    return outcome;
}

// A turn that ended with the reply of a model call and that call's error.
TurnOutcome lastRoundTurn(const LLMError& error, std::string text, bool stopping) {
    if (error.type == LLMErrorType::None) return {TurnEnd::Reply, std::move(text), {}};
    if (stopping) return stoppedTurn();  // the failure is the stop's doing
    const TurnEnd end = error.type == LLMErrorType::Timeout ? TurnEnd::ModelTimedOut : TurnEnd::ModelFailed;
    return {end, std::move(text), error.message};
}

// Holds the turn's abort check in the loop while the turn runs, and drops it afterwards.
class TurnAbort {
public:
    TurnAbort(AbortCheck& slot, AbortCheck check) : slot_(slot) { slot_ = std::move(check); }
    ~TurnAbort() { slot_ = nullptr; }
    TurnAbort(const TurnAbort&) = delete;
    TurnAbort& operator=(const TurnAbort&) = delete;

private:
    AbortCheck& slot_;
};

// A round succeeded when the client reports no error and the text is not an error text.
bool roundSucceeded(const LLMError& error, const std::string& reply) {
    return error.type == LLMErrorType::None && !startsWith(reply, "Error:");
}

StreamEvent deltaEvent(std::string content) {
    StreamEvent event;
    event.content = std::move(content);
    return event;
}

StreamEvent toolEvent(const ToolCall& call) {
    StreamEvent event;
    event.type = StreamEventType::Tool;
    event.tool_call_id = call.id;
    event.tool_name = call.name;
    event.tool_args = call.arguments;
    return event;
}

StreamEvent toolResultEvent(const ToolCall& call, const ToolOutcome& outcome) {
    StreamEvent event;
    event.type = StreamEventType::ToolResult;
    event.tool_call_id = call.id;
    event.tool_name = call.name;
    event.tool_result = outcome.content;
    event.is_error = outcome.is_error;
    return event;
}

}  // namespace

ConversationLoop::ConversationLoop(LLMClient* llm, ToolExecutor* tool_executor, const Config* config,
                                   ToolRegistry* registry)
    : llm_(llm),
      tool_executor_(tool_executor),
      config_(config),
      // Read once for the loop's life; a wrongly typed value is reported and its default used,
      // so one bad setting cannot make every new session fail.
      max_iterations_(startupSetting(*config, &Config::getMaxIterations)),
      max_empty_retries_(startupSetting(*config, &Config::getEmptyResponseRetries)),
      registry_(registry) {}

void ConversationLoop::setSystemPrompt(const std::string& prompt) { system_prompt_ = prompt; }

void ConversationLoop::setApprovalManager(ApprovalManager* manager) { approval_ = manager; }

void ConversationLoop::setMemoryDB(MemoryDB* db) { memory_ = db; }

const std::vector<ChatMessage>& ConversationLoop::getHistory() const { return history_; }

void ConversationLoop::clearHistory() {
    history_.clear();
    iterations_ = 0;
    empty_retries_ = 0;
    consecutive_failures_ = 0;
}

bool ConversationLoop::stopping() const { return turn_abort_ && turn_abort_(); }

std::vector<ToolDefinition> ConversationLoop::collectTools() const {
    const ToolRegistry& toolsSource = registry_ ? *registry_ : ToolRegistry::instance();
    std::vector<ToolDefinition> tools;
    for (const std::string& toolset : config_->getEnabledToolsets()) {
        for (ToolDefinition& tool : toolsSource.getToolsByToolset(toolset)) {
            tools.push_back(std::move(tool));
        }
    }
    return tools;
}

std::vector<ChatMessage> ConversationLoop::buildRequest() const {
    std::vector<ChatMessage> request;
    request.reserve(history_.size() + 1);
    if (!system_prompt_.empty()) {
        request.push_back(ChatMessage{"system", system_prompt_, {}, {}});
    }
    request.insert(request.end(), history_.begin(), history_.end());
    return request;
}

LLMResponse ConversationLoop::ask(const std::vector<ToolDefinition>& tools) {
    const std::vector<ChatMessage> request = buildRequest();
    LLMResponse reply = llm_->chat(request, tools, turn_abort_);
    reply.content = toValidUtf8(reply.content);  // error texts of the client may quote raw bytes
    debugDump(request, reply.content);
    return reply;
}

void ConversationLoop::recordRound(const LLMError& error, const std::string& reply) {
    if (roundSucceeded(error, reply)) {
        consecutive_failures_ = 0;
        return;
    }
    ++consecutive_failures_;
    if (consecutive_failures_ > 2) {
        logLine("ConversationLoop", "Warning: " + std::to_string(consecutive_failures_) +
                                        " consecutive LLM failures. Please check your configuration.");
    }
}

// One model round as the turn takes it.
struct ConversationLoop::Round {
    LLMResponse reply;
    LLMError error;    // the client's, for the call that gave reply
    std::string text;  // what the round appends and returns
};

// Everything in which a whole-reply turn and a streamed one differ; runTurn is the same for both.
struct ConversationLoop::ReplySource {
    // A text that depends on whether the turn has had a tool round yet.
    struct ByRound {
        std::string first;  // before the first tool round
        std::string later;  // after it
    };

    // Asks the model for one reply to the request built from the history (reply and text); a
    // streamed fetch hands each piece to events as it arrives. The text of a failed round is the
    // client's error text for a whole reply, which is what the console shows, and only what was
    // streamed for a streamed one, the error going out as an event of its own.
    std::function<Round(const std::vector<ToolDefinition>& tools, const StreamCallback& events)> fetch;
    StreamCallback events;  // the turn's events; may be empty, and is for whole replies
    // Which exceptions become text. When set, what a tool call throws becomes its result, and what
    // a model call after the first tool round throws ends the turn with an error text, so the
    // console turn goes on. Otherwise, and always for the model calls of the first round, the
    // exception leaves the turn for its caller to report.
    bool exceptions_as_text = false;
    // Whether the count of empty replies starts again after every reply the turn takes, or only
    // with the turn.
    bool empty_count_per_reply = false;
    bool logs_tool_calls = false;  // writes how many tool calls each reply brought
    ByRound overflow_notice;       // the log line before the history is made smaller
    ByRound empty_replies_text;    // what the turn returns once the empty replies are past the limit
};

namespace {

void sendEvent(const StreamCallback& events, const StreamEvent& event) {
    if (events) events(event);  // the result does not steer the turn
}

// Runs a tool call whose exception becomes its result, to go to the model like any other.
ToolOutcome executeToolAsText(const ToolCall& call, ConversationLoop& loop) {
    try {
        return loop.executeTool(call);
    } catch (const std::exception& e) {
        return ToolOutcome{call.id, exceptionText("[Tool Exception] ", e), true};
    } catch (...) {
        return ToolOutcome{call.id, "[Tool Exception] unknown error", true};
    }
}

}  // namespace

ConversationLoop::ReplySource ConversationLoop::wholeReplies() {
    ReplySource source;
    source.fetch = [this](const std::vector<ToolDefinition>& roundTools, const StreamCallback&) {
        Round round{ask(roundTools), {}, {}};
        round.text = round.reply.content;
        return round;
    };
    source.exceptions_as_text = true;
    source.empty_count_per_reply = true;
    source.overflow_notice = {"Context overflow, compressing history and retrying...",
                              "Context overflow in tool loop, compressing..."};
    source.empty_replies_text = {
        "Error: LLM returned empty response after " + std::to_string(max_empty_retries_) + " retries.",
        "[Error: empty response in tool loop]"};
    return source;
}

ConversationLoop::ReplySource ConversationLoop::streamedReplies(StreamCallback callback) {
    ReplySource source;
    source.fetch = [this](const std::vector<ToolDefinition>& roundTools, const StreamCallback& events) {
        Round round;
        const auto onDelta = [&](const std::string& piece) {
            round.text += piece;
            sendEvent(events, deltaEvent(piece));
            return true;
        };
        round.reply = llm_->chatStream(buildRequest(), roundTools, onDelta, turn_abort_);
        return round;
    };
    source.events = std::move(callback);
    source.logs_tool_calls = true;
    source.overflow_notice = {"Context overflow in stream, compressing...",
                              "Context overflow in stream, compressing..."};
    source.empty_replies_text = {"Error: LLM returned empty response after retries.",
                                 "Error: LLM returned empty response after retries."};
    return source;
}

std::string ConversationLoop::chat(const std::string& input, AbortCheck abort) {
    return takeTurn(input, std::move(abort), wholeReplies());
}

std::string ConversationLoop::chatStream(const std::string& input, StreamCallback callback, AbortCheck abort) {
    return takeTurn(input, std::move(abort), streamedReplies(std::move(callback)));
}

std::string ConversationLoop::takeTurn(const std::string& input, AbortCheck abort, const ReplySource& source) {
    last_turn_ = TurnOutcome{};
    if (input.empty()) {
        return {};
    }
    const TurnAbort turnAbort(turn_abort_, std::move(abort));
    iterations_ = 0;
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"user", toValidUtf8(input), {}, {}});
    last_turn_ = runTurn(collectTools(), source);
    return last_turn_.text;
}

TurnOutcome ConversationLoop::runTurn(const std::vector<ToolDefinition>& tools, const ReplySource& source) {
    bool firstRound = true;  // until the first tool round has run
    Round round;
    // Each pass is one model round; rounds loop instead of recursing so a long tool loop cannot
    // exhaust the stack.
    for (;;) {
        if (std::optional<TurnOutcome> failure = askModel(tools, source, firstRound, round)) {
            return *failure;
        }
        const LLMResponse& reply = round.reply;
        if (isEmptyReply(reply)) {
            if (stopping()) {
                return stoppedTurn();
            }
            ++empty_retries_;
            if (empty_retries_ > max_empty_retries_) {
                return noReplyTurn(firstRound ? source.empty_replies_text.first : source.empty_replies_text.later);
            }
            continue;  // asks again with the same history
        }
        if (source.empty_count_per_reply || !reply.has_tool_calls) {
            empty_retries_ = 0;
        }
        history_.push_back(ChatMessage{"assistant", round.text, {}, {}, reply.tool_calls});
        if (!reply.has_tool_calls) {
            break;
        }
        if (source.logs_tool_calls) {
            logLine("ConversationLoop",
                    "Stream: " + std::to_string(reply.tool_calls.size()) + " tool call(s) detected");
        }
        ++iterations_;
        if (iterations_ > max_iterations_) {
            history_.back().tool_calls.clear();  // they never ran, so no results may be awaited
            return noReplyTurn(round.text + "\n[Error: max iterations reached, stopping tool loop]");
        }
        runToolCalls(reply.tool_calls, source);
        if (stopping()) {
            return stoppedTurn();
        }
        firstRound = false;
    }

    if (!stopping() && estimateTokens(system_prompt_, history_) > tokenWindow()) {
        compressHistory();
    }
    return lastRoundTurn(round.error, std::move(round.text), stopping());
}

std::optional<TurnOutcome> ConversationLoop::askModel(const std::vector<ToolDefinition>& tools,
                                                      const ReplySource& source, bool firstRound, Round& round) {
    std::optional<TurnOutcome> failure;
    // One model call; false when it threw and `failure` ends the turn.
    const auto modelCall = [&](const std::function<void()>& call) {
        if (firstRound || !source.exceptions_as_text) {
            call();
        } else {
            failure = callCaught(call);
        }
        return !failure;
    };
    if (!modelCall([&] { round = source.fetch(tools, source.events); })) {
        return failure;
    }
    round.error = llm_->getLastError();
    if (round.error.type == LLMErrorType::ContextOverflow && !stopping()) {
        logLine("ConversationLoop", firstRound ? source.overflow_notice.first : source.overflow_notice.later);
        bool retried = false;
        const auto askAgain = [&] {
            return modelCall([&] {
                round.reply = ask(tools);  // not streamed: its whole text reaches the caller as one piece
                retried = true;
            });
        };
        if (!retryAfterOverflow(askAgain, round.error)) {
            return failure;
        }
        if (retried) {
            round.text = round.reply.content;
            sendEvent(source.events, deltaEvent(round.reply.content));
        }
    }
    recordRound(round.error, round.reply.content);
    // A call cut short by the stop is no failure to report.
    if (round.error.type != LLMErrorType::None && !stopping()) {
        sendEvent(source.events, deltaEvent("\n[Error: " + round.error.message + "]\n"));
    }
    return std::nullopt;
}

void ConversationLoop::runToolCalls(const std::vector<ToolCall>& calls, const ReplySource& source) {
    for (const ToolCall& call : calls) {
        if (stopping()) {
            history_.push_back(toolMessage(call, notRun(call)));
            continue;
        }
        try {
            sendEvent(source.events, toolEvent(call));
            const ToolOutcome outcome = source.exceptions_as_text ? executeToolAsText(call, *this) : executeTool(call);
            sendEvent(source.events, toolResultEvent(call, outcome));
            history_.push_back(toolMessage(call, outcome));
        } catch (...) {
            // The exception leaves the turn, but every call of the round still gets its tool
            // message: a history with an unanswered call is refused by the model server.
            answerUnfinishedCalls(calls, &call);
            throw;
        }
    }
}

std::optional<TurnOutcome> ConversationLoop::callCaught(const std::function<void()>& call) {
    try {
        call();
        return std::nullopt;
    } catch (const std::exception& e) {
        history_.push_back(ChatMessage{"assistant", exceptionText("[LLM Exception] ", e), {}, {}});
        return TurnOutcome{TurnEnd::ModelFailed, exceptionText("[Error: LLM call failed] ", e), exceptionText("", e)};
    } catch (...) {
        history_.push_back(ChatMessage{"assistant", "[LLM Exception] unknown error", {}, {}});
        return TurnOutcome{TurnEnd::ModelFailed, "[Error: LLM call failed]", "unknown error"};
    }
}

bool ConversationLoop::retryAfterOverflow(const std::function<bool()>& askAgain, LLMError& error) {
    while (error.type == LLMErrorType::ContextOverflow && !stopping()) {
        if (!shrinkAfterOverflow()) {
            logLine("ConversationLoop",
                    "Context still overflows after compression. "
                    "Your model's context window may be too small for this conversation.");
            return true;
        }
        if (!askAgain()) {
            return false;
        }
        error = llm_->getLastError();
    }
    return true;
}

void ConversationLoop::answerUnfinishedCalls(const std::vector<ToolCall>& calls, const ToolCall* failed) {
    bool after = false;
    for (const ToolCall& call : calls) {
        if (&call == failed) {
            const bool answered = !history_.empty() && history_.back().tool_call_id == call.id;
            if (!answered) history_.push_back(toolMessage(call, ToolOutcome{call.id, kCallFailedText, true}));
            after = true;
        } else if (after) {
            history_.push_back(toolMessage(call, ToolOutcome{call.id, kAfterFailureText, true}));
        }
    }
}

ToolOutcome ConversationLoop::executeTool(const ToolCall& call) {
    // A shell command that the call runs is ended once the turn's abort check says stop.
    const AbortScope abortScope(turn_abort_);
    if (approval_ && approval_->requiresApproval(call.name)) {
        if (!approval_->approve(call.name, call.arguments.dump())) {
            ToolOutcome denied{call.id, "[Denied] User denied execution of: " + call.name, true};
            if (memory_) {
                memory_->addHistory("tool_error", denied.content, call.id);
            }
            return denied;
        }
    }
    ToolOutcome outcome = tool_executor_->execute(call);
    if (memory_) {
        memory_->addHistory(outcome.is_error ? "tool_error" : "tool", outcome.content, call.id);
    }
    return outcome;
}

void ConversationLoop::debugDump(const std::vector<ChatMessage>& request, const std::string& reply) {
    if (!config_->getDebugConversation()) {
        return;
    }
    std::cout << "\n================ [DEBUG-CONVERSATION] ================\n";
    std::cout << "--- MESSAGES CONTEXT ---\n";
    for (const ChatMessage& message : request) {
        std::cout << "[" << toConsoleEncoding(escapeControlCharacters(message.role)) << "] "
                  << toConsoleEncoding(escapeControlCharacters(message.content)) << "\n";
    }
    std::cout << "--- LLM RESPONSE ---\n" << toConsoleEncoding(escapeControlCharacters(reply)) << "\n";
    std::cout << "=====================================================\n" << std::endl;
}
