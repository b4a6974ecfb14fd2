#include "agent_core/conversation_loop.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "agent_core/token_estimate.h"
#include "platform/log_line.h"
#include "platform/utf8_text.h"

namespace {

// The summariser is asked in Chinese; the texts are part of what users and their models see.
constexpr const char* kSummaryInstruction =
    "请简洁地总结以下对话的要点，保留关键信息（如任务目标、重要决策、工具调用结果）。"
    "摘要应控制在 200 字以内，直接输出摘要内容，不需要额外格式：\n\n";
constexpr const char* kSummarizerSystemPrompt = "你是一个擅长提炼长对话要点的助手。输出简洁的中文摘要即可。";
constexpr const char* kRoleOpen = "【";
constexpr const char* kRoleClose = "】";
constexpr const char* kSummaryPrefix = "[上文摘要] ";
constexpr const char* kPlaceholderOpen = "[已省略 ";
constexpr const char* kPlaceholderClose = " 条消息，内容未记录]";

std::string placeholder(std::size_t oldCount) {
    return kPlaceholderOpen + std::to_string(oldCount) + kPlaceholderClose;
}

// Models like to wrap a summary in quotes or backquotes; a lone quote is kept as it is.
std::string stripWrapping(std::string text) {
    auto wrappedIn = [&text](char mark) { return text.size() >= 2 && text.front() == mark && text.back() == mark; };
    if (wrappedIn('"')) {
        text = text.substr(1, text.size() - 2);
    }
    if (wrappedIn('`')) {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

bool isToolMessage(const ChatMessage& message) { return message.role == "tool"; }

// Servers refuse a tool message that does not follow the assistant message holding its call, and
// a call without its tool messages, so a round (an assistant message and the tool messages after
// it) is kept or given up whole: the cut at `cut` of the non-system messages moves back to the
// start of the round it falls in, or, when that would keep everything, on past its end.
std::size_t roundBoundary(const std::vector<ChatMessage>& others, std::size_t cut) {
    std::size_t back = cut;
    while (back > 0 && back < others.size() && isToolMessage(others[back])) --back;
    if (back > 0) {
        return back;
    }
    while (cut < others.size() && isToolMessage(others[cut])) ++cut;
    return cut;
}

std::vector<ChatMessage> assemble(const std::vector<ChatMessage>& system, const ChatMessage& summary,
                                  const std::vector<ChatMessage>& recent, std::size_t firstRecent) {
    std::vector<ChatMessage> result;
    result.reserve(system.size() + 1 + recent.size() - firstRecent);
    result.insert(result.end(), system.begin(), system.end());
    result.push_back(summary);
    result.insert(result.end(), recent.begin() + static_cast<std::ptrdiff_t>(firstRecent), recent.end());
    return result;
}

}  // namespace

std::string ConversationLoop::summarize(const std::vector<ChatMessage>& old) {
    logLine("ConversationLoop", "Generating context summary for " + std::to_string(old.size()) + " old messages...");
    std::string prompt = kSummaryInstruction;
    for (const ChatMessage& message : old) {
        prompt += kRoleOpen + message.role + kRoleClose + message.content + "\n\n";
    }
    std::vector<ChatMessage> request;
    if (!system_prompt_.empty()) {
        request.push_back(ChatMessage{"system", kSummarizerSystemPrompt, {}, {}});
    }
    request.push_back(ChatMessage{"user", std::move(prompt), {}, {}});

    const LLMResponse reply = llm_->chat(request, {}, turn_abort_);
    if (reply.content.empty() || reply.content.rfind("Error:", 0) == 0) {
        logLine("ConversationLoop", "Summarization failed, using placeholder.");
        return placeholder(old.size());
    }
    return kSummaryPrefix + stripWrapping(toValidUtf8(reply.content));
}

std::uint64_t ConversationLoop::tokenWindow() const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(config_->getSlidingWindowTokens()));
}

void ConversationLoop::compressHistory() {
    const std::uint64_t window = tokenWindow();
    // A negative count keeps nothing rather than reaching past the history.
    const auto keep = static_cast<std::size_t>(std::max(0, config_->getPreserveRecentMessages()));
    const bool summarizing = config_->getEnableSummarization();

    if (history_.size() <= keep) {
        return;
    }
    std::vector<ChatMessage> system;
    std::vector<ChatMessage> others;
    for (const ChatMessage& message : history_) {
        (message.role == "system" ? system : others).push_back(message);
    }
    if (others.size() <= keep) {
        return;
    }
    const std::size_t oldCount = roundBoundary(others, others.size() - keep);
    const std::vector<ChatMessage> old(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(oldCount));
    const std::vector<ChatMessage> recent(others.begin() + static_cast<std::ptrdiff_t>(oldCount), others.end());

    const ChatMessage summary{"system", summarizing ? summarize(old) : placeholder(oldCount), {}, {}};

    std::size_t firstRecent = 0;
    std::vector<ChatMessage> compressed = assemble(system, summary, recent, firstRecent);
    std::uint64_t estimate = estimateTokens(system_prompt_, compressed);
    if (estimate <= window) {
        history_ = std::move(compressed);
        logLine("ConversationLoop", "Context compressed: ~" + std::to_string(estimate) + " tokens (" +
                                        std::to_string(oldCount) + " messages summarized).");
        return;
    }
    // Still too large: give up recent messages too, oldest first and a round at a time, but keep
    // at least the last two.
    while (recent.size() - firstRecent > 2 && estimate > window) {
        std::size_t next = firstRecent + 1;
        while (next < recent.size() && isToolMessage(recent[next])) ++next;
        if (recent.size() - next < 2) {
            break;
        }
        firstRecent = next;
        compressed = assemble(system, summary, recent, firstRecent);
        estimate = estimateTokens(system_prompt_, compressed);
    }
    history_ = std::move(compressed);
    logLine("ConversationLoop", "Context compressed (aggressive): ~" + std::to_string(estimate) + " tokens.");
}
