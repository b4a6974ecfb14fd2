/*
 * Tests an ApprovalManager wired to in-memory streams. It writes prompts to one stream, reads one
 * answer line per prompt from another, and writes auto-deny notices to a third. Every test builds
 * a fresh Console, so input left over from one case and output captured in it never reach the
 * next. The cases cover which answers approve, the exact prompt bytes, how each mode given to
 * setMode decides listed tools without touching the input, and that exact-name matching and an
 * empty list let unlisted calls through silently.
 */
#include "agent_core/approval_manager.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// "read_file" is absent from this list, so the tests use it as the unlisted tool.
const std::vector<std::string> kListed = {"write_file", "remove_file", "terminal", "patch"};

// An approval manager wired to string streams, so a test can type answers and read the console.
struct Console {
    // Members are initialised in declaration order, so the three streams exist before the manager
    // receives them; moving manager above them would hand it unconstructed streams.
    explicit Console(std::string input, std::vector<std::string> tools = kListed)
        : in(std::move(input)), manager(std::move(tools), in, out, err) {}
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ApprovalManager manager;
};

}  // namespace

// Only "y" or "yes" in any letter case, with blanks around it, approves. Any other word, an empty
// line or end of input refuses. No answer writes to the error stream.
TEST(ApprovalManager, AskApprovesOnlyYOrYes) {
    struct Case {
        const char* input;
        bool approved;
    };
    // clang-format off
    const Case cases[] = {
        {"y\n", true},   {"Y\n", true},  {"yes\n", true}, {"Yes\n", true}, {"YeS\n", true},
        {" y\n", true},  {"\tyes  \n", true}, {"y\r\n", true},  // blanks around the word
        {"y", true},  // last line without an end of line still reads
        {"yikes, no way\n", false}, {"Yes please\n", false}, {"yy\n", false}, {"ye\n", false},
        {"y es\n", false}, {"yes!\n", false},
        {"\n", false},   {"  \n", false}, {"n\n", false}, {"no\n", false},
        {"", false},  // end of input
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new console per case keeps each answer the only input that prompt can read.
        Console console(c.input);
        EXPECT_EQ(console.manager.approve("terminal", "{}"), c.approved) << "answer: '" << c.input << "'";
        EXPECT_TRUE(console.err.str().empty());
    }
}

// Input "n\ny\n": the first prompt reads "n" and refuses, the second reads "y" and approves, and
// the third finds end of input and refuses.
TEST(ApprovalManager, EachPromptReadsOneLine) {
    Console console("n\ny\n");
    EXPECT_FALSE(console.manager.approve("patch", "{}"));
    EXPECT_TRUE(console.manager.approve("patch", "{}"));
    EXPECT_FALSE(console.manager.approve("patch", "{}"));  // input exhausted
}

// The Args line appears only when the argument text is non-empty.
TEST(ApprovalManager, PromptBytes) {
    Console withArgs("y\n");
    withArgs.manager.approve("terminal", R"({"command":"ls"})");
    EXPECT_EQ(withArgs.out.str(),
              "\n[Approval Required] Confirm execution of: terminal\n  Args: {\"command\":\"ls\"}\n  (y/n): ");

    Console withoutArgs("y\n");
    withoutArgs.manager.approve("terminal", "");
    EXPECT_EQ(withoutArgs.out.str(), "\n[Approval Required] Confirm execution of: terminal\n  (y/n): ");
}

// In every mode a listed tool is decided without a prompt. AutoApprove approves silently, AutoDeny
// refuses and writes one line, and the numbers 3 and -1 refuse silently.
TEST(ApprovalManager, ModesDecideListedToolsOnly) {
    struct Case {
        std::int32_t mode;
        bool approved;
        const char* errText;
    };
    const Case cases[] = {
        {static_cast<std::int32_t>(ApprovalMode::AutoApprove), true, ""},
        {static_cast<std::int32_t>(ApprovalMode::AutoDeny), false, "[ApprovalManager] Auto-denied: remove_file\n"},
        {3, false, ""},
        {-1, false, ""},
    };
    for (const auto& c : cases) {
        // If this "y" were read it would approve, so each refusal also shows the input was left
        // alone.
        Console console("y\n");  // an answer that must never be read
        console.manager.setMode(c.mode);
        EXPECT_EQ(console.manager.approve("remove_file", "{}"), c.approved) << "mode " << c.mode;
        EXPECT_EQ(console.err.str(), c.errText) << "mode " << c.mode;
        EXPECT_TRUE(console.out.str().empty()) << "mode " << c.mode;
        EXPECT_EQ(console.in.tellg(), 0) << "mode " << c.mode;

        // An unlisted tool is approved in every mode, and the error stream stays as the listed
        // call left it.
        EXPECT_TRUE(console.manager.approve("read_file", "{}")) << "mode " << c.mode;
        EXPECT_EQ(console.err.str(), c.errText) << "unlisted tool wrote, mode " << c.mode;
    }

    // With no mode set, an unlisted tool is approved without a prompt.
    Console ask("");
    EXPECT_TRUE(ask.manager.approve("read_file", "{}"));
    EXPECT_TRUE(ask.out.str().empty());
}

// Each refused call adds its own line in call order; the arguments never appear in it.
TEST(ApprovalManager, AutoDenyWritesOneLinePerCall) {
    Console console("");
    console.manager.setMode(static_cast<std::int32_t>(ApprovalMode::AutoDeny));
    EXPECT_FALSE(console.manager.approve("terminal", "{}"));
    EXPECT_FALSE(console.manager.approve("patch", ""));
    EXPECT_EQ(console.err.str(), "[ApprovalManager] Auto-denied: terminal\n[ApprovalManager] Auto-denied: patch\n");
}

// Names are compared byte for byte, so "Terminal" is unlisted and even AutoDeny approves it
// without a word.
TEST(ApprovalManager, NamesMatchExactly) {
    Console console("");
    EXPECT_TRUE(console.manager.requiresApproval("terminal"));
    for (const char* name : {"Terminal", "TERMINAL", "term", "terminal2", " terminal", ""}) {
        EXPECT_FALSE(console.manager.requiresApproval(name)) << name;
    }
    console.manager.setMode(static_cast<std::int32_t>(ApprovalMode::AutoDeny));
    EXPECT_TRUE(console.manager.approve("Terminal", "{}"));
    EXPECT_TRUE(console.err.str().empty());
}

// With no listed tools, neither Ask nor AutoDeny prompts, refuses or writes.
TEST(ApprovalManager, EmptyListNeverPromptsOrRefuses) {
    for (auto mode : {ApprovalMode::Ask, ApprovalMode::AutoDeny}) {
        Console console("", {});
        console.manager.setMode(static_cast<std::int32_t>(mode));
        EXPECT_TRUE(console.manager.approve("terminal", "{}"));
        EXPECT_TRUE(console.out.str().empty());
        EXPECT_TRUE(console.err.str().empty());
    }
}
