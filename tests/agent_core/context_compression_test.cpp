/*
 * Tests for history compression in ConversationLoop. Each test builds a fresh loop from llm
 * settings and a history loaded through a session file. It queues summary replies on the fake
 * model server, compresses, and then checks the resulting history, the requests the server
 * received and the standard error log. server_ and client_ live for the whole test, so requests
 * from every makeLoop call in a test pile up in one list.
 */
#include "agent_core/conversation_loop.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "support/fake_model_server.h"
#include "support/scratch_dir.h"

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Reply = FakeModelServer::Reply;

namespace {

// The expected prefix of the user message sent to the summariser. Requests are compared as exact
// text, so this must match what the loop sends.
const std::string kInstruction =
    "请简洁地总结以下对话的要点，保留关键信息（如任务目标、重要决策、工具调用结果）。"
    "摘要应控制在 200 字以内，直接输出摘要内容，不需要额外格式：\n\n";
// The summariser's system message, which is expected only when the loop has a system prompt.
const std::string kSummarizer = "你是一个擅长提炼长对话要点的助手。输出简洁的中文摘要即可。";
// Marks a summary the model wrote. Such messages are passed back to a new summary, or kept when no
// new summary is made.
const std::string kSummaryPrefix = "[上文摘要] ";

// The text used in place of a summary. Counts add up: placeholder(5), placeholder(7) and two
// dropped messages become placeholder(14).
std::string placeholder(int count) { return "[已省略 " + std::to_string(count) + " 条消息，内容未记录]"; }

// Builds the same role-and-content shape that history() produces, so whole histories compare with
// EXPECT_EQ.
json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

class ContextCompressionTest : public ::testing::Test {
protected:
    ContextCompressionTest() {
        // Replaces the client's sleep with a no-op, so any waiting between attempts returns at
        // once.
        client_.setSleepFunction([](int) {});
    }

    // A loop over llm settings, holding history (put there through a session file).
    ConversationLoop& makeLoop(const json& llm, const json& history, const std::string& prompt = "") {
        // Each call replaces config_ and loop_, so every case inside a test starts from a fresh
        // loop. The config holds only the given llm section.
        config_ = std::make_unique<Config>(json{{"llm", llm}});
        loop_ = std::make_unique<ConversationLoop>(&client_, nullptr, config_.get());
        loop_->setSystemPrompt(prompt);
        // Loading through a session file lets a test place system and tool messages anywhere in
        // the history.
        const std::string file = scratch_ / "history.json";
        writeBytes(file, json{{"messages", history}}.dump());
        loop_->loadSession(file);
        return *loop_;
    }

    json history() const {
        json list = json::array();
        // Keeps only role and content. Tool calls and tool ids are dropped, so the tool-round test
        // uses chatMessagesToJson instead.
        for (const ChatMessage& m : loop_->getHistory()) list.push_back(msg(m.role, m.content));
        return list;
    }

    // Compresses and returns what was written to standard error.
    std::string compress() {
        ::testing::internal::CaptureStderr();
        // Whatever compressHistory writes to standard error is returned for the log checks.
        loop_->compressHistory();
        return ::testing::internal::GetCapturedStderr();
    }

    void summaryReply(const std::string& content) {
        // Each summary request takes one queued reply, so queue one per compression that
        // summarises.
        server_.enqueue(Reply::json(200, FakeModelServer::completionBody(content)));
    }

    static json turns(int count) {
        json list = json::array();
        // Odd numbers are user and even numbers are assistant. For example, turns(4) gives user
        // m1, assistant m2, user m3, assistant m4.
        for (int i = 1; i <= count; ++i) list.push_back(msg(i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
        return list;
    }

    // Declared before client_ because client_ is built from server_.baseUrl().
    FakeModelServer server_;
    LLMClient client_{server_.baseUrl(), "test-model"};
    std::unique_ptr<Config> config_;
    // Declared after client_ and config_, so the loop, which holds pointers to both, is destroyed
    // first.
    std::unique_ptr<ConversationLoop> loop_;
    ScratchDir scratch_;
};

TEST_F(ContextCompressionTest, NothingHappensWithinTheKeptCount) {
    json withSystem = turns(9);
    // Gives nine turns plus two system messages, eleven messages in all, yet it is left unchanged
    // just like turns(10).
    withSystem.insert(withSystem.begin() + 3, msg("system", "s1"));
    withSystem.push_back(msg("system", "s2"));
    for (const json& h : {turns(10), withSystem}) {
        makeLoop({{"sliding_window_tokens", 0}}, h);
        // An empty log means no compression step ran.
        EXPECT_EQ(compress(), "");
        EXPECT_EQ(history(), h);
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Earlier summaries go to the summariser ahead of the old messages, and its one summary takes the
// place of them all; other system messages move to the front, and the current turn stays.
TEST_F(ContextCompressionTest, FoldsEarlierSummariesIntoOneAndKeepsSystemMessagesFirst) {
    // With keep 1, u2 and a2 stay as the current turn. u1 and a1 are the old messages, the earlier
    // summary and the placeholder go to the summariser, and "a rule" moves to the front.
    json h = json::array({msg("user", "u1"), msg("system", kSummaryPrefix + "earlier"), msg("assistant", "a1"),
                          msg("system", "a rule"), msg("system", placeholder(4)), msg("user", "u2"),
                          msg("assistant", "a2")});
    // The system prompt is what makes the request begin with kSummarizer.
    makeLoop({{"preserve_recent_messages", 1}}, h, "You help.");
    summaryReply("new summary");

    const std::string err = compress();

    EXPECT_EQ(history(), json::array({msg("system", "a rule"), msg("system", kSummaryPrefix + "new summary"),
                                      msg("user", "u2"), msg("assistant", "a2")}));
    ASSERT_EQ(server_.requests().size(), 1u);
    const json request = json::parse(server_.requests()[0].body);
    // Summaries and placeholders come first in the summariser's text, then the old messages in
    // order. Each entry is tagged by role and ends with two line feeds.
    EXPECT_EQ(request["messages"],
              json::array({msg("system", kSummarizer),
                           msg("user", kInstruction + "【system】" + kSummaryPrefix + "earlier\n\n【system】" +
                                           placeholder(4) + "\n\n【user】u1\n\n【assistant】a1\n\n")}));
    EXPECT_FALSE(request.contains("tools"));
    // The count of 2 covers only u1 and a1, not the earlier summary or placeholder.
    EXPECT_THAT(err, HasSubstr("[ConversationLoop] Generating context summary for 2 old messages...\n"));
    EXPECT_THAT(err, HasSubstr("[ConversationLoop] Context compressed: ~"));
    EXPECT_THAT(err, HasSubstr(" tokens (2 messages summarized).\n"));
}

// Without a new summary, the placeholders become one that counts all they left out; a summary the
// model wrote stays, as nothing else holds what it says.
TEST_F(ContextCompressionTest, WithoutANewSummaryPlaceholdersAddTheirCounts) {
    // The placeholders count 5 and 7 and u1 and a1 add 2, giving 14. u2 stays as the current turn.
    const json h =
        json::array({msg("system", placeholder(5)), msg("system", kSummaryPrefix + "earlier"),
                     msg("system", placeholder(7)), msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2")});
    for (const bool summarizing : {false, true}) {
        makeLoop({{"preserve_recent_messages", 1}, {"enable_summarization", summarizing}}, h);
        // An empty completion counts as a failed summary and must give the same history as
        // summarising off.
        if (summarizing) server_.enqueue(Reply::json(200, FakeModelServer::completionBody("")));  // a failed summary
        compress();
        EXPECT_EQ(history(), json::array({msg("system", kSummaryPrefix + "earlier"), msg("system", placeholder(14)),
                                          msg("user", "u2")}))
            << summarizing;
    }
}

TEST_F(ContextCompressionTest, SummariserSystemMessageOnlyWithASystemPrompt) {
    // Without a system prompt the summary request holds the user message alone.
    makeLoop({{"preserve_recent_messages", 1}}, turns(3));
    summaryReply("s");
    compress();
    const json messages = json::parse(server_.requests().at(0).body)["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
}

struct SummaryCase {
    const char* label;
    Reply reply;
    // An empty summary stands for the expected placeholder.
    std::string summary;  // empty: the placeholder
};

TEST_F(ContextCompressionTest, SummaryRepliesAreCleanedOrReplaced) {
    // The cases show that a reply fails on an HTTP error, an error body or empty text. Surrounding
    // double quotes are stripped first, then backquotes, and a mark is removed only when it is at
    // both ends: a lone or unmatched quote stays.
    const std::vector<SummaryCase> cases = {
        {"error text", Reply::json(200, R"({"error":"down"})"), ""},
        {"http error", Reply::json(401, "no"), ""},
        {"empty", Reply::json(200, FakeModelServer::completionBody("")), ""},
        {"quoted", Reply::json(200, FakeModelServer::completionBody("\"text\"")), "text"},
        {"backquoted", Reply::json(200, FakeModelServer::completionBody("`text`")), "text"},
        {"both", Reply::json(200, FakeModelServer::completionBody("\"`text`\"")), "text"},
        {"backquotes around quotes", Reply::json(200, FakeModelServer::completionBody("`\"text\"`")), "\"text\""},
        {"open quote", Reply::json(200, FakeModelServer::completionBody("\"text")), "\"text"},
        {"lone quote", Reply::json(200, FakeModelServer::completionBody("\"")), "\""},
    };
    for (const SummaryCase& c : cases) {
        // With keep 1, m3 and m4 stay as the current turn, so m1 and m2 become placeholder(2) on
        // failure.
        makeLoop({{"preserve_recent_messages", 1}}, turns(4));
        server_.enqueue(c.reply);
        const std::string err = compress();
        const std::string expected = c.summary.empty() ? placeholder(2) : kSummaryPrefix + c.summary;
        EXPECT_EQ(history(), json::array({msg("system", expected), msg("user", "m3"), msg("assistant", "m4")}))
            << c.label;
        const bool failed = c.summary.empty();
        EXPECT_EQ(err.find("[ConversationLoop] Summarization failed, using placeholder.\n") != std::string::npos,
                  failed)
            << c.label;
    }
}

TEST_F(ContextCompressionTest, SummarisingOffUsesThePlaceholderWithoutARequest) {
    // Keep 2 holds m4 and m5. m1 to m3 give placeholder(3), and no request is made because
    // summarising is off.
    makeLoop({{"preserve_recent_messages", 2}, {"enable_summarization", false}}, turns(5));
    const std::string err = compress();
    EXPECT_EQ(history(), json::array({msg("system", placeholder(3)), msg("assistant", "m4"), msg("user", "m5")}));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_THAT(err, Not(HasSubstr("Generating")));
}

// Everything before the current turn is summarised; the turn itself stays, even past the window.
TEST_F(ContextCompressionTest, KeepZeroAndNegativeKeepSummariseAllButTheCurrentTurn) {
    for (int keep : {0, -3}) {
        json h = turns(4);
        // The system message at the end moves to the front of the result.
        h.push_back(msg("system", "s"));
        // Window 1 forces the aggressive phase. Keep 0 and -3 give the same result: all but m3 and
        // m4 are summarised.
        makeLoop({{"preserve_recent_messages", keep}, {"enable_summarization", false}, {"sliding_window_tokens", 1}},
                 h);
        const std::string err = compress();
        EXPECT_EQ(history(), json::array({msg("system", "s"), msg("system", placeholder(2)), msg("user", "m3"),
                                          msg("assistant", "m4")}))
            << keep;
        EXPECT_THAT(err, HasSubstr("[ConversationLoop] Context compressed (aggressive): ~")) << keep;
    }
}

TEST_F(ContextCompressionTest, AggressivePhaseDropsRecentMessagesDownToTwo) {
    // At four characters per token, 400 characters is about 100 tokens.
    const std::string big(400, 'x');  // 100 tokens each
    json h = json::array();
    for (int i = 0; i < 6; ++i) h.push_back(msg("user", big + std::to_string(i)));
    // Placeholder and two messages of about 105 tokens each fit in 250; three do not.
    makeLoop({{"preserve_recent_messages", 4}, {"enable_summarization", false}, {"sliding_window_tokens", 250}}, h);
    const std::string err = compress();
    ASSERT_EQ(history().size(), 3u);
    EXPECT_EQ(history()[0], msg("system", placeholder(2)));
    EXPECT_EQ(history()[1]["content"], big + "4");
    EXPECT_EQ(history()[2]["content"], big + "5");
    EXPECT_THAT(err, HasSubstr("[ConversationLoop] Context compressed (aggressive): ~"));

    // Two recent messages are kept even when they alone exceed the window.
    makeLoop({{"preserve_recent_messages", 4}, {"enable_summarization", false}, {"sliding_window_tokens", 10}}, h);
    compress();
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(ContextCompressionTest, NegativeWindowNeverEntersTheAggressivePhase) {
    // A negative window skips the aggressive phase, so only the normal compression is logged.
    makeLoop({{"preserve_recent_messages", 1}, {"enable_summarization", false}, {"sliding_window_tokens", -1}},
             turns(3));
    const std::string err = compress();
    EXPECT_THAT(err, HasSubstr("[ConversationLoop] Context compressed: ~"));
    EXPECT_THAT(err, Not(HasSubstr("aggressive")));
}

TEST_F(ContextCompressionTest, EndOfTurnCheckUsesTheWindow) {
    // After the second chat, window 0 compresses u1 and a1 into placeholder(2), while window -1
    // leaves all four messages.
    for (int window : {0, -1}) {
        makeLoop({{"preserve_recent_messages", 1}, {"enable_summarization", false}, {"sliding_window_tokens", window}},
                 json::array());
        server_.enqueue(Reply::json(200, FakeModelServer::completionBody("a1")));
        server_.enqueue(Reply::json(200, FakeModelServer::completionBody("a2")));
        loop_->chat("u1");
        loop_->chat("u2");
        if (window == 0) {
            EXPECT_EQ(history(),
                      json::array({msg("system", placeholder(2)), msg("user", "u2"), msg("assistant", "a2")}));
        } else {
            EXPECT_EQ(history(), json::array({msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"),
                                              msg("assistant", "a2")}));
        }
    }
}

// An assistant message with one read_file call for each id.
json asking(const std::string& content, const std::vector<std::string>& ids) {
    std::vector<json> calls;
    for (const std::string& id : ids) calls.push_back(FakeModelServer::toolCall(id, "read_file", R"({"path":"a"})"));
    return {{"role", "assistant"}, {"content", content}, {"tool_calls", calls}};
}

// The tool message answering call id.
json answer(const std::string& id, const std::string& content = "out") {
    return {{"role", "tool"}, {"content", content}, {"tool_call_id", id}, {"name", "read_file"}};
}

struct RoundCase {
    const char* label;
    json history;
    int keep;
    int window;
    // Includes tool_calls and tool ids, compared through chatMessagesToJson.
    json expected;  // the whole history after compression
};

// A tool message is taken only right after the assistant message holding its call, and a call
// only with its tool messages, so a compression keeps or gives up each round whole.
TEST_F(ContextCompressionTest, KeepsOrGivesUpEachToolRoundWhole) {
    // Big enough that a round holding it does not fit window 60.
    const std::string big(400, 'x');  // about 100 tokens
    // clang-format off
    const std::vector<RoundCase> cases = {
        {"cut inside a round moves back to its start",
         json::array({msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), asking("", {"c1", "c2"}),
                      answer("c1"), answer("c2"), msg("user", "u3")}),
         3, 100000,
         json::array({msg("system", placeholder(3)), asking("", {"c1", "c2"}), answer("c1"), answer("c2"),
                      msg("user", "u3")})},
        {"cut after a round stays",
         json::array({msg("user", "u1"), asking("", {"c1"}), answer("c1"), msg("assistant", "a2"), msg("user", "u2")}),
         2, 100000,
         json::array({msg("system", placeholder(3)), msg("assistant", "a2"), msg("user", "u2")})},
        {"a round that starts the history is summarised whole",
         json::array({asking("", {"c1", "c2", "c3"}), answer("c1"), answer("c2"), answer("c3")}),
         2, 100000,
         json::array({msg("system", placeholder(4))})},
        {"a system message inside a round moves out of it",
         json::array({msg("user", "u1"), asking("", {"c1"}), msg("system", "s"), answer("c1"), msg("user", "u2")}),
         2, 100000,
         json::array({msg("system", "s"), msg("system", placeholder(1)), asking("", {"c1"}), answer("c1"),
                      msg("user", "u2")})},
        {"the aggressive phase gives up a round with its results",
         json::array({msg("user", "u0"), asking(big, {"c1"}), answer("c1"), msg("user", "u2"),
                      msg("assistant", "a2")}),
         4, 60,
         json::array({msg("system", placeholder(1)), msg("user", "u2"), msg("assistant", "a2")})},
        // The question being answered stays with the rounds that answer it, however large.
        {"the aggressive phase keeps the current turn whole",
         json::array({msg("user", "u0"), msg("user", big), asking("", {"c1"}), answer("c1", big),
                      msg("assistant", "a")}),
         4, 10,
         json::array({msg("system", placeholder(1)), msg("user", big), asking("", {"c1"}), answer("c1", big),
                      msg("assistant", "a")})},
        {"mid-turn the aggressive phase drops only what came before the question",
         json::array({msg("user", "u0"), msg("assistant", "a0"), msg("user", big), msg("assistant", "a1"),
                      msg("user", "question"), asking("", {"c1"}), answer("c1", big)}),
         6, 10,
         json::array({msg("system", placeholder(1)), msg("user", "question"), asking("", {"c1"}),
                      answer("c1", big)})},
    };
    // clang-format on
    for (const RoundCase& c : cases) {
        // Summarising is off, so each case needs no queued reply and gives placeholders with plain
        // counts.
        makeLoop({{"preserve_recent_messages", c.keep},
                  {"enable_summarization", false},
                  {"sliding_window_tokens", c.window}},
                 c.history);
        compress();
        // Unlike history(), this keeps tool calls and tool ids, so a broken round shows up in the
        // comparison.
        const json compressed = chatMessagesToJson(loop_->getHistory());
        EXPECT_EQ(compressed, c.expected) << c.label;
        // An empty fault message means every tool call in the compressed history has its answer in
        // place.
        EXPECT_EQ(FakeModelServer::toolPairingFault(json{{"messages", compressed}}.dump()).message, "") << c.label;
    }
}

}  // namespace
