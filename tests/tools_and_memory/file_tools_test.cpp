#include "tools_and_memory/file_tools.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "platform/utf8_text.h"
#include "support/another_group.h"
#include "support/scratch_dir.h"
#include "tools_and_memory/path_policy.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class FileTools : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(FileTools, ReadFileOffsetAndLimit) {
    const std::string file = dir_ / "digits.txt";
    writeBytes(file, "0123456789");
    struct Case {
        json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "0123456789"},
        {{{"offset", 3}, {"limit", 4}}, "3456"},
        {{{"offset", 8}, {"limit", 10}}, "89"},
        {{{"limit", -2}}, "0123456789"},
        {{{"offset", 10}}, ""},
        {{{"offset", 99}}, ""},
        {{{"offset", -5}, {"limit", 3}}, "012"},
        {{{"offset", 2.9}, {"limit", true}}, "2"},
        {{{"offset", 1e300}}, "Error: offset is out of range"},
        {{{"offset", 1}, {"limit", -1e300}}, "Error: limit is out of range"},
        {{{"offset", 5000000000LL}}, ""},
        {{{"offset", 1e19}}, "Error: offset is out of range"},
    };
    for (const Case& c : cases) {
        json args = c.args.is_null() ? json::object() : c.args;
        args["path"] = file;
        EXPECT_EQ(readFileTool(args), c.expected) << args.dump();
    }

    writeBytes(dir_ / "empty", "");
    EXPECT_EQ(readFileTool({{"path", dir_ / "empty"}}), "");
    writeBytes(dir_ / "crlf", "a\r\nb\r\n");
    EXPECT_EQ(readFileTool({{"path", dir_ / "crlf"}}), "a\r\nb\r\n");
}

// Offsets, limits and the configured maximum never split a character: an offset inside one
// starts at the next, and a limit or the maximum that ends inside one takes it whole (so pages
// read with offset += limit hold each character once). Bytes that are not UTF-8 are cut where
// asked.
TEST_F(FileTools, ReadFileCutsAtCharacterBoundaries) {
    ToolRegistry registry;
    registry.registerAllTools(4);
    const std::string han = "\xE4\xB8\xAD";       // 3 bytes
    const std::string wen = "\xE6\x96\x87";       // 3 bytes
    const std::string zi = "\xE5\xAD\x97";        // 3 bytes
    writeBytes(dir_ / "mixed", "a" + han + "b");  // a at 0, the character at 1..3, b at 4
    writeBytes(dir_ / "latin1", "caf\xE9!");
    writeBytes(dir_ / "long", "abc" + han + "def");
    writeBytes(dir_ / "wide", han + wen + zi);
    struct Case {
        std::string file;
        json args;
        std::string expected;
        bool throughMaximum = false;  // read with the maximum of 4 bytes
    };
    const std::vector<Case> cases = {
        {"mixed", {{"offset", 2}}, "b"},
        {"mixed", {{"offset", 1}, {"limit", 1}}, han},
        {"mixed", {{"limit", 2}}, "a" + han},
        {"mixed", {{"offset", 2}, {"limit", 3}}, "b"},
        {"latin1", {{"offset", 3}, {"limit", 1}}, "\xE9"},
        {"long", json::object(), "abc" + han + "\n... (truncated, 3 chars hidden; read on from offset 6)", true},
        {"wide", json::object(), han + wen + "\n... (truncated, 3 chars hidden; read on from offset 6)", true},
        {"wide", {{"offset", 1}}, wen + "\n... (truncated, 3 chars hidden; read on from offset 6)", true},
    };
    for (const Case& c : cases) {
        json args = c.args;
        args["path"] = dir_ / c.file;
        const std::string result = c.throughMaximum ? registry.executeTool("read_file", args) : readFileTool(args);
        EXPECT_EQ(result, c.expected) << args.dump();
    }

    // What the model receives stays the text, not a re-reading of it in a legacy encoding.
    writeBytes(dir_ / "two", han + wen);
    const ToolOutcome outcome =
        ToolExecutor().execute(ToolCall{"call-1", "read_file", {{"path", dir_ / "two"}, {"limit", 4}}});
    EXPECT_EQ(outcome.content, han + wen);
    // Nor does one byte that is not UTF-8 turn the characters around it into others.
    writeBytes(dir_ / "stray", han + " caf\xE9");
    EXPECT_EQ(ToolExecutor().execute(ToolCall{"call-2", "read_file", {{"path", dir_ / "stray"}}}).content,
              han + " caf\xC3\xA9");
}

// The kernel's files say they are empty; read_file reads them to their end all the same. Offsets
// reach past 2 GiB.
TEST_F(FileTools, ReadFileReadsKernelFilesAndPastTwoGib) {
    // A kernel file whose text stays the same between two reads (the process's own status does not).
    const std::string version = readFileTool({{"path", "/proc/version"}});
    EXPECT_TRUE(version.starts_with("Linux")) << version;
    ToolRegistry registry;
    registry.registerAllTools(4);
    const std::string cut = registry.executeTool("read_file", {{"path", "/proc/version"}});
    const std::string hidden = std::to_string(version.size() - 4) + " chars hidden; read on from offset 4)";
    EXPECT_TRUE(cut.starts_with("Linu\n... (truncated, ") && cut.ends_with(hidden)) << cut;

    const std::string sparse = dir_ / "sparse";
    const std::int64_t far = std::int64_t{3} << 30;
    {
        const UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::pwrite(fd.get(), "tail", 4, far), 4);
    }
    EXPECT_EQ(readFileTool({{"path", sparse}, {"offset", far}}), "tail");
    EXPECT_EQ(readFileTool({{"path", sparse}, {"offset", far + 1}, {"limit", 2}}), "ai");
}

TEST_F(FileTools, ReadFileFailures) {
    EXPECT_EQ(readFileTool(json::object()), "Error: path is required");
    EXPECT_EQ(readFileTool({{"path", dir_ / "missing"}}), "Error: Could not open file: " + (dir_ / "missing"));
    EXPECT_EQ(readFileTool({{"path", dir_.path()}}), "Error: Could not open file: " + dir_.path());
}

TEST_F(FileTools, ReadFileCutsAtConfiguredMaximum) {
    // The maximum comes with the registration, as start-up passes the setting.
    ToolRegistry registry;
    registry.registerAllTools(4);
    const auto readFile = [&](const json& args) { return registry.executeTool("read_file", args); };
    const std::string file = dir_ / "digits.txt";
    writeBytes(file, "0123456789");
    EXPECT_EQ(readFile({{"path", file}}), "0123\n... (truncated, 6 chars hidden; read on from offset 4)");
    EXPECT_EQ(readFile({{"path", file}, {"offset", 2}, {"limit", 5}}),
              "2345\n... (truncated, 1 chars hidden; read on from offset 6)");
    EXPECT_EQ(readFile({{"path", file}, {"offset", 6}}), "6789");
}

// What the model receives of each page, read through the tool executor with offset += limit,
// put together is the file, whatever characters the page boundaries split and for every limit
// up to the maximum; no page carries a note.
TEST_F(FileTools, ReadFilePagesPutTogetherAreTheFile) {
    std::string wide;  // 3-byte characters: pages of 100000 bytes end at every place in one
    for (int i = 0; i < 100001; ++i) wide += "\xE4\xB8\xAD";
    std::string mixed;  // characters of each length, 11 bytes a round, so page ends move
    for (int i = 0; i < 30001; ++i) mixed += "ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    writeBytes(dir_ / "wide", wide);
    writeBytes(dir_ / "mixed", mixed);
    const std::string few = mixed.substr(0, 100);
    writeBytes(dir_ / "few", few);
    const struct {
        const char* file;
        const std::string& bytes;
        int maxChars;
        std::int64_t limit;
    } cases[] = {
        {"wide", wide, 100000, 100000},
        {"wide", wide, 100000, 99999},
        {"wide", wide, 500000, 100000},
        {"mixed", mixed, 100000, 100000},
        {"mixed", mixed, 1000, 1000},
        {"few", few, 10, 1},
        {"few", few, 10, 2},
        {"few", few, 10, 3},
        {"few", few, 10, 10},
    };
    for (const auto& c : cases) {
        ToolRegistry registry;
        registry.registerAllTools(c.maxChars);
        const ToolExecutor executor(registry);
        std::string pages;
        bool noted = false;
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(c.bytes.size()); offset += c.limit) {
            const ToolCall call{
                "call-1", "read_file", {{"path", dir_ / c.file}, {"offset", offset}, {"limit", c.limit}}};
            const std::string page = executor.execute(call).content;
            noted = noted || page.find("(truncated") != std::string::npos;
            pages += page;
        }
        EXPECT_FALSE(noted) << c.file << " limit " << c.limit;
        EXPECT_EQ(pages.size(), c.bytes.size()) << c.file << " limit " << c.limit;
        EXPECT_TRUE(pages == c.bytes) << c.file << " limit " << c.limit;
    }
}

// The note that ends a page cut short: where it starts, the bytes of the range it hides and
// the offset to read on from.
struct PageNote {
    std::size_t at;
    std::int64_t hidden;
    std::int64_t readOn;
};

std::optional<PageNote> pageNote(const std::string& page) {
    const std::size_t at = page.rfind("\n... (truncated, ");
    if (at == std::string::npos) return std::nullopt;
    static const std::regex kNote(R"(\n\.\.\. \(truncated, (\d+) chars hidden; read on from offset (\d+)\))");
    std::smatch found;
    const std::string note = page.substr(at);
    if (!std::regex_match(note, found, kNote)) return std::nullopt;
    return PageNote{at, std::stoll(found[1]), std::stoll(found[2])};
}

// A read cut short ends with its note, whole, after the characters that fit beside it: the
// count says how many bytes of the range are left out, and the offset where the next read
// starts. Text that grows when it is decoded (bytes that are not UTF-8) gives way as well.
TEST_F(FileTools, ReadFileCutShortReachesTheModelWithItsWholeNote) {
    std::string wide;
    for (int i = 0; i < 50000; ++i) wide += "\xE4\xB8\xAD";
    writeBytes(dir_ / "ascii", std::string(150000, 'a'));
    writeBytes(dir_ / "wide", wide);
    writeBytes(dir_ / "latin1", std::string(150000, '\xE9'));
    const struct {
        const char* file;
        json args;
        std::int64_t start;     // where the shown text begins in the file
        std::int64_t rangeEnd;  // where the range read ends
        int maxChars = 100000;
    } cases[] = {
        {"ascii", json::object(), 0, 150000},
        {"wide", json::object(), 0, 150000},
        {"wide", {{"offset", 1}}, 3, 150000},
        {"wide", {{"offset", 2}, {"limit", 120000}}, 3, 120002},
        {"wide", {{"offset", 2}, {"limit", 120000}}, 3, 120002, 500000},
        {"wide", json::object(), 0, 150000, 1000},
        {"latin1", {{"limit", 100000}}, 0, 100000},
        {"latin1", {{"offset", 7}}, 7, 150000},
    };
    for (const auto& c : cases) {
        ToolRegistry registry;
        registry.registerAllTools(c.maxChars);
        json args = c.args;
        args["path"] = dir_ / c.file;
        const std::string content = ToolExecutor(registry).execute(ToolCall{"call-1", "read_file", args}).content;
        const std::string label = c.file + (" " + args.dump());
        EXPECT_LE(content.size(), kMaxToolOutputBytes) << label;
        const std::optional<PageNote> note = pageNote(content);
        ASSERT_TRUE(note) << label << ": "
                          << content.substr(content.size() - std::min<std::size_t>(content.size(), 80));
        EXPECT_EQ(note->readOn, c.rangeEnd - note->hidden) << label;
        // No more of the text gives way than the note needs.
        EXPECT_GE(content.size(), std::min<std::size_t>(c.maxChars, kMaxToolOutputBytes) - 3) << label;
        EXPECT_EQ(content.substr(0, note->at),
                  toValidUtf8(readBytes(dir_ / c.file).substr(c.start, note->readOn - c.start)))
            << label;
    }
}

// A page of text that is not UTF-8 can grow past what the model receives when it is decoded
// (each Latin-1 byte above 0x7F takes two bytes): it ends where it fits and names the offset to
// read on from. Paging with offset += limit, and from that offset after such a page, gives
// back every character.
TEST_F(FileTools, ReadFilePagesOfTextThatGrowsWhenDecodedPutTogetherAreTheFile) {
    std::string latin1;  // 205,000 bytes of Latin-1, about one in four above 0x7F
    while (latin1.size() < 205000) latin1 += "Caf\xE9 cr\xE8me br\xFBl\xE9, \xA3 20 \xB0 K\xF6ln\n";
    latin1.resize(205000);
    std::string mixed;  // UTF-8 characters of each length beside bytes that are not UTF-8
    while (mixed.size() < 205000) mixed += "ab\xC3\xA9 caf\xE9 \xE4\xB8\xAD\xF0\x9F\x98\x80 na\xEFve \xFF\xFE\n";
    writeBytes(dir_ / "latin1", latin1);
    writeBytes(dir_ / "mixed", mixed);
    const struct {
        const char* file;
        const std::string& bytes;
        std::int64_t limit;
        bool grows;  // some page grows past the cap
    } cases[] = {
        {"latin1", latin1, 100000, true}, {"latin1", latin1, 0, true},   {"latin1", latin1, 70001, false},
        {"mixed", mixed, 100000, true},   {"mixed", mixed, 99999, true},
    };
    ToolRegistry registry;
    registry.registerAllTools();
    const ToolExecutor executor(registry);
    for (const auto& c : cases) {
        const std::string label = c.file + (" limit " + std::to_string(c.limit));
        std::string pages;
        int noted = 0;
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(c.bytes.size());) {
            const ToolCall call{
                "call-1", "read_file", {{"path", dir_ / c.file}, {"offset", offset}, {"limit", c.limit}}};
            const std::string page = executor.execute(call).content;
            ASSERT_LE(page.size(), kMaxToolOutputBytes) << label;
            if (const std::optional<PageNote> note = pageNote(page)) {
                ++noted;
                ASSERT_GT(note->readOn, offset) << label;
                pages += page.substr(0, note->at);
                offset = note->readOn;
                continue;
            }
            pages += page;
            if (c.limit <= 0) break;
            offset += c.limit;
        }
        EXPECT_EQ(noted > 0, c.grows) << label;
        EXPECT_EQ(pages.size(), toValidUtf8(c.bytes).size()) << label;
        EXPECT_TRUE(pages == toValidUtf8(c.bytes)) << label;
    }
}

TEST_F(FileTools, WriteFileAppendsAndMakesDirectories) {
    const std::string file = dir_ / "a/b/c/out.txt";
    EXPECT_EQ(writeFileTool({{"path", file}, {"content", "one\r\n"}, {"append", true}}), "Success");
    EXPECT_EQ(writeFileTool({{"path", file}, {"content", "two\n"}, {"append", true}}), "Success");
    EXPECT_EQ(readBytes(file), "one\r\ntwo\n");

    EXPECT_EQ(writeFileTool({{"path", file}, {"content", "three"}}), "Success");
    EXPECT_EQ(readBytes(file), "three");
    EXPECT_EQ(writeFileTool({{"path", file}}), "Success");
    EXPECT_EQ(readBytes(file), "");

    EXPECT_EQ(writeFileTool({{"path", dir_.path()}, {"content", "x"}}),
              "Error: Could not open file for writing: " + dir_.path());
    EXPECT_EQ(writeFileTool({{"content", "x"}}), "Error: path is required");
}

TEST_F(FileTools, WriteFileReportsAFailedWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(writeFileTool({{"path", "/dev/full"}, {"content", "x"}}), "Error: Could not write to file: /dev/full");
}

TEST_F(FileTools, CreateFile) {
    const std::string file = dir_ / "new/sub/file.txt";
    EXPECT_EQ(createFileTool({{"path", file}, {"content", "line\n"}}), "Created.");
    EXPECT_EQ(readBytes(file), "line\n");  // LF stays LF
    EXPECT_EQ(createFileTool({{"path", file}, {"content", "other"}}), "Error: File already exists: " + file);
    EXPECT_EQ(readBytes(file), "line\n");

    EXPECT_EQ(createFileTool({{"path", dir_.path()}}), "Error: Could not create file: " + dir_.path());
    EXPECT_EQ(createFileTool({{"path", dir_ / "empty.txt"}}), "Created.");
    EXPECT_EQ(readBytes(dir_ / "empty.txt"), "");
}

TEST_F(FileTools, CreateFileNeverEmptiesAnUnreadableFile) {
    const std::string file = dir_ / "write-only.txt";
    writeBytes(file, "keep me");
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    EXPECT_EQ(createFileTool({{"path", file}}), "Error: File already exists: " + file);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(readBytes(file), "keep me");
}

TEST_F(FileTools, RemoveFile) {
    const std::string full = dir_ / "full";
    fs::create_directory(full);
    writeBytes(full + "/inside", "x");
    EXPECT_EQ(removeFileTool({{"path", full}}), "Error: Could not remove: " + full);
    EXPECT_TRUE(fs::exists(full + "/inside"));

    const std::string empty = dir_ / "empty";
    fs::create_directory(empty);
    EXPECT_EQ(removeFileTool({{"path", empty}}), "Removed.");
    EXPECT_FALSE(fs::exists(empty));

    EXPECT_EQ(removeFileTool({{"path", full + "/inside"}}), "Removed.");
    EXPECT_EQ(removeFileTool({{"path", full + "/inside"}}), "Error: Path does not exist: " + full + "/inside");

    // A link goes, what it points to stays.
    const std::string link = dir_ / "link";
    fs::create_directory_symlink(full, link);
    EXPECT_EQ(removeFileTool({{"path", link}}), "Removed.");
    EXPECT_TRUE(fs::is_directory(full));
}

TEST_F(FileTools, PatchReplacesAndKeepsABackup) {
    const std::string file = dir_ / "code.txt";
    writeBytes(file, "ab ab ab\n");

    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "ab"}, {"new_string", "X"}}), "Patched 1 occurrence(s).");
    EXPECT_EQ(readBytes(file), "X ab ab\n");
    EXPECT_EQ(readBytes(dir_ / ".backup/code.txt"), "ab ab ab\n");

    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "ab"}, {"new_string", "Y"}, {"all", true}}),
              "Patched 2 occurrence(s).");
    EXPECT_EQ(readBytes(file), "X Y Y\n");
    EXPECT_EQ(readBytes(dir_ / ".backup/code.txt"), "X ab ab\n");  // the latest patch's original

    // Inserted text is not searched again.
    writeBytes(file, "xx ab yy");
    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "ab"}, {"new_string", "abab"}, {"all", true}}),
              "Patched 1 occurrence(s).");
    EXPECT_EQ(readBytes(file), "xx abab yy");

    // Without new_string the text is deleted.
    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "ab"}, {"all", true}}), "Patched 2 occurrence(s).");
    EXPECT_EQ(readBytes(file), "xx  yy");
}

// The backup never writes through a link: one in place of the backup file is replaced, and a
// ".backup" that is a link gets no backup at all; the patch itself goes on in both cases.
TEST_F(FileTools, PatchBackupNeverFollowsLinks) {
    const std::string victim = dir_ / "victim.txt";
    writeBytes(victim, "precious");
    fs::create_directories(dir_ / "a/.backup");
    writeBytes(dir_ / "a/notes.txt", "old text");
    fs::create_symlink(victim, dir_ / "a/.backup/notes.txt");

    EXPECT_EQ(patchTool({{"path", dir_ / "a/notes.txt"}, {"old_string", "old"}, {"new_string", "new"}}),
              "Patched 1 occurrence(s).");
    EXPECT_EQ(readBytes(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir_ / "a/.backup/notes.txt"));
    EXPECT_EQ(readBytes(dir_ / "a/.backup/notes.txt"), "old text");
    EXPECT_EQ(readBytes(dir_ / "a/notes.txt"), "new text");

    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "b");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "b/.backup");
    writeBytes(dir_ / "b/notes.txt", "old text");
    EXPECT_EQ(patchTool({{"path", dir_ / "b/notes.txt"}, {"old_string", "old"}, {"new_string", "new"}}),
              "Patched 1 occurrence(s).");
    EXPECT_EQ(readBytes(dir_ / "b/notes.txt"), "new text");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a/.backup"), fs::directory_iterator()), 1);
}

TEST_F(FileTools, PatchFailures) {
    const std::string file = dir_ / "text.txt";
    writeBytes(file, "a\r\nb\r\n");
    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "a\nb"}, {"new_string", "c"}}),
              "Error: old_string not found in file (exact match required)");
    EXPECT_EQ(readBytes(file), "a\r\nb\r\n");
    EXPECT_FALSE(fs::exists(dir_ / ".backup"));

    EXPECT_EQ(patchTool({{"path", file}, {"new_string", "c"}}), "Error: path and old_string are required");
    EXPECT_EQ(patchTool({{"old_string", "a"}}), "Error: path and old_string are required");
    EXPECT_EQ(patchTool({{"path", dir_ / "missing"}, {"old_string", "a"}}),
              "Error: Could not open file: " + (dir_ / "missing"));
}

// Writes beyond a few bytes fail for the duration of one test (EFBIG instead of a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(FileTools, PatchKeepsTheFileWhenTheWriteFails) {
    const std::string file = dir_ / "small.txt";
    writeBytes(file, "aaaa");
    {
        FileSizeLimit limit(10);
        EXPECT_EQ(patchTool({{"path", file}, {"old_string", "a"}, {"new_string", "bbbbbb"}, {"all", true}}),
                  "Error: Could not write to file: " + file);
    }
    EXPECT_EQ(readBytes(file), "aaaa");
    EXPECT_EQ(readBytes(dir_ / ".backup/small.txt"), "aaaa");
}

// A small tmpfs mounted in a scratch directory for one test (tests run as root here).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        fs::create_directories(where_);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Fills what is left with a file of its own; false when the disk did not fill up.
    bool fill() {
        const UniqueFd fd(::open((where_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
        const std::string block(4096, 'f');
        while (fd.valid() && ::write(fd.get(), block.data(), block.size()) > 0) {
        }
        return errno == ENOSPC;
    }
    void release() { fs::remove(where_ + "/filler"); }

private:
    std::string where_;
    bool mounted_ = false;
};

// On a full disk every write fails, and nothing that was there is lost: a rewrite leaves the old
// file, a failed append leaves it at its old length, a failed create leaves no file, and no
// fresh file is left over.
TEST_F(FileTools, FullDiskLosesNothing) {
    const std::string disk = dir_ / "disk";
    SmallDisk small(disk);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string file = disk + "/data.txt";
    const std::string old(31000, 'o');
    writeBytes(file, old);
    ASSERT_TRUE(small.fill());

    const std::string big(40960, 'n');
    const std::string failed = "Error: Could not write to file: ";
    EXPECT_EQ(writeFileTool({{"path", file}, {"content", big}}), failed + file);
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(writeFileTool({{"path", file}, {"content", big}, {"append", true}}), failed + file);
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(patchTool({{"path", file}, {"old_string", "o"}, {"new_string", "oo"}, {"all", true}}), failed + file);
    EXPECT_EQ(readBytes(file), old);
    const std::string created = disk + "/new.txt";
    EXPECT_EQ(createFileTool({{"path", created}, {"content", big}}), failed + created);
    EXPECT_FALSE(fs::exists(created));

    for (const auto& entry : fs::recursive_directory_iterator(disk))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    small.release();
    EXPECT_EQ(writeFileTool({{"path", file}, {"content", big}}), "Success");
    EXPECT_EQ(readBytes(file), big);
}

// The backup of a patched file, and the patched file itself, keep the file's mode and group: a
// private file's old content is not left readable by everyone.
TEST_F(FileTools, PatchKeepsTheModeAndGroupOfFileAndBackup) {
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    };
    const std::optional<gid_t> group = anotherGroup();
    for (const mode_t mode : {0600, 0640, 0755}) {
        const std::string file = dir_ / ".env";
        writeBytes(file, "SECRET=old\n");
        if (group) {
            ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), *group), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_EQ(patchTool({{"path", file}, {"old_string", "old"}, {"new_string", "new"}}),
                  "Patched 1 occurrence(s).");
        EXPECT_EQ(modeOf(file), mode);
        EXPECT_EQ(modeOf(dir_ / ".backup/.env"), mode);
        if (group) {
            EXPECT_EQ(groupOf(file), *group);
            EXPECT_EQ(groupOf(dir_ / ".backup/.env"), *group);
        }
        EXPECT_EQ(readBytes(dir_ / ".backup/.env"), "SECRET=old\n");
    }
}

// The tools that rewrite a file, each turning "old text" into "new text".
struct Rewriter {
    const char* tool;
    std::function<std::string(const std::string& path)> rewrite;
    std::string success;
};

std::vector<Rewriter> rewriters() {
    return {
        {"write_file", [](const std::string& path) { return writeFileTool({{"path", path}, {"content", "new text"}}); },
         "Success"},
        {"patch",
         [](const std::string& path) {
             return patchTool({{"path", path}, {"old_string", "old"}, {"new_string", "new"}});
         },
         "Patched 1 occurrence(s)."},
    };
}

// A writer who may write a file of another owner (through its group), or its own file of a
// group it is no longer in, cannot give a fresh file that owner and group: the file is written
// in place and stays its owner's and its group's.
TEST_F(FileTools, RewritersKeepAnOwnerAndGroupTheyCannotGive) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
    int folder = 0;
    for (const SharedFileCase& c : sharedFileCases()) {
        for (const Rewriter& writer : rewriters()) {
            const std::string label = std::string(writer.tool) + ": " + c.label;
            const std::string file = layOutSharedFile(dir_, "folder" + std::to_string(folder++), c, "old text");
            const OtherUserRun run = runAsOtherUser(kWriterUid, kWriterGid, c.writerGroups, dir_.path(),
                                                    [&] { return writer.rewrite(file) == writer.success; });
            if (run.refused != 0) GTEST_SKIP() << "cannot write as uid " << kWriterUid << ": " << std::strerror(run.refused);
            EXPECT_TRUE(run.succeeded) << label;
            EXPECT_EQ(readBytes(file), "new text") << label;
            EXPECT_EQ(ownershipOf(file), c.ownership()) << label;
        }
    }
}

// A file that a fresh one could not stand in for is written in place: its other names (hard
// links) show the new text, and its extended attributes (an ACL is one) stay.
TEST_F(FileTools, RewritersKeepHardLinksAndExtendedAttributes) {
    for (const Rewriter& writer : rewriters()) {
        const std::string file = dir_ / (writer.tool + std::string(".txt"));
        writeBytes(file, "old text");
        fs::create_hard_link(file, file + ".other");
        EXPECT_EQ(writer.rewrite(file), writer.success) << writer.tool;
        EXPECT_EQ(readBytes(file + ".other"), "new text") << writer.tool;
    }
    for (const Rewriter& writer : rewriters()) {
        const std::string file = dir_ / (writer.tool + std::string(".tagged"));
        writeBytes(file, "old text");
        if (::setxattr(file.c_str(), "user.origin", "kept", 4, 0) != 0) {
            if (errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
            FAIL() << "setxattr: " << std::strerror(errno);
        }
        EXPECT_EQ(writer.rewrite(file), writer.success) << writer.tool;
        EXPECT_EQ(readBytes(file), "new text") << writer.tool;
        std::array<char, 8> value{};
        EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value.data(), value.size()), 4) << writer.tool;
        EXPECT_EQ(std::string(value.data()), "kept") << writer.tool;
    }
}

// What was opened is tested, not the name before the open: a link swapped to a blocked file
// meanwhile is refused.
TEST_F(FileTools, LinkSwappedDuringTheCallNeverReachesABlockedFile) {
    const std::string harmless = dir_ / "harmless.txt";
    writeBytes(harmless, "harmless");
    const std::string link = dir_ / "link";
    fs::create_symlink(harmless, link);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string fresh = dir_ / "fresh";
        for (bool toBlocked = true; !stop; toBlocked = !toBlocked) {
            ::symlink(toBlocked ? "/etc/passwd" : harmless.c_str(), fresh.c_str());
            ::rename(fresh.c_str(), link.c_str());
        }
    });
    const std::string passwd = readBytes("/etc/passwd");
    int leaked = 0;
    for (int call = 0; call < 300; ++call) {
        const std::string result = readFileTool({{"path", link}});
        if (result == passwd) ++leaked;
        EXPECT_TRUE(result == "harmless" || result == "Error: Path is in blocked list") << result;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
}

TEST_F(FileTools, PatchRefusesDevices) {
    EXPECT_EQ(patchTool({{"path", "/dev/urandom"}, {"old_string", "a"}}), "Error: Could not open file: /dev/urandom");
}

std::vector<std::string> sortedPaths(const json& entries) {
    std::vector<std::string> paths;
    for (const json& entry : entries)
        paths.push_back(entry.at("type").get<std::string>() + " " + entry.at("path").get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(FileTools, ListDir) {
    const std::string root = dir_ / "tree";
    fs::create_directories(root + "/sub/deeper");
    writeBytes(root + "/a.txt", "abc");
    writeBytes(root + "/sub/b.txt", "");

    const json plain = json::parse(listDirToolHandler({{"path", root}}));
    EXPECT_EQ(sortedPaths(plain), (std::vector<std::string>{"dir " + root + "/sub", "file " + root + "/a.txt"}));
    for (const json& entry : plain) {
        if (entry["type"] == "file") {
            EXPECT_EQ(entry.dump(), json({{"path", root + "/a.txt"}, {"size", 3}, {"type", "file"}}).dump());
        }
    }

    const json deep = listDirTool({{"path", root}, {"recursive", true}});
    EXPECT_EQ(sortedPaths(deep), (std::vector<std::string>{"dir " + root + "/sub", "dir " + root + "/sub/deeper",
                                                           "file " + root + "/a.txt", "file " + root + "/sub/b.txt"}));

    EXPECT_EQ(listDirToolHandler({{"path", dir_ / "missing"}}), "[]");
    EXPECT_EQ(listDirToolHandler({{"path", root + "/a.txt"}}), "[]");
}

TEST_F(FileTools, ListDirRecursiveStopsAtLinkLoops) {
    const std::string root = dir_ / "tree";
    fs::create_directories(root + "/a/b");
    writeBytes(root + "/a/b/f", "x");
    fs::create_directory_symlink(root, root + "/a/b/up");           // back to the start
    fs::create_directory_symlink(root + "/a", root + "/a/b/self");  // back to an ancestor
    fs::create_directory(dir_ / "other");
    writeBytes(dir_ / "other/g", "y");
    fs::create_directory_symlink(dir_ / "other", root + "/a/side");  // a link that is no loop

    const json entries = listDirTool({{"path", root}, {"recursive", true}});
    EXPECT_EQ(sortedPaths(entries), (std::vector<std::string>{
                                        "dir " + root + "/a",
                                        "dir " + root + "/a/b",
                                        "dir " + root + "/a/b/self",
                                        "dir " + root + "/a/b/up",
                                        "dir " + root + "/a/side",
                                        "file " + root + "/a/b/f",
                                        "file " + root + "/a/side/g",
                                    }));
}

// A name that is not UTF-8 shows with NUL and hex digits for the bytes that are no character;
// the file tools read that form back as that very file, never as the UTF-8 name beside it.
TEST_F(FileTools, NameThatIsNotUtf8ShowsInAFormTheToolsReadBack) {
    const std::string root = dir_ / "names";
    fs::create_directory(root);
    writeBytes(root + "/caf\xE9.txt", "latin-1 name");
    writeBytes(root + "/caf\xC3\xA9.txt", "utf-8 name");
    const std::string shown = root + "/caf" + std::string(1, '\0') + "E9.txt";

    std::vector<std::string> listed;
    for (const json& entry : json::parse(listDirToolHandler({{"path", root}}))) listed.push_back(entry["path"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{shown, root + "/caf\xC3\xA9.txt"}));

    EXPECT_EQ(readFileTool({{"path", shown}}), "latin-1 name");
    EXPECT_EQ(patchTool({{"path", shown}, {"old_string", "latin-1"}, {"new_string", "patched"}}),
              "Patched 1 occurrence(s).");
    EXPECT_EQ(writeFileTool({{"path", shown}, {"content", "!"}, {"append", true}}), "Success");
    EXPECT_EQ(readBytes(root + "/caf\xE9.txt"), "patched name!");
    EXPECT_EQ(readBytes(root + "/caf\xC3\xA9.txt"), "utf-8 name");
    EXPECT_EQ(removeFileTool({{"path", shown}}), "Removed.");
    EXPECT_TRUE(fs::exists(root + "/caf\xC3\xA9.txt"));

    // Any other NUL names no file, instead of cutting the path short.
    writeBytes(dir_ / "a", "a");
    EXPECT_EQ(readFileTool({{"path", (dir_ / "a") + std::string(1, '\0') + "zz"}}),
              "Error: Could not open file: " + (dir_ / "a") + std::string(1, '\0') + "zz");
}

// "~" starts at the home directory; no directory named "~" appears in the working directory.
TEST_F(FileTools, TildeStartsAtTheHomeDirectory) {
    ScratchDir home;
    ScratchDir work;
    const char* previousHome = std::getenv("HOME");
    const std::string savedHome = previousHome != nullptr ? previousHome : "";
    const fs::path previous = fs::current_path();
    ::setenv("HOME", home.path().c_str(), 1);
    fs::current_path(work.root());
    EXPECT_EQ(writeFileTool({{"path", "~/notes/today.txt"}, {"content", "hello"}}), "Success");
    EXPECT_EQ(readFileTool({{"path", "~/notes/today.txt"}}), "hello");
    EXPECT_EQ(json::parse(listDirToolHandler({{"path", "~"}})),
              json::parse(R"([{"path":")" + home.path() + R"(/notes","type":"dir"}])"));
    EXPECT_FALSE(fs::exists(work.root() / "~"));
    fs::current_path(previous);
    if (previousHome != nullptr) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(readBytes(home / "notes/today.txt"), "hello");
}

TEST_F(FileTools, BlockedPaths) {
    const std::string shadowLink = dir_ / "innocent";
    fs::create_symlink("/etc/shadow", shadowLink);
    const std::string etcLink = dir_ / "etc-dir";
    fs::create_directory_symlink("/etc", etcLink);
    // Judged by the final target, also where it does not exist yet.
    const std::string danglingLink = dir_ / "dangling";
    fs::create_symlink("/etc/shadow/new", danglingLink);
    const std::string chainLink = dir_ / "chain";
    fs::create_symlink("dangling", chainLink);
    const std::string relativeLink = dir_ / "relative";
    fs::create_symlink("etc-dir/../dev/./zero", relativeLink);
    const std::string backupLink = dir_ / "old-hashes";
    fs::create_symlink("/etc/shadow-", backupLink);
    // c1 -> /etc/passwd, c2 -> c1, ... c41 -> c40: one link more than the system follows.
    fs::create_symlink("/etc/passwd", dir_ / "c1");
    for (int i = 2; i <= 41; ++i) fs::create_symlink("c" + std::to_string(i - 1), dir_ / ("c" + std::to_string(i)));

    struct Case {
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"/etc/passwd", false},
        {"/ETC/Passwd.bak", false},
        {"/etc//passwd", false},
        {"/etc/./shadow", false},
        {"/tmp/../etc/passwd", false},
        {"/dev/null", false},
        {"/dev/zero", false},
        {"C:\\WINDOWS\\system32\\CONFIG\\sam", false},
        {"C:\\Windows\\System32\\config\\SAMPLE", false},
        {shadowLink, false},
        {etcLink + "/passwd", false},
        {etcLink + "/../etc/shadow", false},
        {danglingLink, false},
        {chainLink, false},
        {chainLink + "/deeper", false},
        {relativeLink, false},
        // A name that a blocked path begins is blocked however it is reached, as when written.
        {"/etc/./shadow-", false},
        {"/etc/./passwd-", false},
        {"/tmp/../etc/passwd.bak", false},
        {etcLink + "/shadow-", false},
        {etcLink + "/passwd-", false},
        {backupLink, false},
        {dir_ / "c40", false},
        {etcLink + "/hosts", true},
        {dir_ / "notes.txt", true},
        {"C:/Windows/System32/config/SAM", true},
        {"", true},
    };
    for (const Case& c : cases) EXPECT_EQ(ToolRegistry::isPathAllowed(c.path), c.allowed) << c.path;

    const std::string blocked = "Error: Path is in blocked list";
    const json args = {{"path", shadowLink}, {"old_string", "a"}, {"content", "x"}};
    EXPECT_EQ(readFileTool(args), blocked);
    EXPECT_EQ(writeFileTool(args), blocked);
    EXPECT_EQ(createFileTool(args), blocked);
    EXPECT_EQ(removeFileTool(args), blocked);
    EXPECT_EQ(patchTool(args), blocked);
    EXPECT_EQ(listDirToolHandler({{"path", "/etc/./passwd"}}), R"({"error":"Path is in blocked list"})");
    EXPECT_TRUE(fs::is_symlink(shadowLink));
    EXPECT_EQ(writeFileTool({{"path", chainLink}, {"content", "x"}}), blocked);
    for (const std::string& hashes : {std::string("/etc/./shadow-"), etcLink + "/shadow-", etcLink + "/passwd-"}) {
        EXPECT_EQ(readFileTool({{"path", hashes}}), blocked) << hashes;
    }

    // The chain of 41 links names nothing, as for the system: no tool reaches or replaces a link of it.
    const std::string c41 = dir_ / "c41";
    EXPECT_EQ(writeFileTool({{"path", c41}, {"content", "x"}}), "Error: Could not open file for writing: " + c41);
    EXPECT_EQ(writeFileTool({{"path", c41}, {"content", "x"}, {"append", true}}),
              "Error: Could not open file for writing: " + c41);
    EXPECT_EQ(readFileTool({{"path", c41}}), "Error: Could not open file: " + c41);
    EXPECT_EQ(patchTool({{"path", c41}, {"old_string", "root"}}), "Error: Could not open file: " + c41);
    EXPECT_TRUE(fs::is_symlink(dir_ / "c1"));
}

// Another name of a blocked file (a hard link) is the same file.
TEST_F(FileTools, HardLinkToABlockedFileIsBlocked) {
    for (const std::string blocked : {"/etc/passwd", "/etc/shadow-"}) {
        if (blocked == "/etc/shadow-" && !fs::exists(blocked)) continue;  // no previous hashes kept here
        const std::string alias = dir_ / ("alias-" + fs::path(blocked).filename().string());
        if (::link(blocked.c_str(), alias.c_str()) != 0) {
            // Another file system, or links to other users' files refused (fs.protected_hardlinks).
            if (errno == EXDEV || errno == EPERM)
                GTEST_SKIP() << "cannot link " << blocked << " here: " << std::strerror(errno);
            FAIL() << "link " << blocked << ": " << std::strerror(errno);
        }
        EXPECT_FALSE(ToolRegistry::isPathAllowed(alias)) << blocked;
        EXPECT_EQ(readFileTool({{"path", alias}}), "Error: Path is in blocked list") << blocked;
    }
}

// Sets the working directory and HOME for one test, and puts both back.
class ScopedPlace {
public:
    explicit ScopedPlace(const std::string& home) : previous_dir_(fs::current_path()) {
        if (const char* previous = std::getenv("HOME")) previous_home_ = previous;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedPlace() {
        fs::current_path(previous_dir_);
        if (previous_home_) {
            ::setenv("HOME", previous_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void enter(const std::string& dir) const { fs::current_path(dir); }

private:
    fs::path previous_dir_;
    std::optional<std::string> previous_home_;
};

// Project folders named like system ones (~/dev/nullsafe, ~/src/etc/passwd-tools) hold the
// user's own files however their paths are written; the system files stay refused in every
// form, a relative one judged by what it names from the working directory.
TEST_F(FileTools, OnlyAPathThatBeginsWithABlockedPathIsBlocked) {
    const std::vector<std::string> projectFiles = {"dev/zeromq/src/a.c", "dev/nullsafe/README",
                                                   "src/etc/passwd-tools/x"};
    for (const std::string& file : projectFiles) {
        fs::create_directories(fs::path(dir_ / file).parent_path());
        writeBytes(dir_ / file, "project text");
    }
    struct Case {
        std::string cwd;
        std::string path;
        bool allowed;
    };
    std::vector<Case> cases = {
        {dir_.path(), fs::path("/etc/passwd").lexically_relative(dir_.root()).string(), false},
        {"/", "dev/null", false},
        {"/", "./etc/passwd", false},
        {"/etc", "shadow-", false},
        {"/etc", "../dev/zero", false},
        {"/dev", "./null", false},
    };
    for (const std::string& file : projectFiles) {
        for (const std::string& form : {dir_ / file, "./" + file, file, "src/../" + file, "~/" + file})
            cases.push_back({dir_.path(), form, true});
    }
    fs::create_symlink(dir_ / "dev/nullsafe/README", dir_ / "link");
    cases.push_back({dir_.path(), "link", true});
    cases.push_back({dir_ / "dev/nullsafe", "README", true});
    cases.push_back({dir_ / "dev/nullsafe", "../zeromq/src/a.c", true});

    const ScopedPlace place(dir_.path());
    for (const Case& c : cases) {
        place.enter(c.cwd);
        const std::string label = c.cwd + ": " + c.path;
        EXPECT_EQ(ToolRegistry::isPathAllowed(toolPath(c.path).value()), c.allowed) << label;
        EXPECT_EQ(readFileTool({{"path", c.path}}), c.allowed ? "project text" : "Error: Path is in blocked list")
            << label;
        if (c.allowed) {
            EXPECT_EQ(writeFileTool({{"path", c.path}, {"content", "project text"}}), "Success") << label;
        }
    }
}

TEST_F(FileTools, WronglyTypedArgumentsThroughTheRegistry) {
    ToolRegistry& registry = ToolRegistry::instance();
    const std::string file = dir_ / "f.txt";
    struct Case {
        std::string tool;
        json args;
        std::string expectedResult;  // empty: the JSON library's type error
    };
    const std::vector<Case> cases = {
        {"read_file", {{"path", 5}}, ""},
        {"read_file", {{"path", ""}, {"offset", "x"}}, "Error: path is required"},
        {"write_file", {{"path", file}, {"content", nullptr}}, ""},
        {"patch", {{"path", ""}, {"all", "yes"}}, ""},
        {"list_dir", json::array(), ""},
        {"remove_file", "just text", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::string result = registry.executeTool(c.tool, c.args, &error);
        if (c.expectedResult.empty()) {
            EXPECT_NE(error.find("type_error"), std::string::npos) << c.tool << " " << error;
            EXPECT_EQ(result, "Error: " + error);
        } else {
            EXPECT_EQ(result, c.expectedResult);
            EXPECT_EQ(error, "");
        }
    }
    EXPECT_FALSE(fs::exists(file));

    // create_file reads its content before it makes the file.
    std::string error;
    const std::string result = registry.executeTool("create_file", {{"path", file}, {"content", 7}}, &error);
    EXPECT_EQ(result, "Error: " + error);
    EXPECT_NE(error.find("type must be string, but is number"), std::string::npos);
    EXPECT_FALSE(fs::exists(file));  // a create that fails leaves no file
}

}  // namespace
