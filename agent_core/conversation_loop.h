#pragma once
// One conversation of a session: its history and system prompt, and the turns that send them to
// the model, run the tool calls the model asks for and keep the history within the token window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/abort_check.h"
#include "agent_core/conversation_types.h"
#include "agent_core/turn_outcome.h"
#include "tools_and_memory/tool_definition.h"
#include "tools_and_memory/tool_outcome.h"

class ApprovalManager;
class Config;
class LLMClient;
class MemoryDB;
class ToolExecutor;
class ToolRegistry;

// Runs one turn at a time and has no lock: the session that owns it keeps turns, clearing and
// loading apart.
class ConversationLoop {
public:
    // None of the pointers is owned. registry is where the turn's tool definitions come from;
    // null means ToolRegistry::instance(). Reads agent.max_iterations and
    // agent.empty_response_retries once, here.
    ConversationLoop(LLMClient* llm, ToolExecutor* tool_executor, const Config* config,
                     ToolRegistry* registry = nullptr);

    void setSystemPrompt(const std::string& prompt);
    void setApprovalManager(ApprovalManager* manager);
    void setMemoryDB(MemoryDB* db);

    // One user turn: the final reply text, or an error text. An empty input does nothing.
    // abort (which may be empty) is the program's stop check: once it gives true, the model call
    // under way and a shell command that a tool call runs are ended, no further tool call or
    // model call starts (each call not run is answered in the history as not run), and the turn
    // ends as Stopped.
    std::string chat(const std::string& input, AbortCheck abort = {});
    // The same turn with streamed replies: callback (which may be empty) receives every piece
    // of reply text, every tool call before and after it runs, and error notices. Its result is
    // ignored. Nothing is caught: an exception leaves the turn.
    std::string chatStream(const std::string& input, StreamCallback callback, AbortCheck abort = {});
    // How the last turn of either kind ended; its text is what that turn returned.
    const TurnOutcome& lastTurn() const { return last_turn_; }

    const std::vector<ChatMessage>& getHistory() const;
    // Empties the history and the turn counters; the system prompt stays.
    void clearHistory();

    // Asks for approval when the tool needs it, runs the call and records its outcome in the
    // memory database.
    ToolOutcome executeTool(const ToolCall& call);

    // Writes the request and the reply to standard output when llm.debug_conversation is on.
    void debugDump(const std::vector<ChatMessage>& request, const std::string& reply);

    // Replaces the older messages and the earlier summaries by one summary so the history fits
    // llm.sliding_window_tokens; the current turn (from the last user message on) stays whole.
    void compressHistory();

    // Writes the history and the system prompt as indented JSON. Throws on text that is not
    // valid UTF-8 (before touching the file) and when the file cannot be opened or written,
    // naming the path and the cause.
    void saveSession(const std::string& path) const;
    // Replaces the history (and the system prompt when the file has one) from such a file.
    // Throws the JSON library's errors, and when the path is not a regular file that can be
    // read, naming the path and the cause.
    void loadSession(const std::string& path);

private:
    // One model round as a turn takes it, and how the turn's replies arrive (whole, or streamed to
    // the turn's callback) with the few ways in which that changes the turn.
    struct Round;
    struct ReplySource;

    // How the turns of chat() and of chatStream() take their replies.
    ReplySource wholeReplies();
    ReplySource streamedReplies(StreamCallback callback);
    // What every turn does around its loop: the user message, the tools and the outcome.
    std::string takeTurn(const std::string& input, AbortCheck abort, const ReplySource& source);
    // The turn itself, for either kind of reply: rounds of a model call and its tool calls until
    // a reply asks for none.
    TurnOutcome runTurn(const std::vector<ToolDefinition>& tools, const ReplySource& source);
    // One model call with its overflow retries, into round; the outcome instead when a caught
    // exception ends the turn.
    std::optional<TurnOutcome> askModel(const std::vector<ToolDefinition>& tools, const ReplySource& source,
                                        bool firstRound, Round& round);
    // Runs the calls of one reply and appends their tool messages.
    void runToolCalls(const std::vector<ToolCall>& calls, const ReplySource& source);
    // Runs a model call whose exception becomes the end of the turn: the assistant message that
    // says so is appended and the outcome returned. Nothing when the call returned.
    std::optional<TurnOutcome> callCaught(const std::function<void()>& call);
    // Gives the call that failed, and every call of the round after it, a tool message.
    void answerUnfinishedCalls(const std::vector<ToolCall>& calls, const ToolCall* failed);
    // True once the running turn's abort check says stop.
    bool stopping() const;

    // The tools of every enabled toolset, in the configured order, doubles kept.
    std::vector<ToolDefinition> collectTools() const;
    // The system prompt (when set) followed by the whole history.
    std::vector<ChatMessage> buildRequest() const;
    // A request to the model with its debug output.
    LLMResponse ask(const std::vector<ToolDefinition>& tools);
    // Counts failed rounds across turns and warns when they pile up.
    void recordRound(const LLMError& error, const std::string& reply);
    // llm.sliding_window_tokens as a token count; a negative setting is larger than any count.
    std::uint64_t tokenWindow() const;
    // A summary of the earlier summaries and the old messages; nothing when the model gave none.
    std::optional<std::string> summarize(const std::vector<ChatMessage>& earlier, const std::vector<ChatMessage>& old);
    // What stands for the earlier summaries and the old messages in the history: one summary, or
    // when none was written, a placeholder counting all they left out.
    std::vector<ChatMessage> foldIntoSummary(const std::vector<ChatMessage>& earlier,
                                             const std::vector<ChatMessage>& old);
    // Replaces everything before the current turn by one summary; false when a single summary is
    // all there is.
    bool summarizeBeforeCurrentTurn();
    // Cuts the current turn's tool results, largest first, until the estimate is within budget;
    // each keeps a part of its text and says how much was cut. False when none could be cut.
    bool cutToolResults(std::uint64_t budget);
    // After the server refused the history as too long: makes it smaller, keeping the current
    // turn. False when nothing is left to shrink.
    bool shrinkAfterOverflow();
    // Asks again while the server refuses the request as too long and the history still shrinks;
    // askAgain makes one request and gives false when the turn must end; so does this, then.
    bool retryAfterOverflow(const std::function<bool()>& askAgain, LLMError& error);

    LLMClient* llm_;
    ToolExecutor* tool_executor_;
    const Config* config_;
    std::vector<ChatMessage> history_;
    std::string system_prompt_;
    std::int32_t iterations_ = 0;
    std::int32_t empty_retries_ = 0;
    std::int32_t max_iterations_ = 0;
    std::int32_t max_empty_retries_ = 0;
    std::int32_t consecutive_failures_ = 0;
    AbortCheck turn_abort_;  // the running turn's, empty between turns
    TurnOutcome last_turn_;
    ApprovalManager* approval_ = nullptr;
    MemoryDB* memory_ = nullptr;
    ToolRegistry* registry_;
};
