#include "tools_and_memory/terminal_tools.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/utf8_text.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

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

    // Output beyond what the result holds still leaves room for its end and the notice.
    const json filled =
        runTerminalCommand({{"command", "yes | head -c 300000; echo printed-all; sleep 30"}, {"timeout", 1}});
    EXPECT_LE(filled.dump().size(), kMaxToolOutputBytes);
    EXPECT_EQ(filled["exit_code"], -1);
    const std::string out = filled["stdout"];
    EXPECT_TRUE(out.starts_with("y\ny\n")) << out.substr(0, 20);
    EXPECT_TRUE(out.ends_with("y\nprinted-all\n(process killed due to timeout after 1 seconds)"))
        << out.substr(out.size() - 80);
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

namespace {

// pattern repeated, cut to size bytes.
std::string cycle(const std::string& pattern, std::size_t size) {
    std::string text;
    while (text.size() < size) text += pattern;
    text.resize(size);
    return text;
}

const std::string kLeftOutClose = " bytes left out) ...\n";

bool isCut(const std::string& shown) { return shown.find(kLeftOutClose) != std::string::npos; }

// A stream as the result shows it: all of what the command printed, or its beginning and end
// around the line that counts the bytes between them (exactly, where the output is ASCII).
void expectShownOf(const std::string& printed, const std::string& shown, const std::string& label) {
    const std::string whole = toValidUtf8(printed);
    if (!isCut(shown)) {
        EXPECT_TRUE(shown == whole) << label << ": " << shown.size() << " of " << whole.size() << " bytes";
        return;
    }
    const std::size_t close = shown.find(kLeftOutClose);
    const std::size_t open = shown.rfind("\n... (", close);
    ASSERT_NE(open, std::string::npos) << label;
    const std::uint64_t leftOut = std::stoull(shown.substr(open + 6, close - open - 6));
    const std::string before = shown.substr(0, open);
    const std::string after = shown.substr(close + kLeftOutClose.size());
    EXPECT_TRUE(whole.starts_with(before)) << label;
    EXPECT_TRUE(whole.ends_with(after)) << label;
    EXPECT_GT(leftOut, 0u) << label;
    if (whole.size() == printed.size()) {
        EXPECT_EQ(before.size() + leftOut + after.size(), printed.size()) << label;
    }
}

}  // namespace

// However long the output, the result is whole JSON within the tool executor's cap, so the
// model gets the exit code and each stream's beginning and end, cut at characters, with a line
// that counts what lies between. A short stream keeps all of its text; the rest of the room
// goes to the other. The size is that of the JSON text: escapes and decoded bytes count.
TEST(TerminalTools, LongOutputKeepsItsEndsAndTheExitCodeWithinTheCap) {
    ToolRegistry registry;
    registry.registerAllTools();
    const ToolExecutor executor(registry);
    const struct {
        const char* command;
        std::string out;
        std::string err;
        int exitCode;
    } cases[] = {
        {"echo RESULT=42; yes warning | head -c 200000 >&2", "RESULT=42\n", cycle("warning\n", 200000), 0},
        {"yes x | head -c 150000; echo FINAL-LINE; exit 7", cycle("x\n", 150000) + "FINAL-LINE\n", "", 7},
        {"yes out | head -c 150000; yes err | head -c 150000 >&2; exit 3", cycle("out\n", 150000),
         cycle("err\n", 150000), 3},
        {R"(head -c 120000 /dev/zero; printf '%s\n' '"quoted\')", std::string(120000, '\0') + "\"quoted\\\n", "", 0},
        {R"sh(yes "$(printf 'caf\351')" | head -c 150000; echo end)sh", cycle("caf\xE9\n", 150000) + "end\n", "", 0},
        // Far beyond what is kept of each end: the middle is only counted.
        {"printf x; yes '\xC3\xA9' | tr -d '\\n' | head -c 9000000; echo; echo done",
         "x" + cycle("\xC3\xA9", 9000000) + "\ndone\n", "", 0},
        {"head -c 99000 /dev/zero | tr '\\0' y; echo fits", std::string(99000, 'y') + "fits\n", "", 0},
    };
    for (const auto& c : cases) {
        for (const char* tool : {"terminal", "bash_script"}) {
            const std::string label = std::string(tool) + ": " + c.command;
            const ToolOutcome outcome = executor.execute(ToolCall{"call-1", tool, {{"command", c.command}}});
            ASSERT_FALSE(outcome.is_error) << label;
            EXPECT_LE(outcome.content.size(), kMaxToolOutputBytes) << label;
            json result;
            ASSERT_NO_THROW(result = json::parse(outcome.content)) << label;
            EXPECT_EQ(result["exit_code"], c.exitCode) << label;
            const std::string shownOut = result["stdout"];
            const std::string shownErr = result["stderr"];
            expectShownOf(c.out, shownOut, label + " stdout");
            expectShownOf(c.err, shownErr, label + " stderr");
            if (isCut(shownOut) || isCut(shownErr)) {
                EXPECT_GE(outcome.content.size(), kMaxToolOutputBytes - 64) << label << ": room left unused";
            }
            if (isCut(shownOut) && isCut(shownErr)) {
                EXPECT_GE(json(shownOut).dump().size(), kMaxToolOutputBytes / 2 - 64) << label;
                EXPECT_GE(json(shownErr).dump().size(), kMaxToolOutputBytes / 2 - 64) << label;
            }
        }
    }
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
