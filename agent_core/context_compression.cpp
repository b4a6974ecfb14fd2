#include "agent_core/conversation_loop.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// A tool result cut to fit the window keeps at least this much of its text.
constexpr std::size_t kMinToolResultBytes = 512;
// Ends a tool result that was cut: the note opens with kCutNoteOpen, then the number of bytes cut.
constexpr const char* kCutNoteOpen = "\n... (";
constexpr const char* kCutNoteClose = " more bytes cut to fit the context window)";

// The decimal number that makes up the whole of text, if it does.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string placeholder(std::uint64_t omitted) {
    return kPlaceholderOpen + std::to_string(omitted) + kPlaceholderClose;
}

// The number of messages a placeholder says it stands for; nothing for any other text.
std::optional<std::uint64_t> placeholderCount(std::string_view content) {
    if (!content.starts_with(kPlaceholderOpen) || !content.ends_with(kPlaceholderClose)) return std::nullopt;
    const std::size_t open = std::string_view(kPlaceholderOpen).size();
    const std::size_t close = std::string_view(kPlaceholderClose).size();
    if (content.size() < open + close) return std::nullopt;
    return wholeNumber(content.substr(open, content.size() - open - close));
}

// A summary (or placeholder) that an earlier compression put in the history.
bool isSummary(const ChatMessage& message) {
    return message.role == "system" &&
           (message.content.starts_with(kSummaryPrefix) || placeholderCount(message.content).has_value());
}

ChatMessage systemMessage(std::string content) { return ChatMessage{"system", std::move(content), {}, {}}; }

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

// Where the last user message is, the question being answered; messages.size() when there is none.
std::size_t lastUserMessage(const std::vector<ChatMessage>& messages) {
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (messages[i - 1].role == "user") return i - 1;
    }
    return messages.size();
}

// The history taken apart: the system messages that are not summaries, the earlier summaries and
// the other messages, each in order, and where in the others the current turn begins: at the
// last user message, the question being answered, which stays with every round that answers it.
struct HistoryParts {
    std::vector<ChatMessage> system;
    std::vector<ChatMessage> summaries;
    std::vector<ChatMessage> others;
    std::size_t current_turn = 0;  // others.size() when no user message is there to protect
};

HistoryParts splitHistory(const std::vector<ChatMessage>& history) {
    HistoryParts parts;
    for (const ChatMessage& message : history) {
        if (message.role != "system") {
            parts.others.push_back(message);
        } else {
            (isSummary(message) ? parts.summaries : parts.system).push_back(message);
        }
    }
    parts.current_turn = lastUserMessage(parts.others);
    return parts;
}

std::vector<ChatMessage> assemble(const HistoryParts& parts, const std::vector<ChatMessage>& summaries,
                                  std::size_t firstKept) {
    std::vector<ChatMessage> result;
    result.reserve(parts.system.size() + summaries.size() + parts.others.size() - firstKept);
    result.insert(result.end(), parts.system.begin(), parts.system.end());
    result.insert(result.end(), summaries.begin(), summaries.end());
    result.insert(result.end(), parts.others.begin() + static_cast<std::ptrdiff_t>(firstKept), parts.others.end());
    return result;
}

// A tool result's own text and the number of bytes an earlier cut took from it.
struct CutText {
    std::string_view text;
    std::uint64_t cut = 0;
};

CutText cutText(std::string_view content) {
    if (!content.ends_with(kCutNoteClose)) return {content, 0};
    const std::size_t open = content.rfind(kCutNoteOpen);
    if (open == std::string_view::npos) return {content, 0};
    const std::size_t digits = open + std::string_view(kCutNoteOpen).size();
    const std::optional<std::uint64_t> cut =
        wholeNumber(content.substr(digits, content.size() - std::string_view(kCutNoteClose).size() - digits));
    if (!cut) return {content, 0};
    return {content.substr(0, open), *cut};
}

// Where the history's tool messages of the current turn are (all of them when no user message
// starts a turn), largest first.
std::vector<std::size_t> currentToolResults(const std::vector<ChatMessage>& history) {
    std::size_t turnStart = lastUserMessage(history);
    if (turnStart == history.size()) turnStart = 0;
    std::vector<std::size_t> results;
    for (std::size_t i = turnStart; i < history.size(); ++i) {
        if (isToolMessage(history[i])) results.push_back(i);
    }
    std::stable_sort(results.begin(), results.end(), [&history](std::size_t a, std::size_t b) {
        return history[a].content.size() > history[b].content.size();
    });
    return results;
}

}  // namespace

std::optional<std::string> ConversationLoop::summarize(const std::vector<ChatMessage>& earlier,
                                                       const std::vector<ChatMessage>& old) {
    logLine("ConversationLoop", "Generating context summary for " + std::to_string(old.size()) + " old messages...");
    std::string prompt = kSummaryInstruction;
    // The earlier summaries go first, so the new one carries on what they held.
    for (const std::vector<ChatMessage>* part : {&earlier, &old}) {
        for (const ChatMessage& message : *part) {
            prompt += kRoleOpen + message.role + kRoleClose + message.content + "\n\n";
        }
    }
    std::vector<ChatMessage> request;
    if (!system_prompt_.empty()) {
        request.push_back(systemMessage(kSummarizerSystemPrompt));
    }
    request.push_back(ChatMessage{"user", std::move(prompt), {}, {}});

    const LLMResponse reply = llm_->chat(request, {}, turn_abort_);
    if (reply.content.empty() || reply.content.rfind("Error:", 0) == 0) {
        logLine("ConversationLoop", "Summarization failed, using placeholder.");
        return std::nullopt;
    }
    return kSummaryPrefix + stripWrapping(toValidUtf8(reply.content));
}

std::vector<ChatMessage> ConversationLoop::foldIntoSummary(const std::vector<ChatMessage>& earlier,
                                                           const std::vector<ChatMessage>& old) {
    if (config_->getEnableSummarization()) {
        if (std::optional<std::string> summary = summarize(earlier, old)) return {systemMessage(std::move(*summary))};
    }
    // Without a new summary the placeholders become one that counts every message they left out;
    // a summary the model wrote earlier is kept, as nothing else holds what it says.
    std::vector<ChatMessage> kept;
    std::uint64_t omitted = old.size();
    for (const ChatMessage& summary : earlier) {
        if (const std::optional<std::uint64_t> count = placeholderCount(summary.content)) {
            omitted = saturatingAdd(omitted, *count);
        } else {
            kept.push_back(summary);
        }
    }
    kept.push_back(systemMessage(placeholder(omitted)));
    return kept;
}

std::uint64_t ConversationLoop::tokenWindow() const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(config_->getSlidingWindowTokens()));
}

void ConversationLoop::compressHistory() {
    const std::uint64_t window = tokenWindow();
    // A negative count keeps nothing rather than reaching past the history.
    const auto keep = static_cast<std::size_t>(std::max(0, config_->getPreserveRecentMessages()));

    if (history_.size() <= keep) {
        return;
    }
    const HistoryParts parts = splitHistory(history_);
    if (parts.others.size() <= keep) {
        return;
    }
    // The current turn is never summarised or dropped: without its question the model would
    // answer nothing.
    const std::size_t oldCount = std::min(roundBoundary(parts.others, parts.others.size() - keep), parts.current_turn);
    if (oldCount == 0) {
        return;
    }
    const std::vector<ChatMessage> old(parts.others.begin(),
                                       parts.others.begin() + static_cast<std::ptrdiff_t>(oldCount));
    const std::vector<ChatMessage> summaries = foldIntoSummary(parts.summaries, old);

    std::size_t firstKept = oldCount;
    std::vector<ChatMessage> compressed = assemble(parts, summaries, firstKept);
    std::uint64_t estimate = estimateTokens(system_prompt_, compressed);
    if (estimate <= window) {
        history_ = std::move(compressed);
        logLine("ConversationLoop", "Context compressed: ~" + std::to_string(estimate) + " tokens (" +
                                        std::to_string(oldCount) + " messages summarized).");
        return;
    }
    // Still too large: give up recent messages too, oldest first and a round at a time, but keep
    // at least the last two and the whole current turn.
    const std::size_t end = parts.others.size();
    while (end - firstKept > 2 && estimate > window) {
        std::size_t next = firstKept + 1;
        while (next < end && isToolMessage(parts.others[next])) ++next;
        if (end - next < 2 || next > parts.current_turn) {
            break;
        }
        firstKept = next;
        compressed = assemble(parts, summaries, firstKept);
        estimate = estimateTokens(system_prompt_, compressed);
    }
    history_ = std::move(compressed);
    logLine("ConversationLoop", "Context compressed (aggressive): ~" + std::to_string(estimate) + " tokens.");
}

bool ConversationLoop::summarizeBeforeCurrentTurn() {
    const HistoryParts parts = splitHistory(history_);
    const std::size_t oldCount = parts.current_turn;
    if (oldCount == 0 && parts.summaries.size() <= 1) {
        return false;  // a single summary is all there is before the current turn
    }
    const std::vector<ChatMessage> old(parts.others.begin(),
                                       parts.others.begin() + static_cast<std::ptrdiff_t>(oldCount));
    history_ = assemble(parts, foldIntoSummary(parts.summaries, old), oldCount);
    logLine("ConversationLoop", "Context compressed: ~" + std::to_string(estimateTokens(system_prompt_, history_)) +
                                    " tokens (" + std::to_string(oldCount) + " messages summarized).");
    return true;
}

bool ConversationLoop::cutToolResults(std::uint64_t budget) {
    bool changed = false;
    std::uint64_t estimate = estimateTokens(system_prompt_, history_);
    for (const std::size_t index : currentToolResults(history_)) {
        if (estimate <= budget) break;
        ChatMessage& result = history_[index];
        const CutText current = cutText(result.content);
        const std::uint64_t tokens = estimateTokens(current.text);
        // Bytes stand for tokens in the proportion of this text; the note takes a little room.
        const std::uint64_t excess = estimate - budget + estimateTokens(kCutNoteClose) + 8;
        std::size_t keep =
            tokens > excess ? static_cast<std::size_t>(current.text.size() * (tokens - excess) / tokens) : 0;
        keep = std::max(keep, kMinToolResultBytes);
        if (keep >= current.text.size()) continue;
        const std::uint64_t total = saturatingAdd(current.text.size(), current.cut);
        std::string kept = truncateOutput(std::string(current.text), keep, "");
        const std::uint64_t cut = total - kept.size();
        logLine("ConversationLoop", "Cut the result of tool call " + result.tool_call_id.value_or("") + " to " +
                                        std::to_string(kept.size()) + " of " + std::to_string(total) +
                                        " bytes to fit the context window.");
        result.content = kept + kCutNoteOpen + std::to_string(cut) + kCutNoteClose;
        changed = true;
        estimate = estimateTokens(system_prompt_, history_);
    }
    return changed;
}

bool ConversationLoop::shrinkAfterOverflow() {
    const std::uint64_t window = tokenWindow();
    const std::uint64_t refused = estimateTokens(system_prompt_, history_);
    const auto size = [this] { return estimateTokens(system_prompt_, history_); };
    // The usual compression first, unless the current turn alone is too large: it would then give up
    // the recent messages without a summary. Then everything before the current turn becomes the
    // summary, and a tool result of this turn that is too large for the window is cut.
    const HistoryParts parts = splitHistory(history_);
    if (estimateTokens(system_prompt_, assemble(parts, parts.summaries, parts.current_turn)) <= window) {
        compressHistory();
    }
    if (size() > window) summarizeBeforeCurrentTurn();
    if (size() > window) cutToolResults(window);
    if (size() < refused) return true;
    // The history fits the window setting, yet the server refused it: its own window is smaller.
    if (summarizeBeforeCurrentTurn() && size() < refused) return true;
    const std::vector<std::size_t> results = currentToolResults(history_);
    if (results.empty()) return false;
    const std::uint64_t largest = estimateTokens(cutText(history_[results.front()].content).text);
    cutToolResults(size() - std::min(size(), largest / 2));  // about half of the largest
    return size() < refused;
}
