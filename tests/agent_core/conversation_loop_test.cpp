/*
 * Tests the conversation loop end to end against a fake model server: each test queues scripted
 * replies, or a reply function, runs a turn and checks the returned text, the recorded outcome,
 * the stored history and the exact requests the server received. The fixture registers two tools
 * in the "loop_test" toolset and counts how often the echo tool runs, so a test can show that a
 * tool was or was not run. Covered here are tool rounds and their limits, empty-reply retries,
 * approval denials, failure warnings, context-overflow compression, save and load, stopping
 * mid-turn and keeping the history valid UTF-8.
 */
#include "agent_core/conversation_loop.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/approval_manager.h"
#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "agent_core/loop_fixture.h"
#include "platform/text_encoding.h"
#include "support/fake_model_server.h"
#include "support/scratch_dir.h"
#include "tools_and_memory/memory_db.h"
#include "tools_and_memory/terminal_tools.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Reply = FakeModelServer::Reply;

namespace {

// Every loop a test makes shares this fixture's server, client, executor and registry, so
// requestCount and requests() grow across all loops made within one test.
class ConversationLoopTest : public LoopFixture {
protected:
    ConversationLoopTest() : LoopFixture("loop_test") {
        // Counts each run in echo_calls_ and answers "echo:" plus the "text" argument, or just
        // "echo:" when that argument is absent, so {"text":"hi"} yields "echo:hi".
        registry_.registerTool(
            "loop_echo", "Echoes its text.", json{{"type", "object"}},
            [this](const json& args) {
                ++echo_calls_;
                return "echo:" + args.value("text", std::string());
            },
            "loop_test");
        // Throws on every call, so a test can see how a tool's exception becomes the text of its
        // tool message.
        registry_.registerTool(
            "loop_fail", "Always throws.", json{{"type", "object"}},
            [](const json&) -> std::string { throw std::runtime_error("broken tool"); }, "loop_test");
    }

    // Queues one successful completion; with no calls given, the reply is plain text and ends the
    // turn.
    void reply(const std::string& content, const std::vector<json>& calls = {}) {
        server_.enqueue(Reply::json(200, FakeModelServer::completionBody(content, calls)));
    }
    void echoCall(const std::string& id, const std::string& content = "calling") {
        reply(content, {FakeModelServer::toolCall(id, "loop_echo", R"({"text":"hi"})")});
    }
    // Queues the HTTP 400 body that the loop treats as a context overflow, which makes it compress
    // the history and ask again.
    void overflow() { server_.enqueue(Reply::json(400, R"({"error":"context_length exceeded"})")); }

    // Parses the body of the request at this index and returns its messages; at() throws if fewer
    // requests arrived.
    json requestMessages(std::size_t index) const {
        return json::parse(server_.requests().at(index).body).at("messages");
    }
    std::size_t requestCount() const { return server_.requests().size(); }

    // The text a compression puts in place of the messages it drops, with count being how many it
    // stands for; a later compression adds the earlier count to its own.
    static std::string placeholder(int count) { return "[已省略 " + std::to_string(count) + " 条消息，内容未记录]"; }
    static json msg(const std::string& role, const std::string& content) {
        return {{"role", role}, {"content", content}};
    }
    static json toolMsg(const std::string& id, const std::string& name, const std::string& content) {
        return {{"role", "tool"}, {"content", content}, {"tool_call_id", id}, {"name", name}};
    }
    // An assistant message that asked for these calls, as the history and every request hold it.
    static json askingMsg(const std::string& content, const std::vector<json>& calls) {
        return {{"role", "assistant"}, {"content", content}, {"tool_calls", calls}};
    }
    // Reset by the iteration-limit test, because there the fixture's tools serve loops the test
    // builds itself.
    int echo_calls_ = 0;
};

// One reply asks for three calls: one that works, one that throws and one naming a tool that is
// not registered; all three must still get tool messages before the model is asked again.
TEST_F(ConversationLoopTest, ReplyWithToolCallsRunsThemAndReturnsTheFinalText) {
    ConversationLoop& l = makeLoop();
    l.setSystemPrompt("You help.");
    reply("Let me look.", {FakeModelServer::toolCall("call_1", "loop_echo", R"({"text":"hi"})"),
                           FakeModelServer::toolCall("call_2", "loop_fail", "{}"),
                           FakeModelServer::toolCall("call_3", "no_such_tool", "{}")});
    reply("Done.");

    // Only two requests are sent: the first, and the one after the tool round, whose reply has no
    // calls and so ends the turn.
    EXPECT_EQ(l.chat("look"), "Done.");

    EXPECT_EQ(echo_calls_, 1);
    ASSERT_EQ(requestCount(), 2u);
    const json first = json::parse(server_.requests()[0].body);
    EXPECT_EQ(first["messages"], json::array({msg("system", "You help."), msg("user", "look")}));
    // The default fixture config offers only the two loop_test tools, in the order they were
    // registered.
    ASSERT_EQ(first["tools"].size(), 2u);
    EXPECT_EQ(first["tools"][0]["function"]["name"], "loop_echo");

    const json history = historyJson();
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history[0], msg("user", "look"));
    // The reply's text with its calls, in the form the server sent them.
    EXPECT_EQ(history[1],
              askingMsg("Let me look.", {FakeModelServer::toolCall("call_1", "loop_echo", R"({"text":"hi"})"),
                                         FakeModelServer::toolCall("call_2", "loop_fail", "{}"),
                                         FakeModelServer::toolCall("call_3", "no_such_tool", "{}")}));
    EXPECT_EQ(history[2], toolMsg("call_1", "loop_echo", "echo:hi"));
    // A thrown error and an unknown tool name each still produce a tool message tied to the call's
    // id, so every call in the reply keeps a matching answer.
    EXPECT_EQ(history[3]["tool_call_id"], "call_2");
    EXPECT_THAT(history[3]["content"].get<std::string>(), HasSubstr("broken tool"));
    EXPECT_EQ(history[4]["tool_call_id"], "call_3");
    EXPECT_EQ(history[5], msg("assistant", "Done."));
    // The second request carries the system prompt again, then the whole history so far.
    json expected = json::array({msg("system", "You help.")});
    // History entries 0 to 4 are everything before "Done.", so the second request is the system
    // prompt followed by exactly those five messages.
    for (std::size_t i = 0; i < 5; ++i) expected.push_back(history[i]);
    EXPECT_EQ(requestMessages(1), expected);
    // Checks the raw body: a call's arguments travel as a JSON string, not an object, and the keys
    // appear in sorted order because nlohmann::json keeps object keys sorted.
    EXPECT_THAT(server_.requests()[1].body,
                HasSubstr(R"("tool_calls":[{"function":{"arguments":"{\"text\":\"hi\"}","name":"loop_echo"},)"
                          R"("id":"call_1","type":"function"},)"));

    // An empty input does nothing at all.
    EXPECT_EQ(l.chat(""), "");
    EXPECT_EQ(requestCount(), 2u);
    EXPECT_EQ(l.getHistory().size(), 6u);
}

TEST_F(ConversationLoopTest, StopsAfterTheIterationLimit) {
    // A limit of 0 is checked too: the first reply's calls are then dropped without running, so
    // the turn costs one request and no tool runs.
    for (int limit : {50, 0}) {
        FakeModelServer fresh;
        // This server refuses any request in which an assistant's tool calls lack their tool
        // messages, which is what the final "go on" turn relies on.
        fresh.refuseUnpairedToolMessages();
        LLMClient freshClient(fresh.baseUrl(), "test-model");
        json settings = {{"tools", {{"enabled_toolsets", {"loop_test"}}}}, {"agent", {{"max_iterations", limit}}}};
        Config limitConfig(settings);
        ConversationLoop l(&freshClient, &executor_, &limitConfig, &registry_);
        // limit + 1 replies are queued, each asking for another echo call: with 50 that makes 51
        // requests and 50 runs, and the 51st reply's call is dropped.
        for (int i = 0; i <= limit; ++i) {
            fresh.enqueue(Reply::json(200, FakeModelServer::completionBody(
                                               "again", {FakeModelServer::toolCall("c" + std::to_string(i), "loop_echo",
                                                                                   R"({"text":"x"})")})));
        }
        echo_calls_ = 0;

        // The last reply's text is returned with the stop notice added on a new line.
        EXPECT_EQ(l.chat("go"), "again\n[Error: max iterations reached, stopping tool loop]") << limit;
        EXPECT_EQ(fresh.requests().size(), static_cast<std::size_t>(limit + 1)) << limit;
        EXPECT_EQ(echo_calls_, limit);
        // user, then per round an assistant and a tool message, then the last assistant message.
        ASSERT_EQ(l.getHistory().size(), static_cast<std::size_t>(2 * limit + 2)) << limit;
        EXPECT_EQ(l.getHistory().back().role, "assistant");
        // The calls that did not run are not kept, or no server would take the next request.
        EXPECT_TRUE(l.getHistory().back().tool_calls.empty()) << limit;
        // The next turn succeeds only because the dropped calls left no unpaired tool_calls for
        // the refusing server to reject.
        fresh.enqueue(Reply::json(200, FakeModelServer::completionBody("next")));
        EXPECT_EQ(l.chat("go on"), "next") << limit;
    }
}

TEST_F(ConversationLoopTest, EmptyRepliesAreRetriedUpToTheLimit) {
    for (int limit : {3, 0}) {
        FakeModelServer fresh;
        LLMClient freshClient(fresh.baseUrl(), "test-model");
        Config limitConfig(json{{"agent", {{"empty_response_retries", limit}}}});
        ConversationLoop l(&freshClient, &executor_, &limitConfig, &registry_);
        // A first attempt plus limit retries, all empty: 4 replies for a limit of 3 and 1 reply
        // for 0, so the loop is out of replies exactly when it gives up.
        for (int i = 0; i <= limit; ++i) fresh.enqueue(Reply::json(200, FakeModelServer::completionBody("")));

        EXPECT_EQ(l.chat("hello"), "Error: LLM returned empty response after " + std::to_string(limit) + " retries.");
        EXPECT_EQ(fresh.requests().size(), static_cast<std::size_t>(limit + 1));
        // A turn that got no reply keeps only the user's message; no assistant message is stored.
        ASSERT_EQ(l.getHistory().size(), 1u);
        EXPECT_EQ(l.getHistory()[0].role, "user");
    }
}

TEST_F(ConversationLoopTest, EmptyReplyAfterAToolRoundIsAskedAgain) {
    ConversationLoop& l = makeLoop();
    echoCall("c1");
    reply("");
    reply("final");

    EXPECT_EQ(l.chat("go"), "final");
    ASSERT_EQ(requestCount(), 3u);
    EXPECT_EQ(requestMessages(1), requestMessages(2));  // the retry sends the same history
    const auto echo = [](const std::string& id) {
        return std::vector<json>{FakeModelServer::toolCall(id, "loop_echo", R"({"text":"hi"})")};
    };
    EXPECT_EQ(historyJson(), json::array({msg("user", "go"), askingMsg("calling", echo("c1")),
                                          toolMsg("c1", "loop_echo", "echo:hi"), msg("assistant", "final")}));

    // Past the limit the turn ends, keeping the round's tool messages.
    ConversationLoop& strict = makeLoop({{"agent", {{"empty_response_retries", 0}}}});
    echoCall("c2");
    reply("");
    EXPECT_EQ(strict.chat("go"), "[Error: empty response in tool loop]");
    // historyJson now follows strict, the loop made last: the tool round is kept but no assistant
    // message is added after it.
    EXPECT_EQ(historyJson(), json::array({msg("user", "go"), askingMsg("calling", echo("c2")),
                                          toolMsg("c2", "loop_echo", "echo:hi")}));

    // Each reply the turn takes starts the count again (a streamed turn counts the whole turn).
    ConversationLoop& once = makeLoop({{"agent", {{"empty_response_retries", 1}}}});
    // The first empty reply uses up the single retry; the empty reply after the tool round is
    // allowed only because each new reply starts the count again.
    reply("");
    echoCall("c3");
    reply("");
    reply("final");
    EXPECT_EQ(once.chat("go"), "final");
}

TEST_F(ConversationLoopTest, DeniedCallIsRecordedAndTheModelAskedAgain) {
    const ScratchDir dir;
    {
        MemoryDB db(dir / "memory.db");
        ASSERT_TRUE(db.isOpen());
        std::istringstream in("n\n");
        std::ostringstream out;
        std::ostringstream err;
        // Only loop_echo needs approval here, and the queued answer "n" denies it; loop_fail is
        // not listed, so it runs without a prompt and throws.
        ApprovalManager approval({"loop_echo"}, in, out, err);

        ConversationLoop& l = makeLoop();
        l.setApprovalManager(&approval);
        l.setMemoryDB(&db);
        // An empty text with calls: the denied call and the failing one are both recorded, and the
        // model is asked again.
        reply("", {FakeModelServer::toolCall("c1", "loop_echo", R"({"text":"hi"})"),
                   FakeModelServer::toolCall("c2", "loop_fail", "{}")});
        reply("ok then");

        EXPECT_EQ(l.chat("go"), "ok then");
        EXPECT_EQ(echo_calls_, 0);
        EXPECT_THAT(out.str(), HasSubstr(R"(Args: {"text":"hi"})"));
        EXPECT_EQ(historyJson()[2], toolMsg("c1", "loop_echo", "[Denied] User denied execution of: loop_echo"));
        EXPECT_EQ(requestMessages(1).at(2), historyJson()[2]);

        // Both the denial and the exception are logged to the memory database as tool_error rows,
        // the denial with the same text its tool message carries.
        const std::vector<std::string> rows = db.getRecentHistory(10);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], "tool_error: [Denied] User denied execution of: loop_echo");
        EXPECT_THAT(rows[1], StartsWith("tool_error: "));
        EXPECT_THAT(rows[1], HasSubstr("broken tool"));
    }
}

TEST_F(ConversationLoopTest, WarnsAboutConsecutiveFailuresAcrossTurns) {
    ConversationLoop& l = makeLoop();
    // A reply the client reads as an error text while reporting no error counts as a failure.
    auto failingTurn = [&]() {
        server_.enqueue(Reply::json(200, R"({"error":"model is down"})"));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(l.chat("hi"), "Error: model is down");
        return ::testing::internal::GetCapturedStderr();
    };
    const std::string warning = " consecutive LLM failures. Please check your configuration.\n";

    EXPECT_THAT(failingTurn(), Not(HasSubstr("Warning")));
    EXPECT_THAT(failingTurn(), Not(HasSubstr("Warning")));
    // The warning first appears on the third failure in a row, and the count keeps rising across
    // turns.
    EXPECT_THAT(failingTurn(), HasSubstr("[ConversationLoop] Warning: 3" + warning));
    EXPECT_THAT(failingTurn(), HasSubstr("[ConversationLoop] Warning: 4" + warning));
    EXPECT_EQ(l.getHistory().back().content, "Error: model is down");

    reply("fine");
    // A successful turn resets the count, so the next two failures stay quiet.
    EXPECT_EQ(l.chat("hi"), "fine");
    EXPECT_THAT(failingTurn(), Not(HasSubstr("Warning")));
    EXPECT_THAT(failingTurn(), Not(HasSubstr("Warning")));
    // Clearing the history also resets the count: after two failures and a clear, a third failure
    // still gives no warning.
    l.clearHistory();
    EXPECT_TRUE(l.getHistory().empty());
    EXPECT_THAT(failingTurn(), Not(HasSubstr("Warning")));
}

TEST_F(ConversationLoopTest, FirstCallOverflowCompressesAndRetriesWhileTheHistoryShrinks) {
    // Summarization is off, so compression only replaces the older messages with a placeholder and
    // keeps the two most recent.
    ConversationLoop& l = makeLoop({{"llm", {{"preserve_recent_messages", 2}, {"enable_summarization", false}}}});
    l.setSystemPrompt("S");
    reply(std::string(400, 'a'));  // large enough that its placeholder makes the retry smaller
    l.chat("u1");
    reply("a2");
    l.chat("u2");

    // History before the request: u1, the 400-character a1, u2, a2, u3. The placeholder stands for
    // the first three, and a2 and u3 are kept.
    overflow();
    reply("a3");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(l.chat("u3"), "a3");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[ConversationLoop] Context overflow, compressing history and retrying...\n"));

    // Request 2 was refused; request 3 is this compressed one, and the system prompt stays first.
    const json compressed =
        json::array({msg("system", "S"), msg("system", placeholder(3)), msg("assistant", "a2"), msg("user", "u3")});
    ASSERT_EQ(requestCount(), 4u);
    EXPECT_EQ(requestMessages(3), compressed);
    EXPECT_EQ(historyJson().back(), msg("assistant", "a3"));
    EXPECT_EQ(historyJson().size(), 4u);

    // Refused again and again: each retry is smaller (the usual compression, then all before the
    // question), until nothing is left to shrink; then one more line, and the error text is the reply.
    overflow();
    overflow();
    overflow();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(l.chat("u4"), R"(Error: HTTP 400: {"error":"context_length exceeded"})");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[ConversationLoop] Context still overflows after compression. Your model's context "
                          "window may be too small for this conversation.\n"));
    // u4 costs three refused requests (4 to 6): the full history, then placeholder(5) with a3
    // kept, then placeholder(6) with only the question. Nothing smaller remains, so no fourth
    // retry is sent.
    EXPECT_EQ(requestCount(), 7u);
    EXPECT_EQ(requestMessages(5), json::array({msg("system", "S"), msg("system", placeholder(5)),
                                               msg("assistant", "a3"), msg("user", "u4")}));
    // The placeholder count adds up: the five before plus a3 make 6, and the question u4 is always
    // kept.
    EXPECT_EQ(requestMessages(6), json::array({msg("system", "S"), msg("system", placeholder(6)), msg("user", "u4")}));
    EXPECT_EQ(historyJson().back(), msg("assistant", R"(Error: HTTP 400: {"error":"context_length exceeded"})"));
}

TEST_F(ConversationLoopTest, ToolLoopOverflowCompressesAndAsksAgain) {
    // One message is to be kept; u1 and the long a1 become placeholder(2).
    ConversationLoop& l = makeLoop({{"llm", {{"preserve_recent_messages", 1}, {"enable_summarization", false}}}});
    reply(std::string(400, 'a'));
    l.chat("u1");
    echoCall("c1");
    overflow();
    reply("after");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(l.chat("go"), "after");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[ConversationLoop] Context overflow in tool loop, compressing...\n"));
    ASSERT_EQ(requestCount(), 4u);
    // One message was to be kept, but the question being answered stays with its round.
    EXPECT_EQ(requestMessages(3),
              json::array({msg("system", placeholder(2)), msg("user", "go"),
                           askingMsg("calling", {FakeModelServer::toolCall("c1", "loop_echo", R"({"text":"hi"})")}),
                           toolMsg("c1", "loop_echo", "echo:hi")}));
    EXPECT_EQ(historyJson().back(), msg("assistant", "after"));
}

// The prefix with which the loop's summary request begins its last message; windowedModel and the
// retry checks recognise summary requests by it.
const std::string kSummaryInstruction = "请简洁地总结以下对话的要点";

// A model behind a server that enforces its window: it sums up in 150 characters for the
// summariser, calls loop_big when a question begins with "read:" (the bytes to read follow),
// says "done reading" to a tool result and otherwise answers in a line.
Reply windowedModel(const json& body) {
    // The reply depends only on the last message, so the same function serves summary requests,
    // tool follow-ups and ordinary questions.
    const json& last = body.at("messages").back();
    const std::string content = last.value("content", "");
    std::string text = "Noted; here is an answer of a line or so, no more than that.";
    std::vector<json> calls;
    if (content.starts_with(kSummaryInstruction)) {
        // "Summary: " is 9 characters, plus 141 's' makes the 150 characters of the summary.
        text = "Summary: " + std::string(141, 's');
    } else if (last.value("role", "") == "tool") {
        text = "done reading";
    } else if (content.starts_with("read:")) {
        text = "";
        // "read:100000" yields a call for 100000 bytes, since substr(5) drops the "read:" prefix.
        calls.push_back(
            FakeModelServer::toolCall("c1", "loop_big", json{{"bytes", std::stoi(content.substr(5))}}.dump()));
    }
    // A request without "stream": true gets one JSON completion; a streamed request gets the same
    // content as server-sent events.
    if (!body.value("stream", false)) return Reply::json(200, FakeModelServer::completionBody(text, calls));
    // No text chunk is sent when the text is empty, so a call-only reply streams just its
    // tool-call chunks and then the done marker.
    std::string events = text.empty() ? "" : FakeModelServer::sseEvent(FakeModelServer::textChunk(text));
    for (const json& call : calls) {
        events += FakeModelServer::sseEvent(
            FakeModelServer::toolCallChunk(0, call["id"], call["function"]["name"], call["function"]["arguments"]));
    }
    return Reply::streamBody(200, events + FakeModelServer::sseDone());
}

// A turn of either kind, its log kept off the test's output.
void runTurn(ConversationLoop& loop, const std::string& input, bool streamed) {
    ::testing::internal::CaptureStderr();
    // The stream callback is default-constructed, so the streamed turn passes no handler for its
    // chunks.
    streamed ? loop.chatStream(input, StreamCallback()) : loop.chat(input);
    ::testing::internal::GetCapturedStderr();
}

// Each compression folds the summaries before it into its own, so a long conversation stays
// within a window that the server enforces: no turn fails, and one summary stands for the past.
TEST_F(ConversationLoopTest, LongConversationStaysWithinTheServersWindow) {
    // The server refuses any request larger than 300 tokens and answers everything else through
    // windowedModel instead of a queue.
    server_.enforceContextWindow(300);
    server_.answerUnscripted(windowedModel);
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        // Four recent messages are kept, and summarization is left at its default, so compression
        // writes summaries through the model.
        ConversationLoop& l = makeLoop({{"llm", {{"sliding_window_tokens", 300}, {"preserve_recent_messages", 4}}}});
        for (int turn = 1; turn <= 40; ++turn) {
            runTurn(l, "Question " + std::to_string(turn) + ": " + std::string(40, 'q'), streamed);
            // Any refused or failed turn in forty would stop the run here.
            ASSERT_EQ(l.lastTurn().end, TurnEnd::Reply) << "turn " << turn;
            std::size_t summaries = 0;
            // Counts system messages in the history; more than one would mean an old summary was
            // kept beside a new one instead of being folded into it.
            for (const ChatMessage& m : l.getHistory()) summaries += m.role == "system" ? 1 : 0;
            ASSERT_LE(summaries, 1u) << "turn " << turn;
        }
    }
}

// A refusal as too long makes every retry smaller: all but the current turn is summarised and a
// tool result too large for the window is cut, saying how much; the question being answered
// stays in every request. Only when nothing is left to shrink does the turn fail.
TEST_F(ConversationLoopTest, RefusedAsTooLongTheRetryIsSmallerAndKeepsTheQuestion) {
    // Returns a string of 'x' bytes as long as the "bytes" argument asks for, or an empty string
    // without it.
    registry_.registerTool(
        "loop_big", "Reads many bytes.", json{{"type", "object"}},
        [](const json& args) { return std::string(args.value("bytes", std::size_t{0}), 'x'); }, "loop_test");
    struct Case {
        const char* what;
        int prior_turns;          // earlier turns of about 50 tokens
        std::size_t prior_bytes;  // the size of the first earlier question
        std::string question;
        TurnEnd end;
    };
    const std::string tooLong(5000, 'w');
    // Only the last case has to fail: its 5000-character question alone exceeds the 1000-token
    // window, while every other case must fit after shrinking.
    const Case cases[] = {
        {"a short session and a 100 KB tool result", 0, 40, "read:100000", TurnEnd::Reply},
        {"a long session and a 100 KB tool result", 8, 40, "read:100000", TurnEnd::Reply},
        {"a short session with one long message", 1, 5000, "and now?", TurnEnd::Reply},
        {"a question too long for the window", 1, 40, tooLong, TurnEnd::ModelFailed},
    };
    // Shared by all cases; each makeLoop starts a new loop against the same window-enforcing
    // server.
    server_.enforceContextWindow(1000);
    server_.answerUnscripted(windowedModel);
    const ScratchDir scratch;
    for (const Case& c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (streamed ? ", streamed" : ""));
            ConversationLoop& l = makeLoop({{"llm", {{"sliding_window_tokens", 1000}}}});
            json earlier = json::array();
            // Each earlier turn is a user and an assistant message; only the first user message
            // takes prior_bytes, so the third case puts all its bulk in one message.
            for (int i = 0; i < c.prior_turns; ++i) {
                earlier.push_back(msg("user", "earlier " + std::string(i == 0 ? c.prior_bytes : 100, 'e')));
                earlier.push_back(msg("assistant", std::string(100, 'a')));
            }
            // The earlier turns are written as a session file and loaded, so the loop starts with
            // that history without asking the server.
            writeBytes(scratch / "earlier.json", json{{"messages", earlier}}.dump());
            l.loadSession(scratch / "earlier.json");
            const std::size_t before = requestCount();

            runTurn(l, c.question, streamed);

            EXPECT_EQ(l.lastTurn().end, c.end);
            const auto requests = server_.requests();
            ASSERT_LT(before, requests.size());
            // Bounds the retries: however the turn shrinks its requests, it sends at most eight of
            // them, summary requests included.
            EXPECT_LE(requests.size() - before, 8u);
            for (std::size_t i = before; i < requests.size(); ++i) {
                const json messages = json::parse(requests[i].body)["messages"];
                // Summary requests are skipped: they are the loop asking for a summary, not the
                // turn itself.
                if (messages.back()["content"].get<std::string>().starts_with(kSummaryInstruction)) continue;
                EXPECT_NE(std::find(messages.begin(), messages.end(), msg("user", c.question)), messages.end())
                    << "request " << i - before << " lacks the question";
            }
            if (c.question.starts_with("read:")) {
                const json history = historyJson();
                // The last message is the assistant's "done reading", so the one before it is the
                // tool message with the cut result.
                const std::string result = history[history.size() - 2]["content"];
                EXPECT_THAT(result, ::testing::EndsWith(" more bytes cut to fit the context window)"));
                // The kept part is all 'x' up to the first newline; if it were 2000 bytes, the
                // tail would read "(98000 more bytes cut to fit the context window)".
                const std::size_t kept = std::min(result.find('\n'), result.size());
                EXPECT_EQ(result.substr(kept),
                          "\n... (" + std::to_string(100000 - kept) + " more bytes cut to fit the context window)");
            }
        }
    }
}

TEST_F(ConversationLoopTest, ToolRoundIsSentAgainAfterSaveAndLoad) {
    ConversationLoop& l = makeLoop();
    // Arguments holding an array with a fraction and a null check that the saved call survives the
    // round trip unchanged.
    reply("", {FakeModelServer::toolCall("c1", "loop_echo", R"({"text":"hi","n":[1,2.5,null]})")});
    reply("first");
    EXPECT_EQ(l.chat("go"), "first");
    const json before = historyJson();
    const ScratchDir scratch;
    l.saveSession(scratch / "s.json");

    ConversationLoop& loaded = makeLoop();
    loaded.loadSession(scratch / "s.json");
    // historyJson now follows loaded, so this compares the loaded history with the saved one.
    EXPECT_EQ(historyJson(), before);
    reply("second");
    EXPECT_EQ(loaded.chat("again"), "second");
    json expected = before;
    expected.push_back(msg("user", "again"));
    // No system prompt was set, so the request is the loaded history plus the new question, with
    // the tool round sent as it was first stored.
    EXPECT_EQ(requestMessages(2), expected);
}

TEST_F(ConversationLoopTest, ToolsetNamedTwiceOffersItsToolsTwice) {
    // An unknown set name contributes nothing, and a set named twice is expanded twice.
    ConversationLoop& l = makeLoop({{"tools", {{"enabled_toolsets", {"loop_test", "no_such_set", "loop_test"}}}}});
    reply("hi");
    l.chat("hello");
    const json request = json::parse(server_.requests()[0].body);
    std::vector<std::string> names;
    for (const json& tool : request.at("tools")) {
        names.push_back(tool["function"]["name"]);
    }
    // loop_echo and loop_fail twice over, in the order the sets were named.
    EXPECT_THAT(names, ElementsAre("loop_echo", "loop_fail", "loop_echo", "loop_fail"));
}

TEST_F(ConversationLoopTest, LaterModelCallThatThrowsEndsTheTurn) {
    ConversationLoop& l = makeLoop();
    echoCall("c1");
    server_.enqueue(Reply::json(200, R"({"error":{"message":"bad"}})"));  // the client throws on this

    // The tool round runs, and the second model call throws; the loop catches that and ends the
    // turn.
    const std::string result = l.chat("go");
    EXPECT_THAT(result, StartsWith("[Error: LLM call failed] "));
    EXPECT_THAT(result, HasSubstr("type must be string, but is object"));
    const std::string message = result.substr(std::string("[Error: LLM call failed] ").size());
    // The stored assistant message carries the same error text under a different prefix than the
    // returned one.
    EXPECT_EQ(historyJson().back(), msg("assistant", "[LLM Exception] " + message));
    EXPECT_EQ(historyJson().size(), 4u);

    // The first call of a turn is not guarded: its exception reaches the caller.
    server_.enqueue(Reply::json(200, R"({"error":{"message":"bad"}})"));
    // Nothing catches the first call's error, so the turn leaves the user's message as the last
    // history entry with no reply after it.
    EXPECT_THROW(l.chat("again"), std::exception);
    EXPECT_EQ(historyJson().back(), msg("user", "again"));
}

TEST_F(ConversationLoopTest, DebugOutputOnlyWhenSwitchedOn) {
    ConversationLoop& quiet = makeLoop();
    echoCall("c1");
    reply("done");
    ::testing::internal::CaptureStdout();
    quiet.chat("go");
    // Without debug_conversation a full tool round writes nothing to stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ConversationLoop& loud = makeLoop({{"llm", {{"debug_conversation", true}}}});
    loud.setSystemPrompt("S");
    reply("yo");
    ::testing::internal::CaptureStdout();
    loud.chat("hi");
    // The dump lists each message sent as "[role] content", then the reply's text, between the
    // banner lines.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n================ [DEBUG-CONVERSATION] ================\n"
              "--- MESSAGES CONTEXT ---\n"
              "[system] S\n"
              "[user] hi\n"
              "--- LLM RESPONSE ---\n"
              "yo\n"
              "=====================================================\n\n");
}

// One outcome tells the console and the chat routes how a turn ended, whatever its text says.
TEST_F(ConversationLoopTest, OutcomeTellsHowTheTurnEnded) {
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        TurnEnd end;
        std::string text;
        std::string message;
    };
    // Delayed far past the 200 ms time-out used in that case, so each attempt times out.
    const Reply late = Reply::delayed(10000, Reply::json(200, FakeModelServer::completionBody("late")));
    const Reply empty = Reply::json(200, FakeModelServer::completionBody(""));
    const std::string doubt = "Error: the file you named does not exist.";
    // clang-format off
    const std::vector<Case> cases = {
        {"reply", {Reply::json(200, FakeModelServer::completionBody("hi"))}, TurnEnd::Reply, "hi", ""},
        {"a reply that begins with Error:", {Reply::json(200, FakeModelServer::completionBody(doubt))},
         TurnEnd::Reply, doubt, ""},
        {"refused", {Reply::json(401, "bad key")}, TurnEnd::ModelFailed, "Error: HTTP 401: bad key",
         "HTTP 401: bad key"},
        {"error in place of a reply", {Reply::json(200, R"({"error":"model is down"})")}, TurnEnd::ModelFailed,
         "Error: model is down", "model is down"},
        {"time-out", {late, late, late, late}, TurnEnd::ModelTimedOut, "Error: curl error: Timeout was reached",
         "curl error: Timeout was reached"},
        {"empty replies", {empty, empty, empty, empty}, TurnEnd::NoReply,
         "Error: LLM returned empty response after 3 retries.", "Error: LLM returned empty response after 3 retries."},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case builds its own loop, so lastTurn reflects only that case's turn.
        SCOPED_TRACE(c.what);
        // Short only where the time-out is the case: a loaded machine may take longer to answer.
        client_.setTimeout(c.end == TurnEnd::ModelTimedOut ? std::chrono::milliseconds(200) : std::chrono::seconds(30));
        ConversationLoop& l = makeLoop();
        // The default config names 3 retries in the empty-reply text, so four empty replies cover
        // the first attempt and three retries.
        for (const Reply& r : c.replies) server_.enqueue(r);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(l.chat("hi"), c.text);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.lastTurn().end, c.end);
        EXPECT_EQ(l.lastTurn().text, c.text);
        EXPECT_EQ(l.lastTurn().message, c.message);
    }
}

// The program is stopping (Ctrl+C): the running command is killed, the calls after it do not
// start, nothing more is asked, and every call of the reply keeps a tool message.
TEST_F(ConversationLoopTest, StopEndsTheRunningCommandAndStartsNothingMore) {
    // Uses the real terminal tool so that a stop has a running child process to end.
    registry_.registerTool("loop_shell", "Runs a command.", json{{"type", "object"}}, terminalToolHandler, "loop_test");
    const ScratchDir dir;
    const std::string pidFile = dir / "pid";
    // The pid is written to a temporary name and then moved, so the pid file appears only once
    // complete, and the stop predicate fires while sleep 30 is running.
    const std::string command = "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; sleep 30";
    ConversationLoop& l = makeLoop();
    reply("running", {FakeModelServer::toolCall("c1", "loop_shell", json{{"command", command}}.dump()),
                      FakeModelServer::toolCall("c2", "loop_echo", R"({"text":"hi"})")});
    reply("never asked");

    const auto started = std::chrono::steady_clock::now();
    // The predicate is polled during the turn and returns true once the command has started, which
    // stops the turn.
    const std::string result = l.chat("go", [&] { return std::filesystem::exists(pidFile); });
    // Well under the 30-second sleep, which shows the command was ended rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(l.lastTurn().end, TurnEnd::Stopped);
    EXPECT_EQ(result, l.lastTurn().text);
    EXPECT_EQ(echo_calls_, 0);
    // Only the first request was sent; after the stop, the queued "never asked" reply stays
    // unused.
    EXPECT_EQ(requestCount(), 1u);
    const json history = historyJson();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[2]["tool_call_id"], "c1");
    EXPECT_THAT(history[2]["content"].get<std::string>(), HasSubstr("the program is stopping"));
    EXPECT_EQ(history[3]["tool_call_id"], "c2");
    // The second call never started, yet it still gets a tool message, so the reply's calls stay
    // paired.
    EXPECT_THAT(history[3]["content"].get<std::string>(), StartsWith("[Not run]"));

    // A stop while the model is silent ends its call; the failed call is stored as any other.
    server_.enqueue(Reply::delayed(20000, Reply::json(200, FakeModelServer::completionBody("late"))));
    const std::size_t before = requestCount();
    ::testing::internal::CaptureStderr();
    // The stop comes as soon as the server has received the request, long before the 20-second
    // reply would arrive.
    l.chat("again", [&] { return requestCount() > before; });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(l.lastTurn().end, TurnEnd::Stopped);
    EXPECT_EQ(requestCount(), before + 1);
    // The stopped request is stored as an assistant error message, like any other failed call.
    EXPECT_EQ(historyJson().back(), msg("assistant", "Error: request stopped"));
}

}  // namespace

// Error texts quote the bytes they failed on, half a character included; once such a text is in
// the history every later request and /save would fail.
TEST_F(ConversationLoopTest, EveryTextThatEntersTheHistoryIsValidUtf8) {
    // The thrown message ends with a lead byte that is not followed by the rest of its character.
    registry_.registerTool(
        "loop_bad_bytes", "Throws with half a character.", json{{"type", "object"}},
        [](const json&) -> std::string { throw std::runtime_error("cannot read caf\xC3"); }, "loop_test");
    ConversationLoop& l = makeLoop();
    // Typographic quotes are no JSON: the client's parse error quotes the first byte of one.
    server_.enqueue(Reply::json(
        200,
        FakeModelServer::completionBodyWithMessage(
            {{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls", {FakeModelServer::toolCall("c1", "loop_echo", "{\xE2\x80\x9Ctext\xE2\x80\x9D: 1}")}}})));
    // The arguments fail to parse, so this turn stores an error reply that quotes the bytes of the
    // bad input.
    l.chat("first");
    reply("", {FakeModelServer::toolCall("c2", "loop_bad_bytes", "{}")});
    reply("done");
    // The user's own input also ends with bytes that are not valid UTF-8, and it must still be
    // stored as valid text.
    EXPECT_EQ(l.chat("typed caf\xE9"), "done");

    // Every message is checked, the user's input included, not only error texts.
    for (const ChatMessage& m : l.getHistory()) EXPECT_TRUE(isValidUtf8(m.content)) << m.content;
    EXPECT_THAT(historyJson()[2]["content"].get<std::string>(), StartsWith("typed caf"));
    EXPECT_THAT(historyJson()[4]["content"].get<std::string>(), HasSubstr("cannot read caf"));
    ScratchDir scratch;
    // Saving writes the whole history as JSON, which would throw if any message were still not
    // valid UTF-8.
    EXPECT_NO_THROW(l.saveSession(scratch / "s.json"));
}

// Such arguments are a parse error of the reply: nothing is asked or run, and the next turn works.
TEST_F(ConversationLoopTest, ArgumentsNestedTooDeeplyAreRefusedWithoutAsking) {
    std::istringstream input("y\n");
    std::ostringstream output;
    std::ostringstream errors;
    // The call needs approval, and "y" is waiting, so an empty output shows that the prompt was
    // never reached.
    ApprovalManager approval({"loop_echo"}, input, output, errors);
    ConversationLoop& l = makeLoop();
    l.setApprovalManager(&approval);
    // 50000 levels of nested arrays, far beyond the 256 levels that the error names.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    reply("", {FakeModelServer::toolCall("deep", "loop_echo", deep)});
    reply("carried on");

    // The parse error ends the turn and becomes its text, and the queued "carried on" reply is
    // left for the next turn.
    EXPECT_THAT(l.chat("go"), HasSubstr("nesting deeper than 256 levels"));
    EXPECT_EQ(l.chat("again"), "carried on");
    EXPECT_EQ(echo_calls_, 0);
    // Nothing at all was written to the approval output, so the call was never offered for
    // approval.
    EXPECT_EQ(output.str(), "");  // no prompt was written
}
