#include "agent_core/conversation_loop.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/approval_manager.h"
#include "agent_core/config.h"
#include "agent_core/llm_client.h"
#include "agent_core/loop_fixture.h"
#include "support/fake_model_server.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reply = FakeModelServer::Reply;

namespace {

std::string textEvent(const std::string& piece) { return FakeModelServer::sseEvent(FakeModelServer::textChunk(piece)); }

std::string toolEvent(const std::string& id, const std::string& arguments, int index = 0) {
    return FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(index, id, "stream_echo", arguments));
}

// One line per event, so a whole turn's events compare in one assertion.
std::string describe(const StreamEvent& event) {
    switch (event.type) {
        case StreamEventType::Delta: return "delta:" + event.content;
        case StreamEventType::Tool:
            return "tool:" + event.tool_call_id + ":" + event.tool_name + ":" + event.tool_args.dump();
        case StreamEventType::ToolResult:
            return "result:" + event.tool_call_id + ":" + event.tool_name + ":" + event.tool_result +
                   (event.is_error ? ":error" : "");
    }
    return "unknown";
}

// Stands in for standard error and keeps every write apart, so a line written in pieces shows.
class WriteRecorder : public std::streambuf {
public:
    WriteRecorder() : previous_(std::cerr.rdbuf(this)) {}
    ~WriteRecorder() override { std::cerr.rdbuf(previous_); }
    std::vector<std::string> writes;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        writes.emplace_back(data, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) writes.emplace_back(1, traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

private:
    std::streambuf* previous_;
};

class ConversationLoopStreamTest : public LoopFixture {
protected:
    ConversationLoopStreamTest() : LoopFixture("stream_test") {
        registry_.registerTool(
            "stream_echo", "Echoes its text.", json{{"type", "object"}},
            [](const json& args) { return "echo:" + args.value("text", std::string()); }, "stream_test");
    }

    // A whole reply: the body and the end marker.
    void stream(const std::string& body) { server_.enqueue(Reply::streamBody(200, body + FakeModelServer::sseDone())); }

    // Runs one streamed turn that records its events; its standard error goes to `log`.
    std::string turn(const std::string& input) {
        ::testing::internal::CaptureStderr();
        const std::string result = loop_->chatStream(input, [this](const StreamEvent& event) {
            events_.push_back(describe(event));
            return false;  // ignored by the turn
        });
        log_ = ::testing::internal::GetCapturedStderr();
        return result;
    }

    std::vector<std::string> events_;
    std::string log_;
};

TEST_F(ConversationLoopStreamTest, TextAndToolCallsGiveEventsInOrderAndAnEmptyCallbackStoresTheSame) {
    const auto script = [this] {
        stream(textEvent("Let me ") + textEvent("look.") + toolEvent("c1", R"({"text":"hi"})"));
        stream(textEvent("Done."));
    };
    ConversationLoop& l = makeLoop();
    l.setSystemPrompt("You help.");
    script();
    EXPECT_EQ(turn("look"), "Done.");
    EXPECT_EQ(l.lastTurn().end, TurnEnd::Reply);
    EXPECT_THAT(events_, ElementsAre("delta:Let me ", "delta:look.", R"(tool:c1:stream_echo:{"text":"hi"})",
                                     "result:c1:stream_echo:echo:hi", "delta:Done."));
    EXPECT_THAT(log_, HasSubstr("[ConversationLoop] Stream: 1 tool call(s) detected\n"));
    const json expected_history =
        json::array({{{"role", "user"}, {"content", "look"}},
                     {{"role", "assistant"},
                      {"content", "Let me look."},
                      {"tool_calls", {FakeModelServer::toolCall("c1", "stream_echo", R"({"text":"hi"})")}}},
                     {{"role", "tool"}, {"content", "echo:hi"}, {"tool_call_id", "c1"}, {"name", "stream_echo"}},
                     {{"role", "assistant"}, {"content", "Done."}}});
    EXPECT_EQ(historyJson(), expected_history);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    json second = json::parse(requests[1].body);
    EXPECT_EQ(second["stream"], true);
    EXPECT_EQ(second["messages"].size(), 4u);  // the system prompt and the three messages before the reply
    // The calls go back with the reply's text.
    EXPECT_EQ(second["messages"][2], expected_history[1]);
    EXPECT_EQ(second["messages"][3], expected_history[2]);

    // An empty input: no event, no request.
    events_.clear();
    EXPECT_EQ(turn(""), "");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(server_.requests().size(), 2u);

    // Without a callback the turn runs the same way.
    makeLoop().setSystemPrompt("You help.");
    script();
    EXPECT_EQ(loop_->chatStream("look", StreamCallback()), "Done.");
    EXPECT_EQ(historyJson(), expected_history);
    EXPECT_EQ(server_.requests().at(3).body, requests[1].body);
}

TEST_F(ConversationLoopStreamTest, ToolEventComesBeforeTheApprovalPromptAndARefusalIsAnErrorResult) {
    std::istringstream in("n\n");
    std::ostringstream out;
    std::ostringstream err;
    ApprovalManager approval({"stream_echo"}, in, out, err);
    ConversationLoop& l = makeLoop();
    l.setApprovalManager(&approval);
    stream(toolEvent("c1", R"({"text":"hi"})"));
    stream(textEvent("ok then"));

    std::vector<bool> promptedBefore;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(l.chatStream("go",
                           [&](const StreamEvent& event) {
                               events_.push_back(describe(event));
                               promptedBefore.push_back(!out.str().empty());
                               return true;
                           }),
              "ok then");
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(events_, ElementsAre(R"(tool:c1:stream_echo:{"text":"hi"})",
                                     "result:c1:stream_echo:[Denied] User denied execution of: stream_echo:error",
                                     "delta:ok then"));
    EXPECT_THAT(promptedBefore, ElementsAre(false, true, true));
    EXPECT_EQ(historyJson()[2]["content"], "[Denied] User denied execution of: stream_echo");
}

// A console that is gone: every write throws.
class ThrowingWrites : public std::streambuf {
protected:
    int_type overflow(int_type) override { throw std::runtime_error("console gone"); }
};

// An exception leaves a streamed turn, and the round's calls are still each answered, so the next
// request is one that a strict model server takes.
TEST_F(ConversationLoopStreamTest, ExceptionDuringAToolRoundLeavesEveryCallAnswered) {
    registry_.registerTool(
        "stream_guarded", "Needs approval.", json{{"type", "object"}}, [](const json&) { return "ran"; },
        "stream_test");
    ThrowingWrites gone;
    std::ostream out(&gone);
    out.exceptions(std::ios::badbit);  // what the console's write throws reaches the approval's caller
    std::istringstream in;
    std::ostringstream err;
    ApprovalManager approval({"stream_guarded"}, in, out, err);
    const auto throwsAtC2 = [](const StreamEvent& event) {
        if (event.type == StreamEventType::Tool && event.tool_call_id == "c2") {
            throw std::runtime_error("client went away");
        }
        return true;
    };
    const struct {
        const char* what;
        StreamCallback callback;
        ApprovalManager* approval;
        const char* message;
    } cases[] = {
        {"the callback throws", throwsAtC2, nullptr, "client went away"},
        {"the approval throws", StreamCallback(), &approval, "console gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeLoop().setApprovalManager(c.approval);
        stream(toolEvent("c1", R"({"text":"a"})", 0) +
               FakeModelServer::sseEvent(FakeModelServer::toolCallChunk(1, "c2", "stream_guarded", "{}")) +
               toolEvent("c3", R"({"text":"c"})", 2));
        ::testing::internal::CaptureStderr();
        try {
            loop_->chatStream("go", c.callback);
            ADD_FAILURE() << "the turn did not end with the exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        ::testing::internal::GetCapturedStderr();
        const json history = historyJson();
        ASSERT_EQ(history.size(), 5u);
        EXPECT_EQ(history[2]["content"], "echo:a");
        EXPECT_EQ(history[3]["tool_call_id"], "c2");
        EXPECT_EQ(history[4]["tool_call_id"], "c3");
        stream(textEvent("next"));
        EXPECT_EQ(turn("go on"), "next");
    }
}

TEST_F(ConversationLoopStreamTest, UnreachableServerFailsTheTurnWithOneNotice) {
    FakeModelServer gone;
    const std::string url = gone.baseUrl();
    gone.stop();
    LLMClient unreachable(url, "test-model");
    config_ = std::make_unique<Config>(json{{"tools", {{"enabled_toolsets", json::array()}}}});
    loop_ = std::make_unique<ConversationLoop>(&unreachable, &executor_, config_.get(), &registry_);

    EXPECT_EQ(turn("hello"), "");
    EXPECT_THAT(events_, ElementsAre("delta:\n[Error: curl error: Couldn't connect to server]\n"));
    EXPECT_EQ(loop_->lastTurn().end, TurnEnd::ModelFailed);
    EXPECT_EQ(loop_->lastTurn().message, "curl error: Couldn't connect to server");
    EXPECT_EQ(historyJson(),
              json::array({{{"role", "user"}, {"content", "hello"}}, {{"role", "assistant"}, {"content", ""}}}));
}

// The model may well begin a good reply with "Error:"; only the client's own error fails a round.
TEST_F(ConversationLoopStreamTest, GoodReplyThatBeginsWithErrorIsStreamedExactly) {
    ConversationLoop& l = makeLoop();
    stream(textEvent("Error: the file ") + textEvent("you named does not exist."));
    EXPECT_EQ(turn("hello"), "Error: the file you named does not exist.");
    EXPECT_THAT(events_, ElementsAre("delta:Error: the file ", "delta:you named does not exist."));
    EXPECT_EQ(l.lastTurn().end, TurnEnd::Reply);
    EXPECT_EQ(historyJson().back(),
              json({{"role", "assistant"}, {"content", "Error: the file you named does not exist."}}));
}

TEST_F(ConversationLoopStreamTest, EmptyRepliesAreAskedFourTimesInAll) {
    ConversationLoop& l = makeLoop();
    for (int i = 0; i < 5; ++i) stream("");
    EXPECT_EQ(turn("hi"), "Error: LLM returned empty response after retries.");
    EXPECT_EQ(l.lastTurn().end, TurnEnd::NoReply);
    EXPECT_EQ(server_.requests().size(), 4u);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(l.getHistory().size(), 1u);
}

// Unlike a whole-reply turn's, the count runs over the whole turn: a tool round between empty
// replies does not start it again.
TEST_F(ConversationLoopStreamTest, EmptyReplyCountRunsOverTheWholeTurn) {
    makeLoop({{"agent", {{"empty_response_retries", 1}}}});
    stream("");
    stream(toolEvent("c1", R"({"text":"a"})"));
    stream("");
    stream(textEvent("never asked"));
    EXPECT_EQ(turn("hi"), "Error: LLM returned empty response after retries.");
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ConversationLoopStreamTest, StopsAfterTheIterationLimitWithoutRunningTheLastCalls) {
    makeLoop({{"agent", {{"max_iterations", 1}}}});
    stream(textEvent("first") + toolEvent("c1", R"({"text":"a"})"));
    stream(textEvent("again") + toolEvent("c2", R"({"text":"b"})"));
    EXPECT_EQ(turn("go"), "again\n[Error: max iterations reached, stopping tool loop]");
    EXPECT_EQ(loop_->lastTurn().end, TurnEnd::NoReply);
    EXPECT_THAT(events_, ElementsAre("delta:first", R"(tool:c1:stream_echo:{"text":"a"})",
                                     "result:c1:stream_echo:echo:a", "delta:again"));
    // The calls that did not run are not kept, so the next turn is taken.
    EXPECT_EQ(historyJson().back(), json({{"role", "assistant"}, {"content", "again"}}));
    stream(textEvent("next"));
    EXPECT_EQ(turn("go on"), "next");
}

TEST_F(ConversationLoopStreamTest, OverflowCompressesAndSendsTheWholeRetryAsOneDelta) {
    ConversationLoop& l = makeLoop({{"llm", {{"preserve_recent_messages", 1}, {"enable_summarization", false}}}});
    const std::string a1(400, 'a');  // large enough that its placeholder makes the retry smaller
    stream(textEvent(a1));
    EXPECT_EQ(turn("u1"), a1);
    events_.clear();
    // The refusal ends in a line feed; the whole body still tells the overflow.
    server_.enqueue(Reply::streamBody(400, "{\"error\":\"maximum context length\"}\n"));
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("whole reply")));
    EXPECT_EQ(turn("long question"), "whole reply");
    EXPECT_THAT(events_, ElementsAre("delta:whole reply"));
    EXPECT_THAT(log_, HasSubstr("[ConversationLoop] Context overflow in stream, compressing...\n"));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const json retry = json::parse(requests[2].body);
    EXPECT_EQ(retry["stream"], false);
    ASSERT_EQ(retry["messages"].size(), 2u);  // the summary placeholder and the newest message
    EXPECT_EQ(retry["messages"][0]["role"], "system");
    EXPECT_EQ(retry["messages"][1], json({{"role", "user"}, {"content", "long question"}}));
    EXPECT_EQ(l.getHistory().size(), 3u);
    EXPECT_EQ(historyJson().back(), json({{"role", "assistant"}, {"content", "whole reply"}}));

    // The same overflow reported inside a stream, after its 200 header.
    events_.clear();
    server_.enqueue(Reply::streamBody(200, "data: {\"error\":{\"message\":\"maximum context length exceeded\"}}\n\n"));
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("second whole")));
    EXPECT_EQ(turn("more"), "second whole");
    EXPECT_THAT(events_, ElementsAre("delta:second whole"));
    EXPECT_EQ(json::parse(server_.requests().back().body)["stream"], false);
}

// Turns on other threads log at the same moment: each line must reach the stream in one write.
TEST_F(ConversationLoopStreamTest, EveryLogLineOfTheTurnIsWrittenWhole) {
    ConversationLoop& l = makeLoop({{"llm", {{"preserve_recent_messages", 1}, {"enable_summarization", false}}}});
    stream(textEvent(std::string(400, 'a')));
    stream(toolEvent("c1", R"({"text":"hi"})"));
    server_.enqueue(Reply::streamBody(400, "{\"error\":\"maximum context length\"}"));
    server_.enqueue(Reply::json(200, FakeModelServer::completionBody("whole")));
    std::vector<std::string> lines;
    {
        const WriteRecorder recorder;
        l.chatStream("u1", StreamCallback());
        l.chatStream("u2", StreamCallback());
        lines = recorder.writes;
    }
    std::vector<std::string> loopLines;
    for (const std::string& write : lines) {
        if (write.find("[ConversationLoop]") == std::string::npos && write != "\n") continue;
        loopLines.push_back(write);
        EXPECT_TRUE(write.starts_with("[ConversationLoop] ") && write.ends_with("\n") &&
                    write.find('\n') == write.size() - 1)
            << "written in pieces: [" << write << "]";
    }
    EXPECT_THAT(loopLines, ElementsAre("[ConversationLoop] Stream: 1 tool call(s) detected\n",
                                       "[ConversationLoop] Context overflow in stream, compressing...\n",
                                       ::testing::StartsWith("[ConversationLoop] Context compressed: ~")));
}

// A stream the server fails after its 200 header, or cuts before its end, is a failed round: the
// pieces already shown stay, the error is shown and stored like any failed call, and the tool
// call it had begun does not run.
TEST_F(ConversationLoopStreamTest, StreamThatFailsMidReplyRunsNoToolAndShowsItsError) {
    struct Case {
        const char* what;
        std::string tail;  // after a piece of text and the start of a tool call
        std::string message;
    };
    const Case cases[] = {
        {"an error line", "data: {\"error\":{\"message\":\"upstream overloaded\",\"type\":\"server_error\"}}\n\n",
         "upstream overloaded"},
        {"a cut stream", "", "stream ended before the reply was complete"},
        // A call cut by the token limit: its arguments are not JSON, so no tool of the reply runs.
        {"arguments that are not JSON",
         FakeModelServer::sseEvent(
             {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "length"}}}}}) +
             FakeModelServer::sseDone(),
         "parse error: [json.exception.parse_error.101] parse error at line 1, column 11: syntax error "
         "while parsing value - invalid string: missing closing quote; last read: '\"h'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeLoop();
        events_.clear();
        server_.enqueue(Reply::streamBody(200, textEvent("Let me") + toolEvent("c1", R"({"text":"h)") + c.tail));
        EXPECT_EQ(turn("go"), "Let me");
        EXPECT_THAT(events_, ElementsAre("delta:Let me", "delta:\n[Error: " + c.message + "]\n"));
        EXPECT_EQ(loop_->lastTurn().end, TurnEnd::ModelFailed);
        EXPECT_EQ(loop_->lastTurn().message, c.message);
        EXPECT_EQ(historyJson(),
                  json::array({{{"role", "user"}, {"content", "go"}}, {{"role", "assistant"}, {"content", "Let me"}}}));
    }
}

// The end marker ends the reply: a tool call or an error the server sends after it is not read.
TEST_F(ConversationLoopStreamTest, NothingAfterTheEndMarkerCounts) {
    const std::string tails[] = {
        toolEvent("c1", R"({"text":"late"})"),
        "data: {\"error\":{\"message\":\"upstream overloaded\"}}\n\n",
    };
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        makeLoop();
        events_.clear();
        stream(textEvent("Done.") + FakeModelServer::sseDone() + tail);
        EXPECT_EQ(turn("go"), "Done.");
        EXPECT_THAT(events_, ElementsAre("delta:Done."));
        EXPECT_EQ(historyJson(),
                  json::array({{{"role", "user"}, {"content", "go"}}, {{"role", "assistant"}, {"content", "Done."}}}));
    }
}

}  // namespace
