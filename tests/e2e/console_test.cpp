// Console conversations with the built program against a scripted model server.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_workspace.h"
#include "support/fake_model_server.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "support/loopback_listener.h"
#include "support/program_runner.h"
#include "support/text_contains.h"

using nlohmann::json;

namespace {

struct HistoryRow {
    std::string role;
    std::string content;
    std::string tool_call_id;
    bool operator==(const HistoryRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HistoryRow& row) {
    return out << "{" << row.role << ", " << row.content << ", " << row.tool_call_id << "}";
}

std::vector<HistoryRow> historyRows(const std::filesystem::path& db) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        ADD_FAILURE() << "cannot open " << db;
        return {};
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.get(), "SELECT role, content, tool_call_id FROM session_history ORDER BY id", -1, &stmt,
                       nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(stmt, &sqlite3_finalize);
    std::vector<HistoryRow> rows;
    auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(stmt, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({text(0), text(1), text(2)});
    }
    return rows;
}

// Whether the process has ended (a zombie that nobody reaps counts as ended), waiting a while.
bool processEnds(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { workspace_.writeConfig({{"llm", {{"base_url", server_.baseUrl()}, {"model", "fake"}}}}); }
    void reply(const std::string& text, const std::vector<json>& toolCalls = {}) {
        server_.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody(text, toolCalls)));
    }
    ProgramResult console(const std::string& input) { return workspace_.run({"--no-web"}, input); }

    // Ctrl+C once `started` holds during the turn that input begins; `took` is the time from the
    // signal to the end of the program.
    ProgramResult interruptTurn(const std::string& input, const std::function<bool()>& started,
                                std::chrono::steady_clock::duration& took) {
        ProgramRunner runner(QUORVEL_BINARY, {"--no-web"}, workspace_.dir());
        runner.write(input);
        const bool began = runner.waitUntil([&](const std::string&, const std::string&) { return started(); },
                                            std::chrono::seconds(30));
        EXPECT_TRUE(began) << runner.out() << runner.err();
        const auto signalled = std::chrono::steady_clock::now();
        runner.signal(SIGINT);
        ProgramResult result = runner.finish(std::chrono::seconds(30));
        took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.err, "[QuorvelAI] Caught signal 2, shutting down...\n"));
        EXPECT_TRUE(contains(result.out, "\nAI: [Stopped: the program is shutting down]\n")) << result.out;
        EXPECT_TRUE(result.out.ends_with("[QuorvelAI] Bye.\n")) << result.out;
        return result;
    }

    FakeModelServer server_;
    E2eWorkspace workspace_;
};

// The model asks to write a file; the answer on standard input decides.
class ConsoleApprovalTest : public ConsoleTest, public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

TEST_P(ConsoleApprovalTest, AnswerDecidesWhetherWriteFileRuns) {
    const auto [answer, approved] = GetParam();
    reply("", {FakeModelServer::toolCall("call-1", "write_file", R"({"path":"note.txt","content":"hello"})")});
    reply("Finished.");

    const ProgramResult result = console("please write the note\n" + answer + "\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out,
                         "[Thinking...]\n\n[Approval Required] Confirm execution of: write_file\n"
                         "  Args: {\"content\":\"hello\",\"path\":\"note.txt\"}\n  (y/n): "))
        << result.out;
    EXPECT_TRUE(contains(result.out, "\nAI: Finished.\n"));
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));

    const std::string outcome = approved ? "Success" : "[Denied] User denied execution of: write_file";
    EXPECT_EQ(std::filesystem::exists(workspace_.path("note.txt")), approved);
    if (approved) {
        EXPECT_EQ(workspace_.readFile("note.txt"), "hello");
    }
    EXPECT_EQ(historyRows(workspace_.path("quorvel_memory.db")),
              (std::vector<HistoryRow>{{approved ? "tool" : "tool_error", outcome, "call-1"}}));

    // The second model call carries the tool's outcome.
    const json second = json::parse(server_.requests().at(1).body);
    EXPECT_EQ(second["messages"].back()["role"], "tool");
    EXPECT_EQ(second["messages"].back()["content"], outcome);
}

INSTANTIATE_TEST_SUITE_P(Answers, ConsoleApprovalTest,
                         ::testing::Values(std::make_tuple("y", true), std::make_tuple("n", false)));

TEST_F(ConsoleTest, CtrlCWhileTheModelIsSilentEndsTheTurnAndTheProgramAtOnce) {
    // Far longer than the bound below, so that only the stop can have ended the turn.
    server_.enqueue(FakeModelServer::Reply::delayed(
        60000, FakeModelServer::Reply::json(200, FakeModelServer::completionBody("too late"))));
    std::chrono::steady_clock::duration took{};
    interruptTurn(
        "hello\n", [&] { return !server_.requests().empty(); }, took);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The command and what it started are ended, the chain's next call does not run, and the model is
// not asked again.
TEST_F(ConsoleTest, CtrlCWhileACommandRunsEndsItAndRunsNothingMore) {
    // Far longer than the bounds below, so that only the stop can have ended it.
    const std::string command =
        "sleep 60 & echo $! > child.new; mv child.new child.pid; echo $$ > shell.new; mv shell.new shell.pid; wait";
    reply("", {FakeModelServer::toolCall("c1", "terminal", json{{"command", command}}.dump()),
               FakeModelServer::toolCall("c2", "write_file", R"({"path":"second.txt","content":"x"})")});
    reply("never asked");
    std::chrono::steady_clock::duration took{};
    interruptTurn(
        "run it\ny\ny\n", [&] { return std::filesystem::exists(workspace_.path("shell.pid")); }, took);
    EXPECT_LT(took, std::chrono::seconds(20));
    for (const char* name : {"shell.pid", "child.pid"}) {
        pid_t pid = 0;
        std::ifstream(workspace_.path(name)) >> pid;
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(processEnds(pid)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(workspace_.path("second.txt")));
    EXPECT_EQ(server_.requests().size(), 1u);
}

// The program hands read_file its configured maximum.
TEST_F(ConsoleTest, ReadFileShowsAtMostTheConfiguredCharacters) {
    workspace_.writeConfig(
        {{"llm", {{"base_url", server_.baseUrl()}, {"model", "fake"}}}, {"security", {{"max_file_read_chars", 4}}}});
    workspace_.writeFile("digits.txt", "0123456789");
    reply("", {FakeModelServer::toolCall("call-1", "read_file", R"({"path":"digits.txt"})")});
    reply("Read.");

    const ProgramResult result = console("read the digits\nexit\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const json second = json::parse(server_.requests().at(1).body);
    EXPECT_EQ(second["messages"].back()["content"], "0123\n... (truncated, 6 chars hidden; read on from offset 4)");
}

TEST_F(ConsoleTest, HistoryListsEachMessageCutAfter100Bytes) {
    reply(std::string(150, 'x'));
    reply(std::string(99, 'z') + "\xE4\xBD\xA0\xE5\xA5\xBD");  // a character straddles the cut
    const std::string exactly100(100, 'a');
    const ProgramResult result = console("/history\n" + exactly100 + "\n/history\nmore\n/history\n");
    EXPECT_TRUE(contains(result.out, "\n> \n[History: 0 messages]\n\n> "));
    EXPECT_TRUE(contains(result.out,
                         "\n[History: 2 messages]\n"
                         "  [0] user: " +
                             exactly100 +
                             "\n"
                             "  [1] assistant: " +
                             std::string(100, 'x') + "...\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "  [3] assistant: " + std::string(99, 'z') + "...\n")) << result.out;
}

// Started with a model server, a model and "--no-web", the banner shows those, not the configured ones.
TEST_F(ConsoleTest, BannerShowsTheServerAndModelInUse) {
    workspace_.writeConfig({{"llm", {{"base_url", "http://127.0.0.1:7"}, {"model", "configured"}}}});
    const ProgramResult result = workspace_.run({server_.baseUrl(), "chosen", "--no-web"}, "exit\n");
    EXPECT_TRUE(contains(result.out, "  Web service: disabled\n"));
    EXPECT_FALSE(contains(result.out, "Web UI"));
    EXPECT_FALSE(contains(result.out, "API base"));
    EXPECT_TRUE(contains(result.out, "  LLM       : " + server_.baseUrl() + "  Model: chosen\n")) << result.out;
}

TEST_F(ConsoleTest, SaveNewLoadRestoresTheConversation) {
    reply("noted");
    const ProgramResult result =
        console("remember the plan\n/save session.json\n/new\n/history\n/load session.json\n/history\n/exit\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out, "[Session saved to session.json]\n"));
    EXPECT_TRUE(contains(result.out, "[New conversation started]\n\n> \n[History: 0 messages]\n"));
    EXPECT_TRUE(contains(result.out,
                         "[Session loaded from session.json]\n\n> \n[History: 2 messages]\n"
                         "  [0] user: remember the plan\n  [1] assistant: noted\n"))
        << result.out;
    const json saved = json::parse(workspace_.readFile("session.json"));
    EXPECT_EQ(saved["messages"].size(), 2u);
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));
}

TEST_F(ConsoleTest, CommandsAreExactAndFailuresDoNotEndTheLoop) {
    workspace_.writeFile("broken.json", "{not json");
    workspace_.writeFile("half.json", R"({"messages": [{"role": "user", "content": "from file"},
                                                    {"role": "user", "content": 5}]})");
    reply("turn one");    // "/save" without a blank
    reply("turn two");    // "Exit"
    reply("turn three");  // a line of one blank
    const ProgramResult result =
        console("\n/save \n/load \n/save\nExit\n \n/load broken.json\n/load half.json\n/help\n/history\n");

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out,
                         "========================================\n\n\n> \n> Usage: /save <filepath>\n"
                         "\n> Usage: /load <filepath>\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "\nAI: turn one\n"));
    EXPECT_TRUE(contains(result.out, "\nAI: turn two\n"));
    EXPECT_TRUE(contains(result.out, "\nAI: turn three\n"));
    EXPECT_TRUE(contains(result.err, "[CLI] Error: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "type must be string, but is number")) << result.err;
    EXPECT_FALSE(contains(result.out, "[Session loaded from"));
    EXPECT_TRUE(contains(result.out,
                         "\n[QuorvelAI Commands]\n"
                         "  /new       Start a new conversation (clears history)\n"
                         "  /history   Display current message history\n"
                         "  /save <path>  Save session to a JSON file\n"
                         "  /load <path>  Load session from a JSON file\n"
                         "  /help      Show this help\n"
                         "  /exit      Exit the agent\n\n"));
    // The failed loads changed nothing: three turns of two messages each.
    EXPECT_TRUE(contains(result.out, "\n[History: 6 messages]\n  [0] user: /save\n"));
    EXPECT_TRUE(contains(result.out, "  [4] user:  \n"));
    EXPECT_FALSE(contains(result.out, "Goodbye!"));
    EXPECT_EQ(server_.requests().size(), 3u);
}

// About 100 KB of brackets in a tool call's arguments: the program refuses the call and goes on
// instead of overflowing its stack when it shows or passes on the arguments.
TEST_F(ConsoleTest, ToolArgumentsNestedFiftyThousandDeepDoNotEndTheProgram) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    reply("", {FakeModelServer::toolCall("call-deep", "write_file", deep)});
    reply("carried on");
    const ProgramResult result = console("go\nnext\nexit\n");

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_TRUE(contains(result.out, "nesting deeper than 256 levels")) << result.out.substr(0, 2000);
    EXPECT_TRUE(contains(result.out, "\nAI: carried on\n"));
    EXPECT_FALSE(contains(result.out, "[Approval Required]"));
    EXPECT_TRUE(contains(result.out, "Goodbye!\n"));
}

// A reply cannot clear the screen, set the window title or hide text; the history keeps it as it came.
TEST_F(ConsoleTest, ControlCharactersInModelTextAreShownEscaped) {
    const std::string raw =
        "a\x1b[2J\x1b]0;title\x07"
        "b\tc\rd\x7f\xC2\x9B"
        "31m\ne";
    reply(raw);
    const ProgramResult result = console("hi\n/history\n/save s.json\n");

    EXPECT_TRUE(contains(result.out, "\nAI: a\\x1b[2J\\x1b]0;title\\x07b\tc\\x0dd\\x7f\\u009b31m\ne\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "  [1] assistant: a\\x1b[2J"));
    EXPECT_FALSE(contains(result.out, "\x1b"));
    EXPECT_EQ(json::parse(workspace_.readFile("s.json"))["messages"][1]["content"], raw);
}

// Nor can a server's error body, a model name or a session file's bytes quoted by an error line.
TEST_F(ConsoleTest, ControlCharactersInServerErrorsNamesAndErrorLinesAreShownEscaped) {
    server_.enqueue(FakeModelServer::Reply::text(401, "denied\x1b]0;T\x07\x1b[2J\x1b[3J"));
    workspace_.writeFile("bad.json", "\x1b[2J\x1b]52;c;aGk=\x07");
    const ProgramResult result =
        workspace_.run({server_.baseUrl(), "m\x1b]0;T\x07", "--no-web"}, "hi\n/load bad.json\n");

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "[LLMClient] HTTP 401: denied\\x1b]0;T\\x07\\x1b[2J\\x1b[3J\n")) << result.err;
    EXPECT_TRUE(contains(result.err, "[CLI] Error: ")) << result.err;
    EXPECT_TRUE(contains(result.out, "Model: m\\x1b]0;T\\x07\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "  Model: m\\x1b]0;T\\x07\n")) << result.out;
    for (const std::string* stream : {&result.out, &result.err}) {
        EXPECT_EQ(stream->find_first_of("\x1b\x07"), std::string::npos) << *stream;
    }
}

// A tool call whose arguments are no JSON (typographic quotes) yields an error text quoting half
// a character; the conversation must still go on and save.
TEST_F(ConsoleTest, ReplyWithUnparsableArgumentsKeepsTheConversationUsable) {
    reply("", {FakeModelServer::toolCall("c1", "read_file", "{\xE2\x80\x9Cpath\xE2\x80\x9D: 1}")});
    reply("second turn");
    const ProgramResult result = console("first\nagain\n/save s.json\n");

    EXPECT_TRUE(contains(result.out, "\nAI: second turn\n")) << result.err;
    EXPECT_TRUE(contains(result.out, "[Session saved to s.json]\n")) << result.err;
    EXPECT_EQ(json::parse(workspace_.readFile("s.json"))["messages"].size(), 4u);
}

// The program on a pseudo-terminal, typed at as a person does: each text once its cue is shown.
class TerminalConsoleTest : public ConsoleTest {
protected:
    void start(const std::vector<std::string>& args = {"--no-web"},
               ProgramRunner::Stdio stdio = ProgramRunner::Stdio::Terminal,
               const std::vector<std::string>& environment = {}) {
        program_ = std::make_unique<ProgramRunner>(QUORVEL_BINARY, args, workspace_.dir(), stdio, environment);
    }
    // The web service on port, and its access log.
    void configureWeb(int port) {
        workspace_.writeConfig({{"llm", {{"base_url", server_.baseUrl()}, {"model", "fake"}}},
                                {"web", {{"port", port}, {"log", {{"access_log", true}}}}}});
    }
    // Waits for text to be shown after the previous cue.
    bool shows(const std::string& text) {
        std::size_t at = std::string::npos;
        program_->waitUntil(
            [&](const std::string& out, const std::string&) {
                at = out.find(text, seen_);
                return at != std::string::npos;
            },
            std::chrono::seconds(20));
        if (at == std::string::npos) return false;
        seen_ = at + text.size();
        return true;
    }
    void typeAt(const std::string& cue, const std::string& text) {
        ASSERT_TRUE(shows(cue)) << "never shown: " << cue << "\n" << tail();
        program_->write(text);
    }
    std::string tail() const {
        return program_->out().substr(program_->out().size() > 2000 ? program_->out().size() - 2000 : 0);
    }
    ProgramResult finish() { return program_->finish(std::chrono::seconds(20)); }
    void askToWrite() {
        reply("", {FakeModelServer::toolCall("call-1", "write_file", R"({"path":"note.txt","content":"hello"})")});
        reply("Finished.");
    }
    std::string lastToolOutcome() const {
        return json::parse(server_.requests().at(1).body)["messages"].back()["content"];
    }

    std::unique_ptr<ProgramRunner> program_;
    std::size_t seen_ = 0;
};

// A terminal in canonical mode keeps 4095 bytes of a line; the console hands on all of it.
TEST_F(TerminalConsoleTest, PastedLineOfTensOfKilobytesReachesTheModelWhole) {
    reply("got it");
    reply("second");
    const std::string pasted = std::string(50000, 'p') + "\xE4\xBD\xA0";
    start();
    typeAt("Commands:", "");
    typeAt("\n> ", pasted + "\n");
    typeAt("AI: got it", "");
    typeAt("\n> ", "short one\n");
    typeAt("AI: second", "");
    typeAt("\n> ", "\x04");  // Ctrl+D at the prompt ends the console, as end of input does
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(contains(result.out, "Goodbye!"));
    EXPECT_TRUE(contains(result.out, "[QuorvelAI] Bye."));
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"].back()["content"], pasted);
    EXPECT_EQ(json::parse(server_.requests()[1].body)["messages"].back()["content"], "short one");
}

// "yes" typed while the model was thinking is no answer to a question not yet asked; a stop
// signal then ends the prompt's blocked read at once.
TEST_F(TerminalConsoleTest, TextTypedBeforeTheApprovalPromptDoesNotAnswerIt) {
    server_.enqueue(FakeModelServer::Reply::delayed(
        300, FakeModelServer::Reply::json(
                 200, FakeModelServer::completionBody(
                          "", {FakeModelServer::toolCall("call-1", "write_file",
                                                         R"({"path":"note.txt","content":"hello"})")}))));
    reply("Finished.");
    start();
    typeAt("\n> ", "please write the note\n");
    typeAt("[Thinking...]", "yes\n");
    typeAt("(y/n): ", "n\n");
    typeAt("AI: Finished.", "");
    typeAt("\n> ", "");
    program_->signal(SIGTERM);
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(contains(result.err, "Caught signal 15"));
    EXPECT_FALSE(std::filesystem::exists(workspace_.path("note.txt")));
    ASSERT_EQ(server_.requests().size(), 2u);  // the typed-ahead text was no turn either
    EXPECT_EQ(lastToolOutcome(), "[Denied] User denied execution of: write_file");
}

// The question has no history: Up then Enter cannot answer with the "y" typed at the prompt.
TEST_F(TerminalConsoleTest, UpAtTheApprovalPromptRecallsNoEarlierLine) {
    askToWrite();
    start();
    typeAt("\n> ", "y\n");
    typeAt("(y/n): ", "\x1b[A\n");
    typeAt("AI: Finished.", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(workspace_.path("note.txt")));
    EXPECT_EQ(lastToolOutcome(), "[Denied] User denied execution of: write_file");
}

TEST_F(TerminalConsoleTest, CtrlDAtTheApprovalPromptRefusesAndTheConsoleGoesOn) {
    askToWrite();
    reply("still here");
    start();
    typeAt("\n> ", "please write the note\n");
    typeAt("(y/n): ", "\x04");
    typeAt("AI: Finished.", "");
    typeAt("\n> ", "and now?\n");
    typeAt("AI: still here", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Goodbye!")) << tail();
    EXPECT_FALSE(std::filesystem::exists(workspace_.path("note.txt")));
    EXPECT_EQ(lastToolOutcome(), "[Denied] User denied execution of: write_file");
    EXPECT_EQ(server_.requests().size(), 3u);
}

// Without a locale (LANG unset: containers, ssh, service units) the terminal still speaks UTF-8,
// so what is typed reaches the model as typed.
TEST_F(TerminalConsoleTest, NonAsciiTextTypedUnderTheCLocaleReachesTheModel) {
    reply("first");
    reply("second");
    start({"--no-web"}, ProgramRunner::Stdio::Terminal, {"LC_ALL", "LANG", "LC_CTYPE"});
    typeAt("\n> ", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ok\n");
    typeAt("AI: first", "");
    typeAt("\n> ", "\xE4\xB8\xAD\n");
    typeAt("AI: second", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(server_.requests().size(), 2u) << tail();
    EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"].back()["content"],
              "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ok");
    EXPECT_EQ(json::parse(server_.requests()[1].body)["messages"].back()["content"], "\xE4\xB8\xAD");
    EXPECT_TRUE(contains(result.out, "> caf\xC3\xA9 \xE4\xB8\xAD")) << "not echoed as typed: " << tail();
}

// A taken port is known before the banner: nothing announces a service that does not run.
TEST_F(TerminalConsoleTest, TakenWebPortIsReportedBeforeTheBannerAndNeverAnnounced) {
    LoopbackListener taken("the other program", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("theirs", "text/plain");
    });
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());
    configureWeb(taken.port());
    reply("still here");
    start({}, ProgramRunner::Stdio::TerminalWithStderr);
    typeAt("\n> ", "hello\n");
    typeAt("AI: still here", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0);
    const std::size_t error = result.out.find("[Web] Error: cannot listen on " + address +
                                              " (Address already in use) - the HTTP service is not running\r\n");
    const std::size_t banner = result.out.find("  Web service: not running (see the error above)\r\n");
    const std::size_t prompt = result.out.find("\n> ");
    ASSERT_NE(error, std::string::npos) << tail();
    EXPECT_LT(error, banner);
    EXPECT_LT(banner, prompt);
    for (const char* announced : {"Listening on", "Server listening", "Web UI", "API base", "Auth Token"}) {
        EXPECT_FALSE(contains(result.out, announced)) << announced;
    }
    EXPECT_TRUE(contains(result.out, "Goodbye!"));
    EXPECT_EQ(HttpTestClient(taken.port()).get("/").body, "theirs");
}

// A request logged while a line is being typed shows above the prompt, and the prompt comes
// back with the text typed so far, which goes on as one line.
TEST_F(TerminalConsoleTest, LogLineWhileTypingGoesAboveThePromptAndTheLineIsRedrawn) {
    const HeldLoopbackPort held;
    const int port = held.port();
    configureWeb(port);
    reply("got it");
    start({}, ProgramRunner::Stdio::TerminalWithStderr);
    typeAt("Commands:", "");
    typeAt("\n> ", "hel");
    ASSERT_TRUE(shows("hel"));
    EXPECT_EQ(HttpTestClient(port).get("/api/v1/health").status, 200);
    const std::string logged = "[QuorvelAI/access] 127.0.0.1 GET /api/v1/health -> 200";
    ASSERT_TRUE(shows(logged)) << tail();
    typeAt("> hel", "lo\n");
    typeAt("AI: got it", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(contains(result.out, "hel" + logged)) << tail();
    EXPECT_TRUE(contains(result.out, "\x1b[J" + logged + "\r\n")) << tail();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"].back()["content"], "hello");
}

// A terminal without cursor motion (TERM=dumb) gets no escape sequence from the program: not
// from the line editor, nor when a log line comes while a line is typed.
TEST_F(TerminalConsoleTest, OnADumbTerminalNothingWritesEscapeSequences) {
    const HeldLoopbackPort held;
    const int port = held.port();
    configureWeb(port);
    reply("got it");
    start({}, ProgramRunner::Stdio::TerminalWithStderr, {"TERM=dumb"});
    typeAt("Commands:", "");
    typeAt("\n> ", "hel");
    ASSERT_TRUE(shows("hel"));
    EXPECT_EQ(HttpTestClient(port).get("/api/v1/health").status, 200);
    ASSERT_TRUE(shows("[QuorvelAI/access] 127.0.0.1 GET /api/v1/health -> 200\r\n")) << tail();
    typeAt("> hel", "lo\n");
    typeAt("AI: got it", "");
    typeAt("\n> ", "exit\n");
    const ProgramResult result = finish();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << tail();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(json::parse(server_.requests()[0].body)["messages"].back()["content"], "hello");
}

}  // namespace
