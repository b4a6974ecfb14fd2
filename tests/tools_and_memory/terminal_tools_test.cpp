#include "tools_and_memory/terminal_tools.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TerminalTools, SchemasParseStrictlyAndTextsMatch) {
    EXPECT_STREQ(kTerminalToolDescription, "Execute a shell command and return stdout/stderr.");
    EXPECT_STREQ(kBashScriptToolDescription, "Execute a shell script. Alias for terminal.");
    const json terminal = json::parse(kTerminalToolParameters);
    const json bash = json::parse(kBashScriptToolParameters);
    EXPECT_EQ(
        terminal.dump(),
        R"({"properties":{"command":{"description":"Command to execute","type":"string"},)"
        R"("timeout":{"description":"Timeout in seconds","type":"integer"}},"required":["command"],"type":"object"})");
    json expectedBash = terminal;
    expectedBash["properties"]["command"]["description"] = "Script to execute";
    EXPECT_EQ(bash, expectedBash);
}

TEST(TerminalTools, ResultKeepsStreamsApartWithExitCode) {
    EXPECT_EQ(terminalToolHandler({{"command", "echo out; echo err >&2; exit 7"}}),
              R"({"exit_code":7,"stderr":"err\n","stdout":"out\n"})");
    EXPECT_EQ(runTerminalCommand({{"command", "echo only-err >&2"}}),
              (json{{"stdout", ""}, {"stderr", "only-err\n"}, {"exit_code", 0}}));
}

TEST(TerminalTools, MultiLineScriptRunsInOneShellWithoutEchoOrInput) {
    // Later lines see the earlier ones' directory and variables; cat finds no input and ends.
    const json result = runTerminalCommand({{"command", "cd /\nX=seen\npwd\ncat\necho \"$X\""}});
    EXPECT_EQ(result, (json{{"stdout", "/\nseen\n"}, {"stderr", ""}, {"exit_code", 0}}));
}

TEST(TerminalTools, SignalGivesShellExitCode) {
    EXPECT_EQ(runTerminalCommand({{"command", "kill -KILL $$"}})["exit_code"], 128 + 9);
}

TEST(TerminalTools, TimeOutReportsTheSecondsAsked) {
    // One "second" lasts a millisecond here; 0 and negative mean 300 of them.
    struct Case {
        json timeout;
        const char* stdoutText;
    };
    for (const Case& c : {Case{2, "(process killed due to timeout after 2 seconds)"},
                          Case{0, "(process killed due to timeout after 300 seconds)"},
                          Case{-5, "(process killed due to timeout after 300 seconds)"},
                          Case{2.9, "(process killed due to timeout after 2 seconds)"}}) {
        const json result = runTerminalCommand({{"command", "sleep 30"}, {"timeout", c.timeout}}, 1ms);
        EXPECT_EQ(result, (json{{"stdout", c.stdoutText}, {"stderr", ""}, {"exit_code", -1}})) << c.timeout;
    }
}

// What was printed before the kill stays, as with timeout(1), and the notice follows on a line
// of its own. A real second, so that the shell surely prints before the time-out.
TEST(TerminalTools, RealTimeOutReturnsPromptlyWithWhatWasPrinted) {
    const auto started = std::chrono::steady_clock::now();
    const json result = runTerminalCommand(
        {{"command", "printf partial; printf 'caf\\351\\n' >&2; sleep 30 & sleep 30"}, {"timeout", 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result, (json{{"stdout", "partial\n(process killed due to timeout after 1 seconds)"},
                            {"stderr", "caf\xC3\xA9\n"},
                            {"exit_code", -1}}));
}

TEST(TerminalTools, ArgumentErrors) {
    const json required = {{"error", "command is required"}, {"exit_code", -1}};
    EXPECT_EQ(runTerminalCommand(json::object()), required);
    EXPECT_EQ(runTerminalCommand({{"command", ""}, {"timeout", "soon"}}), required);
    EXPECT_EQ(terminalToolHandler(json::object()), R"({"error":"command is required","exit_code":-1})");

    for (const json& args : {json{{"command", 5}}, json{{"command", nullptr}},
                             json{{"command", "true"}, {"timeout", "soon"}}, json::array(), json("echo hi")}) {
        EXPECT_THROW(runTerminalCommand(args), json::type_error) << args;
    }
}

TEST(TerminalTools, EndlessOutputIsCappedAtACharacterBoundary) {
    // 9 MB of two-byte characters after one ASCII byte: the cap falls inside a character.
    const json result = runTerminalCommand({{"command", "printf x; yes \"\xC3\xA9\" | tr -d '\\n' | head -c 9000000"}});
    const std::string out = result["stdout"];
    EXPECT_GT(out.size(), 8000000u);
    EXPECT_LT(out.size(), 9000000u);
    EXPECT_EQ(out.back(), '\xA9');
    EXPECT_NO_THROW(result.dump());
}

// One byte that is not UTF-8 must not cost the result: that byte is decoded as legacy text and
// the exit code stays; output that is UTF-8 is left as it is.
TEST(TerminalTools, OutputThatIsNotUtf8IsDecodedAndKeepsTheResult) {
    struct Case {
        const char* command;
        json expected;
    };
    const Case cases[] = {
        {"echo build ok; printf 'r\\351sum\\351\\n'; exit 2",
         {{"stdout", "build ok\nr\xC3\xA9sum\xC3\xA9\n"}, {"stderr", ""}, {"exit_code", 2}}},
        {"printf 'caf\\351' >&2; printf 'caf\\303\\251'",
         {{"stdout", "caf\xC3\xA9"}, {"stderr", "caf\xC3\xA9"}, {"exit_code", 0}}},
        {"printf 'end \\303'", {{"stdout", "end \xC3\x83"}, {"stderr", ""}, {"exit_code", 0}}},
        // One stray byte leaves the characters around it as they are.
        {"printf '\xE4\xBD\xA0\xE5\xA5\xBD ok\\ncaf\\351\\n'",
         {{"stdout", "\xE4\xBD\xA0\xE5\xA5\xBD ok\ncaf\xC3\xA9\n"}, {"stderr", ""}, {"exit_code", 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(terminalToolHandler({{"command", c.command}})), c.expected) << c.command;
    }
}
