#include "agent_core/conversation_loop.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "agent_core/approval_manager.h"
#include "agent_core/config.h"
#include "agent_core/control_escape.h"
#include "agent_core/llm_client.h"
#include "agent_core/startup_setting.h"
#include "agent_core/token_estimate.h"
#include "platform/json_parse.h"
#include "platform/text_encoding.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/memory_db.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

namespace {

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

std::string ConversationLoop::chat(const std::string& input) {
    if (input.empty()) {
        return {};
    }
    iterations_ = 0;
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"user", toValidUtf8(input), {}, {}});
    return executeToolLoop(collectTools());
}

std::vector<ToolDefinition> ConversationLoop::collectTools() const {
    const ToolRegistry& tools_source = registry_ ? *registry_ : ToolRegistry::instance();
    std::vector<ToolDefinition> tools;
    for (const std::string& toolset : config_->getEnabledToolsets()) {
        for (ToolDefinition& tool : tools_source.getToolsByToolset(toolset)) {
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
    LLMResponse reply = llm_->chat(request, tools);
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
        std::cerr << "[ConversationLoop] Warning: " << consecutive_failures_
                  << " consecutive LLM failures. Please check your configuration." << std::endl;
    }
}

std::string ConversationLoop::executeToolLoop(const std::vector<ToolDefinition>& tools) {
    // The first call and its overflow retry are not guarded: what they throw ends the turn.
    LLMResponse reply;
    for (;;) {
        reply = ask(tools);
        LLMError error = llm_->getLastError();
        if (error.type == LLMErrorType::ContextOverflow) {
            std::cerr << "[ConversationLoop] Context overflow, compressing history and retrying..." << std::endl;
            compressHistory();
            reply = ask(tools);
            error = llm_->getLastError();
            if (error.type == LLMErrorType::ContextOverflow) {
                std::cerr << "[ConversationLoop] Context still overflows after compression. "
                          << "Your model's context window may be too small for this conversation." << std::endl;
            }
        }
        recordRound(error, reply.content);
        if (!isEmptyReply(reply)) {
            break;
        }
        ++empty_retries_;
        if (empty_retries_ > max_empty_retries_) {
            return "Error: LLM returned empty response after " + std::to_string(max_empty_retries_) + " retries.";
        }
    }
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"assistant", reply.content, {}, {}, reply.tool_calls});

    // Later calls are guarded: a failure becomes an assistant message and ends the turn.
    std::string failure;
    auto askGuarded = [&]() -> bool {
        try {
            reply = ask(tools);
            return true;
        } catch (const std::exception& e) {
            history_.push_back(ChatMessage{"assistant", exceptionText("[LLM Exception] ", e), {}, {}});
            failure = exceptionText("[Error: LLM call failed] ", e);
        } catch (...) {
            history_.push_back(ChatMessage{"assistant", "[LLM Exception] unknown error", {}, {}});
            failure = "[Error: LLM call failed]";
        }
        return false;
    };

    while (reply.has_tool_calls) {
        ++iterations_;
        if (iterations_ > max_iterations_) {
            history_.back().tool_calls.clear();  // they never ran, so no results may be awaited
            return reply.content + "\n[Error: max iterations reached, stopping tool loop]";
        }
        for (const ToolCall& call : reply.tool_calls) {
            ToolOutcome outcome;
            try {
                outcome = executeTool(call);
            } catch (const std::exception& e) {
                outcome = ToolOutcome{call.id, exceptionText("[Tool Exception] ", e), true};
            } catch (...) {
                outcome = ToolOutcome{call.id, "[Tool Exception] unknown error", true};
            }
            history_.push_back(toolMessage(call, outcome));
        }
        for (;;) {
            if (!askGuarded()) {
                return failure;
            }
            LLMError error = llm_->getLastError();
            if (error.type == LLMErrorType::ContextOverflow) {
                std::cerr << "[ConversationLoop] Context overflow in tool loop, compressing..." << std::endl;
                compressHistory();
                if (!askGuarded()) {
                    return failure;
                }
                error = llm_->getLastError();
            }
            recordRound(error, reply.content);
            if (!isEmptyReply(reply)) {
                break;
            }
            ++empty_retries_;
            if (empty_retries_ > max_empty_retries_) {
                return "[Error: empty response in tool loop]";
            }
        }
        empty_retries_ = 0;
        history_.push_back(ChatMessage{"assistant", reply.content, {}, {}, reply.tool_calls});
    }

    if (estimateTokens(system_prompt_, history_) > tokenWindow()) {
        compressHistory();
    }
    return reply.content;
}

std::string ConversationLoop::chatStream(const std::string& input, StreamCallback callback, AbortCheck abort) {
    stream_turn_failed_ = false;
    if (input.empty()) {
        return {};
    }
    iterations_ = 0;
    empty_retries_ = 0;
    history_.push_back(ChatMessage{"user", toValidUtf8(input), {}, {}});
    return executeToolLoopStream(collectTools(), std::move(callback), abort);
}

std::string ConversationLoop::executeToolLoopStream(const std::vector<ToolDefinition>& tools, StreamCallback callback,
                                                    const AbortCheck& abort) {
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
            abort);
        LLMError error = llm_->getLastError();
        if (error.type == LLMErrorType::ContextOverflow) {
            std::cerr << "[ConversationLoop] Context overflow in stream, compressing..." << std::endl;
            compressHistory();
            reply = ask(tools);  // not streamed: its whole text reaches the caller as one piece
            streamed = reply.content;
            emit(deltaEvent(reply.content));
            error = llm_->getLastError();
        }
        recordRound(error, reply.content);
        if (!roundSucceeded(error, reply.content)) {
            emit(deltaEvent("\n[Error: " + error.message + "]\n"));
        }

        if (reply.has_tool_calls) {
            std::cerr << "[ConversationLoop] Stream: " << reply.tool_calls.size() << " tool call(s) detected"
                      << std::endl;
            history_.push_back(ChatMessage{"assistant", streamed, {}, {}, reply.tool_calls});
            ++iterations_;
            if (iterations_ > max_iterations_) {
                history_.back().tool_calls.clear();  // they never ran, so no results may be awaited
                stream_turn_failed_ = true;
                return streamed + "\n[Error: max iterations reached, stopping tool loop]";
            }
            for (const ToolCall& call : reply.tool_calls) {
                emit(toolEvent(call));
                const ToolOutcome outcome = executeTool(call);
                emit(toolResultEvent(call, outcome));
                history_.push_back(toolMessage(call, outcome));
            }
            continue;
        }
        if (reply.content.empty()) {
            ++empty_retries_;
            if (empty_retries_ > max_empty_retries_) {
                stream_turn_failed_ = true;
                return "Error: LLM returned empty response after retries.";
            }
            continue;
        }
        empty_retries_ = 0;
        history_.push_back(ChatMessage{"assistant", streamed, {}, {}});
        if (estimateTokens(system_prompt_, history_) > tokenWindow()) {
            compressHistory();
        }
        return streamed;
    }
}

ToolOutcome ConversationLoop::executeTool(const ToolCall& call) {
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
        std::cout << "[" << toConsoleEncoding(message.role) << "] "
                  << toConsoleEncoding(escapeControlCharacters(message.content)) << "\n";
    }
    std::cout << "--- LLM RESPONSE ---\n" << toConsoleEncoding(escapeControlCharacters(reply)) << "\n";
    std::cout << "=====================================================\n" << std::endl;
}
