/*
 * Exercises ConversationLoop's saveSession and loadSession against real files in a scratch
 * directory. Each test seeds a loop by writing a JSON document and loading it through fill. It
 * then saves, reloads or damages files and compares the resulting history with MessagesAre. The
 * tests pin down several behaviours: the exact saved text, how an existing file is replaced
 * (links, mode, group, extended attributes), the error text for unusable paths, and that a failed
 * load changes nothing. Several cases depend on the effective user, because root may open files
 * whatever their mode and so skips or takes other branches.
 */
#include "agent_core/conversation_loop.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "agent_core/config.h"
#include "support/another_group.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Equality over role, content, tool call id, name and tool calls, the fields a session file
// carries; MessagesAre applies it pairwise.
bool sameMessage(const ChatMessage& a, const ChatMessage& b) {
    return a.role == b.role && a.content == b.content && a.tool_call_id == b.tool_call_id && a.name == b.name &&
           a.tool_calls == b.tool_calls;
}

// Matches a history against the expected vector in order: the sizes must agree first, so a missing
// or extra message fails before any content is compared.
MATCHER_P(MessagesAre, expected, "") {
    if (arg.size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (!sameMessage(arg[i], expected[i])) {
            return false;
        }
    }
    return true;
}

class SessionFileTest : public ::testing::Test {
protected:
    // Resolves a bare file name inside the scratch directory; every file the tests create goes
    // through it, which the directory listing check in the replace test relies on.
    std::string path(const std::string& name) const { return scratch_ / name; }

    void writeFile(const std::string& name, const std::string& text) const { writeBytes(path(name), text); }

    // A loop holding these messages, put there the way a user would: by loading a file.
    void fill(ConversationLoop& target, const std::vector<ChatMessage>& messages, const std::string& prompt) {
        // The document has the same two members saveSession writes, so loading it replaces both
        // the history and the prompt of the target loop.
        const nlohmann::json document = {{"messages", chatMessagesToJson(messages)}, {"system_prompt", prompt}};
        // fill.json stays in the scratch directory afterwards, which is why the listing in the
        // replace test expects to find it there.
        writeFile("fill.json", document.dump());
        target.loadSession(path("fill.json"));
    }

    // An empty config object; the loop below gets nullptr for its first two arguments, and only
    // its file operations are used.
    Config config_{nlohmann::json::object()};
    ConversationLoop loop_{nullptr, nullptr, &config_};
    // dir_ is initialised from scratch_, so scratch_ must stay declared before dir_ for members to
    // be built in the right order.
    ScratchDir scratch_;
    const fs::path dir_ = scratch_.root();
};

TEST_F(SessionFileTest, SaveAndLoadRestoreMessagesAndPrompt) {
    // The arguments mix a string, an array of integer, float and null, and an empty object, so the
    // round trip must keep JSON value types and not just text.
    const std::vector<ToolCall> calls = {{"call_1", "read_file", {{"path", "a.txt"}, {"n", {1, 2.5, nullptr}}}},
                                         {"c2", "ls", nlohmann::json::object()}};
    const std::vector<ChatMessage> messages = {
        {"system", "[summary] earlier", {}, {}},
        {"user", "read it \xE4\xBD\xA0\xE5\xA5\xBD", {}, {}},
        {"assistant", "", {}, {}, calls},
        {"tool", "file text", "call_1", "read_file"},
        {"tool", "", "", ""},  // present but empty stays present
    };
    // The history and prompt are seeded through loadSession, then written back out by saveSession.
    fill(loop_, messages, "Be brief.");
    loop_.saveSession(path("s.json"));

    ConversationLoop other(nullptr, nullptr, &config_);
    // The second loop first gets a different prompt, so the later byte comparison proves that
    // loadSession overwrote it.
    other.setSystemPrompt("old");
    other.loadSession(path("s.json"));
    EXPECT_THAT(other.getHistory(), MessagesAre(messages));

    // The prompt travels too: saving the second loop gives the same bytes.
    other.saveSession(path("t.json"));
    // Byte equality shows that both history and prompt round-tripped, and that saving the same
    // state gives the same text.
    EXPECT_EQ(readBytes(path("t.json")), readBytes(path("s.json")));
}

TEST_F(SessionFileTest, WritesIndentedSortedJsonWithoutFinalLineEnd) {
    // A fresh loop saves an empty messages array and an empty prompt, with a two-space indent,
    // keys in sorted order and no newline after the closing brace.
    loop_.saveSession(path("empty.json"));
    EXPECT_EQ(readBytes(path("empty.json")), "{\n  \"messages\": [],\n  \"system_prompt\": \"\"\n}");

    // The second message has an empty name, and the expected text shows that empty name, tool call
    // id and tool calls members are left out, while the non-ASCII content bytes are written raw,
    // not escaped.
    fill(loop_, {{"user", "\xE4\xBD\xA0\xE5\xA5\xBD", {}, {}}, {"tool", "ok", "c1", {}}}, "P");
    loop_.saveSession(path("small.json"));
    EXPECT_EQ(readBytes(path("small.json")),
              "{\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"content\": \"\xE4\xBD\xA0\xE5\xA5\xBD\",\n"
              "      \"role\": \"user\"\n"
              "    },\n"
              "    {\n"
              "      \"content\": \"ok\",\n"
              "      \"role\": \"tool\",\n"
              "      \"tool_call_id\": \"c1\"\n"
              "    }\n"
              "  ],\n"
              "  \"system_prompt\": \"P\"\n"
              "}");
}

TEST_F(SessionFileTest, SaveReplacesAnExistingFileWholeAndKeepsItsModeAndGroup) {
    // A 5000-byte filler longer than the new document: any 'x' left after saving would show the
    // file was overwritten without being truncated.
    writeFile("s.json", std::string(5000, 'x'));
    const std::optional<gid_t> group = anotherGroup();
    // When another group is available the file is moved to it; chown with uid -1 leaves the owner
    // unchanged.
    if (group) {
        ASSERT_EQ(::chown(path("s.json").c_str(), static_cast<uid_t>(-1), *group), 0);
    }
    ::chmod(path("s.json").c_str(), 0640);
    // Saving goes through a symlink: the link must still be a link afterwards and its target must
    // hold the new content.
    fs::create_symlink(path("s.json"), path("link.json"));

    fill(loop_, {{"user", "hi", {}, {}}}, "");
    loop_.saveSession(path("link.json"));

    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    EXPECT_THAT(readBytes(path("s.json")), HasSubstr("\"hi\""));
    EXPECT_EQ(readBytes(path("s.json")).find('x'), std::string::npos);
    // Mode 0640 set above means owner read and write, group read and nothing for others; the saved
    // file must keep exactly these bits.
    EXPECT_EQ(fs::status(path("s.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (group) {
        EXPECT_EQ(groupOf(path("s.json")), *group);
    }
    // Only the fixture's fill.json, the target and the link may remain, so saving must leave no
    // temporary or backup file behind in the directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("fill.json", "s.json", "link.json"));
}

TEST_F(SessionFileTest, InvalidUtf8FailsBeforeTheFileIsTouched) {
    writeFile("s.json", "old content");
    fill(loop_, {{"user", "ok", {}, {}}}, "");
    // The prompt holds a byte that is not valid UTF-8, so serialising it throws nlohmann's
    // type_error.
    loop_.setSystemPrompt("bad \xFF byte");
    EXPECT_THROW(loop_.saveSession(path("s.json")), nlohmann::json::type_error);
    // The untouched old content shows that the JSON text is produced before the file is opened or
    // replaced.
    EXPECT_EQ(readBytes(path("s.json")), "old content");
}

// One row of the unusable-path table: label names the case in failure output, save picks
// saveSession over loadSession, name is relative to the scratch directory and cause is text the
// error must contain.
struct UnusablePathCase {
    const char* label;
    bool save;
    std::string name;
    const char* cause;
    bool needsNonRoot;  // root may open any file whatever its mode
};

TEST_F(SessionFileTest, UnusablePathsFailWithTheirCauseAndChangeNothing) {
    fs::create_directory(dir_ / "a_dir");
    // The FIFO has no reader, so the save case expects "No such device or address" and the load
    // case a not-a-regular-file refusal, neither of them a hang.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // locked.json holds valid JSON but gets mode 0, so only a non-root process is refused reading
    // it.
    writeFile("locked.json", R"({"messages": []})");
    ::chmod(path("locked.json").c_str(), 0);
    // Mode 0500 lets the directory be read and entered but not written, so creating s.json inside
    // is refused for non-root.
    fs::create_directory(dir_ / "closed_dir");
    ::chmod(path("closed_dir").c_str(), 0500);
    const std::vector<UnusablePathCase> cases = {
        {"save, missing directory", true, "missing/dir/s.json", "No such file or directory", false},
        {"save, a directory", true, "a_dir", "Is a directory", false},
        {"save, a FIFO without a reader", true, "fifo", "No such device or address", false},
        {"save, directory without rights", true, "closed_dir/s.json", "Permission denied", true},
        {"load, missing file", false, "no_such_file.json", "No such file or directory", false},
        {"load, a directory", false, "a_dir", "Is a directory", false},
        {"load, a FIFO", false, "fifo", "not a regular file", false},
        {"load, file without rights", false, "locked.json", "Permission denied", true},
    };
    // The history is seeded before the loop so each case can check that a failed save or load left
    // it intact.
    fill(loop_, {{"user", "kept", {}, {}}}, "prompt");
    for (const UnusablePathCase& c : cases) {
        // Root ignores mode bits, so the two permission cases would not fail under it.
        if (c.needsNonRoot && ::geteuid() == 0) continue;
        const std::string target = path(c.name);
        try {
            // Either call must throw; reaching the next line counts as a failure.
            c.save ? loop_.saveSession(target) : loop_.loadSession(target);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const std::exception& e) {
            // The message must contain a fixed phrase followed by the full target path, and
            // separately the system error text of the cause.
            const std::string expected = (c.save ? "cannot save session to " : "cannot load session from ") + target;
            EXPECT_THAT(e.what(), HasSubstr(expected)) << c.label;
            EXPECT_THAT(e.what(), HasSubstr(c.cause)) << c.label;
        }
        EXPECT_THAT(loop_.getHistory(), MessagesAre(std::vector<ChatMessage>{{"user", "kept", {}, {}}})) << c.label;
    }
    // The failed saves may create nothing: no missing/ tree, no file in a_dir or closed_dir, and
    // the FIFO is still a FIFO.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(fs::is_empty(dir_ / "a_dir"));
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    EXPECT_TRUE(fs::is_empty(dir_ / "closed_dir"));
    ::chmod(path("closed_dir").c_str(), 0700);
}

// A file that a renamed copy could not stand in for (other names, an ACL or other extended
// attributes, an owner or group the process cannot give) is written where it is, so links,
// owner, mode and attributes stay.
TEST_F(SessionFileTest, SaveWritesInPlaceWhenReplacingWouldChangeTheFile) {
    // The hard link gives shared.json a second name; a renamed copy would split the two names, so
    // the test checks that the inode stays and the other name sees the new text.
    writeFile("shared.json", "old");
    fs::create_hard_link(path("shared.json"), path("other_link.json"));
    // Mode 0444: read for owner, group and others, writable only by root.
    writeFile("read_only.json", "old");
    ::chmod(path("read_only.json").c_str(), 0444);
    fill(loop_, {{"user", "new text", {}, {}}}, "");

    struct stat before {};
    ASSERT_EQ(::stat(path("shared.json").c_str(), &before), 0);
    loop_.saveSession(path("shared.json"));
    struct stat after {};
    ASSERT_EQ(::stat(path("shared.json").c_str(), &after), 0);
    // The same inode means the save wrote into the existing file instead of putting a new one in
    // its place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_THAT(readBytes(path("other_link.json")), HasSubstr("new text"));

    if (::geteuid() == 0) {
        // Root may write a read-only file: it gets the new text and stays read-only.
        loop_.saveSession(path("read_only.json"));
        EXPECT_THAT(readBytes(path("read_only.json")), HasSubstr("new text"));
        // The file gets uid and gid 65534, an owner other than the process; the save must keep
        // that uid and the same inode.
        ASSERT_EQ(::chown(path("shared.json").c_str(), 65534, 65534), 0);
        loop_.saveSession(path("shared.json"));
        ASSERT_EQ(::stat(path("shared.json").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_ino, before.st_ino);
    } else {
        // Without root the read-only file cannot be written in place, so the save throws
        // std::system_error and the old text stays.
        EXPECT_THROW(loop_.saveSession(path("read_only.json")), std::system_error);
        EXPECT_EQ(readBytes(path("read_only.json")), "old");
    }
    // Either way the mode stays 0444.
    EXPECT_EQ(fs::status(path("read_only.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    writeFile("tagged.json", "old");
    // user.origin gets a four-byte value; a filesystem without user extended attributes reports
    // ENOTSUP and the rest is skipped, while any other error fails the test.
    if (::setxattr(path("tagged.json").c_str(), "user.origin", "kept", 4, 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
        FAIL() << "setxattr: " << std::strerror(errno);
    }
    loop_.saveSession(path("tagged.json"));
    EXPECT_THAT(readBytes(path("tagged.json")), HasSubstr("new text"));
    // The zeroed 8-byte buffer leaves a terminator after the four-byte value, so it can be read as
    // a C string.
    std::array<char, 8> value{};
    EXPECT_EQ(::getxattr(path("tagged.json").c_str(), "user.origin", value.data(), value.size()), 4);
    EXPECT_EQ(std::string(value.data()), "kept");
}

// Saved by a user who may write another's file (through its group), or its own file of a group
// it is no longer in, the file stays its owner's and its group's.
TEST_F(SessionFileTest, SaveKeepsAnOwnerAndGroupItCannotGive) {
    // Switching to another user needs root, so other runs skip.
    if (::geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
    fill(loop_, {{"user", "new text", {}, {}}}, "");
    // Each case gets its own folder, folder0, folder1 and so on, so the layouts cannot interfere.
    int folder = 0;
    for (const SharedFileCase& c : sharedFileCases()) {
        const std::string file = layOutSharedFile(scratch_, "folder" + std::to_string(folder++), c, "old text");
        // The save runs through runAsOtherUser under kWriterUid and kWriterGid with the case's
        // writer groups, inside the scratch path.
        const OtherUserRun run = runAsOtherUser(kWriterUid, kWriterGid, c.writerGroups, scratch_.path(), [&] {
            loop_.saveSession(file);
            return true;
        });
        // A nonzero refused holds an errno from switching user; that limit of the environment
        // skips the test instead of failing it.
        if (run.refused != 0) GTEST_SKIP() << "cannot write as uid " << kWriterUid << ": " << std::strerror(run.refused);
        EXPECT_TRUE(run.succeeded) << c.label;
        EXPECT_THAT(readBytes(file), HasSubstr("new text")) << c.label;
        // The writer must leave the file with the owner and group the case lays out, not take it
        // over or change its group.
        EXPECT_EQ(ownershipOf(file), c.ownership()) << c.label;
    }
}

// One row: the file text to load, the history expected afterwards and the prompt that a following
// save must show.
struct LoadCase {
    const char* label;
    std::string file;
    std::vector<ChatMessage> history;
    std::string prompt;
};

TEST_F(SessionFileTest, LoadReadsWhatTheFileGives) {
    // Outcomes pinned here: a document without messages or not an object empties the history and
    // keeps the prompt; a null messages member gives no messages; unknown members are skipped; an
    // object of messages is read in key order, a before b, so 1 then 2; text after the first JSON
    // value is ignored; tool calls are read from the chat-completions form with the arguments
    // string parsed into JSON; null tool calls mean none.
    const std::vector<LoadCase> cases = {
        {"no members", "{}", {}, "before"},
        {"not an object", "[1, 2]", {}, "before"},
        {"no prompt", R"({"messages": [{"role": "user", "content": "a"}]})", {{"user", "a", {}, {}}}, "before"},
        {"null messages", R"({"messages": null, "system_prompt": "p"})", {}, "p"},
        {"other members ignored",
         R"({"id": 7, "messages": [{"role": "tool", "content": "c", "name": "n", "extra": true}], "system_prompt": "p"})",
         {{"tool", "c", {}, "n"}},
         "p"},
        {"messages as object, in key order",
         R"({"messages": {"b": {"role": "user", "content": "2"}, "a": {"role": "user", "content": "1"}}})",
         {{"user", "1", {}, {}}, {"user", "2", {}, {}}},
         "before"},
        {"trailing text ignored", "  {\"messages\": [], \"system_prompt\": \"p\"} not json {", {}, "p"},
        {"tool calls in the chat-completions form",
         R"({"messages": [{"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "type": "function",
             "function": {"name": "read_file", "arguments": "{\"path\": \"a\"}"}}]}]})",
         {{"assistant", "", {}, {}, {{"c1", "read_file", {{"path", "a"}}}}}},
         "before"},
        {"null tool calls",
         R"({"messages": [{"role": "assistant", "content": "x", "tool_calls": null}]})",
         {{"assistant", "x", {}, {}}},
         "before"},
    };
    for (const LoadCase& c : cases) {
        // Each case starts from one old message and the prompt "before", so a kept prompt shows up
        // as "before".
        fill(loop_, {{"user", "old", {}, {}}}, "before");
        writeFile("case.json", c.file);
        loop_.loadSession(path("case.json"));
        EXPECT_THAT(loop_.getHistory(), MessagesAre(c.history)) << c.label;
        // The prompt is read back by saving and parsing out.json, which shows what loadSession
        // left in place.
        loop_.saveSession(path("out.json"));
        EXPECT_EQ(nlohmann::json::parse(readBytes(path("out.json")))["system_prompt"], c.prompt) << c.label;
    }
}

TEST_F(SessionFileTest, ParseErrorChangesNothing) {
    fill(loop_, {{"user", "kept", {}, {}}}, "prompt");
    // A cut-off document: parsing fails with parse_error, and the history must still be the seeded
    // message.
    writeFile("bad.json", "{\"messages\": [");
    EXPECT_THROW(loop_.loadSession(path("bad.json")), nlohmann::json::parse_error);
    EXPECT_THAT(loop_.getHistory(), MessagesAre(std::vector<ChatMessage>{{"user", "kept", {}, {}}}));
}

// One bad message element to put between two valid ones, plus a substring its error text must
// contain.
struct BadMessageCase {
    const char* label;
    std::string element;
    const char* error;
};

// The whole file is read before anything is replaced, so a bad message or prompt anywhere in it
// leaves the conversation as it was.
TEST_F(SessionFileTest, WrongTypeChangesNothing) {
    const std::vector<BadMessageCase> cases = {
        {"role a number", R"({"role": 1, "content": "x"})", "type must be string, but is number"},
        {"content a number", R"({"role": "user", "content": 5})", "type must be string, but is number"},
        {"content null", R"({"role": "user", "content": null})", "type must be string, but is null"},
        {"name an array", R"({"role": "tool", "content": "x", "name": []})", "type must be string, but is array"},
        {"element not an object", "5", "cannot use at() with number"},
        {"no content", R"({"role": "user"})", "content"},
        {"tool calls an object", R"({"role": "assistant", "content": "", "tool_calls": {}})",
         "type must be array, but is object"},
        {"call without an id", R"({"role": "assistant", "content": "", "tool_calls": [{"function": {}}]})", "'id'"},
        {"arguments not a text",
         R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c", "function": {"name": "n", "arguments": {}}}]})",
         "type must be string, but is object"},
        {"arguments text not JSON",
         R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c", "function": {"name": "n", "arguments": "{"}}]})",
         "parse error"},
    };
    for (const BadMessageCase& c : cases) {
        fill(loop_, {{"user", "old", {}, {}}}, "before");
        // The bad element sits between a valid first and last message, and the file also carries a
        // new prompt, so any partial apply would show up as "from file" in the history or "after"
        // as the prompt.
        writeFile("case.json", R"({"messages": [{"role": "user", "content": "from file"}, )" + c.element +
                                   R"(, {"role": "user", "content": "never"}], "system_prompt": "after"})");
        try {
            loop_.loadSession(path("case.json"));
            ADD_FAILURE() << c.label << ": no error";
        } catch (const nlohmann::json::exception& e) {
            // Only nlohmann::json exceptions are caught; any other type escapes and fails the
            // test.
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.label;
        }
        EXPECT_THAT(loop_.getHistory(), MessagesAre(std::vector<ChatMessage>{{"user", "old", {}, {}}})) << c.label;
        loop_.saveSession(path("out.json"));
        EXPECT_EQ(nlohmann::json::parse(readBytes(path("out.json")))["system_prompt"], "before") << c.label;
    }

    // A system prompt of the wrong type fails after all messages were read; they are not kept.
    writeFile("case.json", R"({"messages": [{"role": "user", "content": "m"}], "system_prompt": 3})");
    EXPECT_THROW(loop_.loadSession(path("case.json")), nlohmann::json::type_error);
    // The history is still the single old message, not "m".
    EXPECT_THAT(loop_.getHistory(), MessagesAre(std::vector<ChatMessage>{{"user", "old", {}, {}}}));
}

}  // namespace
