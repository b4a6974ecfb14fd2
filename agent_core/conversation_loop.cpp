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

std::string ConversationLoop::chat(const std::string& input, AbortCheck abort) {
    last_turn_ = TurnOutcome{};
    if (input.empty()) {
        return {};
    }
    const TurnAbort turnAbort(turn_abort_, std::move(abort));
    iterations_ = 0;
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"user", toValidUtf8(input), {}, {}});
    last_turn_ = executeToolLoop(collectTools());
    return last_turn_.text;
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

TurnOutcome ConversationLoop::executeToolLoop(const std::vector<ToolDefinition>& tools) {
    // The first call and its overflow retry are not guarded: what they throw ends the turn.
    LLMResponse reply;
    LLMError error;
    for (;;) {
        reply = ask(tools);
        error = llm_->getLastError();
        if (error.type == LLMErrorType::ContextOverflow && !stopping()) {
            logLine("ConversationLoop", "Context overflow, compressing history and retrying...");
            retryAfterOverflow(
                [&] {
                    reply = ask(tools);
                    return true;
                },
                error);
        }
        recordRound(error, reply.content);
        if (!isEmptyReply(reply)) {
            break;
        }
        if (stopping()) {
            return stoppedTurn();
        }
        ++empty_retries_;
        if (empty_retries_ > max_empty_retries_) {
            return noReplyTurn("Error: LLM returned empty response after " + std::to_string(max_empty_retries_) +
                               " retries.");
        }
    }
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"assistant", reply.content, {}, {}, reply.tool_calls});

    // Later calls are guarded: a failure becomes an assistant message and ends the turn.
    TurnOutcome failure;
    auto askGuarded = [&]() -> bool {
        try {
            reply = ask(tools);
            return true;
        } catch (const std::exception& e) {
            history_.push_back(ChatMessage{"assistant", exceptionText("[LLM Exception] ", e), {}, {}});
            failure = {TurnEnd::ModelFailed, exceptionText("[Error: LLM call failed] ", e), exceptionText("", e)};
        } catch (...) {
            history_.push_back(ChatMessage{"assistant", "[LLM Exception] unknown error", {}, {}});
            failure = {TurnEnd::ModelFailed, "[Error: LLM call failed]", "unknown error"};
        }
        return false;
    };

    while (reply.has_tool_calls) {
        ++iterations_;
        if (iterations_ > max_iterations_) {
            history_.back().tool_calls.clear();  // they never ran, so no results may be awaited
            return noReplyTurn(reply.content + "\n[Error: max iterations reached, stopping tool loop]");
        }
        for (const ToolCall& call : reply.tool_calls) {
            ToolOutcome outcome;
            if (stopping()) {
                outcome = notRun(call);
            } else {
                try {
                    outcome = executeTool(call);
                } catch (const std::exception& e) {
                    outcome = ToolOutcome{call.id, exceptionText("[Tool Exception] ", e), true};
                } catch (...) {
                    outcome = ToolOutcome{call.id, "[Tool Exception] unknown error", true};
                }
            }
            history_.push_back(toolMessage(call, outcome));
        }
        if (stopping()) {
            return stoppedTurn();
        }
        for (;;) {
            if (!askGuarded()) {
                return failure;
            }
            error = llm_->getLastError();
            if (error.type == LLMErrorType::ContextOverflow && !stopping()) {
                logLine("ConversationLoop", "Context overflow in tool loop, compressing...");
                if (!retryAfterOverflow(askGuarded, error)) {
                    return failure;
                }
            }
            recordRound(error, reply.content);
            if (!isEmptyReply(reply)) {
                break;
            }
            if (stopping()) {
                return stoppedTurn();
            }
            ++empty_retries_;
            if (empty_retries_ > max_empty_retries_) {
                return noReplyTurn("[Error: empty response in tool loop]");
            }
        }
        empty_retries_ = 0;
        history_.push_back(ChatMessage{"assistant", reply.content, {}, {}, reply.tool_calls});
    }

    if (!stopping() && estimateTokens(system_prompt_, history_) > tokenWindow()) {
        compressHistory();
    }
    return lastRoundTurn(error, reply.content, stopping());
}

std::string ConversationLoop::chatStream(const std::string& input, StreamCallback callback, AbortCheck abort) {
    last_turn_ = TurnOutcome{};
    if (input.empty()) {
        return {};
    }
    const TurnAbort turnAbort(turn_abort_, std::move(abort));
    iterations_ = 0;
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"user", toValidUtf8(input), {}, {}});
    last_turn_ = executeToolLoopStream(collectTools(), std::move(callback));
    return last_turn_.text;
}

TurnOutcome ConversationLoop::executeToolLoopStream(const std::vector<ToolDefinition>& tools, StreamCallback callback) {
    const auto emit = [&callback](const StreamEvent& event) {
        if (callback) callback(event);  // the result does not steer the turn
    };
    // Each pass is one round; rounds loop instead of recursing so a long tool loop cannot
    // exhaust the stack.
    for (;;) {
        std::string streamed;
        LLMResponse reply = llm_->chatStream(
            buildRequest(), tools,
            [&](const std::string& piece) {
                streamed += piece;
                emit(deltaEvent(piece));
                return true;
            },
            turn_abort_);
        LLMError error = llm_->getLastError();
        if (error.type == LLMErrorType::ContextOverflow && !stopping()) {
            logLine("ConversationLoop", "Context overflow in stream, compressing...");
            bool retried = false;
            retryAfterOverflow(
                [&] {
                    reply = ask(tools);  // not streamed: its whole text reaches the caller as one piece
                    retried = true;
                    return true;
                },
                error);
            if (retried) {
                streamed = reply.content;
                emit(deltaEvent(reply.content));
            }
        }
        recordRound(error, reply.content);
        // A call cut short by the stop is no failure to report.
        if (error.type != LLMErrorType::None && !stopping()) {
            emit(deltaEvent("\n[Error: " + error.message + "]\n"));
        }

        if (reply.has_tool_calls) {
            logLine("ConversationLoop",
                    "Stream: " + std::to_string(reply.tool_calls.size()) + " tool call(s) detected");
            history_.push_back(ChatMessage{"assistant", streamed, {}, {}, reply.tool_calls});
            ++iterations_;
            if (iterations_ > max_iterations_) {
                history_.back().tool_calls.clear();  // they never ran, so no results may be awaited
                return noReplyTurn(streamed + "\n[Error: max iterations reached, stopping tool loop]");
            }
            for (const ToolCall& call : reply.tool_calls) {
                if (stopping()) {
                    history_.push_back(toolMessage(call, notRun(call)));
                    continue;
                }
                try {
                    emit(toolEvent(call));
                    const ToolOutcome outcome = executeTool(call);
                    emit(toolResultEvent(call, outcome));
                    history_.push_back(toolMessage(call, outcome));
                } catch (...) {
                    // The exception leaves the turn, but every call of the round still gets its
                    // tool message: a history with an unanswered call is refused by the model server.
                    answerUnfinishedCalls(reply.tool_calls, &call);
                    throw;
                }
            }
            if (stopping()) {
                return stoppedTurn();
            }
            continue;
        }
        if (reply.content.empty()) {
            if (stopping()) {
                return stoppedTurn();
            }
            ++empty_retries_;
            if (empty_retries_ > max_empty_retries_) {
                return noReplyTurn("Error: LLM returned empty response after retries.");
            }
            continue;
        }
        empty_retries_ = 0;
        history_.push_back(ChatMessage{"assistant", streamed, {}, {}});
        if (!stopping() && estimateTokens(system_prompt_, history_) > tokenWindow()) {
            compressHistory();
        }
        return lastRoundTurn(error, std::move(streamed), stopping());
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
