#include "tools_and_memory/search_tools.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/utf8_text.h"
#include "support/scratch_dir.h"
#include "tools_and_memory/file_tools.h"
#include "tools_and_memory/tool_executor.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SearchTools : public ::testing::Test {
protected:
    std::string write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        writeBytes(root_ / relative, text);
        return (root_ / relative).string();
    }

    json search(const std::string& pattern, bool caseSensitive = false) {
        return searchFilesTool({{"path", root_.string()}, {"pattern", pattern}, {"case_sensitive", caseSensitive}});
    }

    static json match(const std::string& file, int line, const std::string& content) {
        return {{"file", file}, {"line", line}, {"content", content}};
    }

    ScratchDir scratch_;
    const fs::path root_ = scratch_.root();
};

}  // namespace

TEST_F(SearchTools, SchemasParseStrictlyAndTextsMatch) {
    EXPECT_STREQ(kSearchFilesToolDescription, "Search for text pattern in files within a directory.");
    EXPECT_STREQ(kGrepContentToolDescription, "Search for text pattern in files.");
    const json searchFiles = json::parse(kSearchFilesToolParameters);
    EXPECT_EQ(
        searchFiles.dump(),
        R"({"properties":{"case_sensitive":{"description":"Case sensitive search","type":"boolean"},)"
        R"("path":{"description":"Directory to search","type":"string"},)"
        R"("pattern":{"description":"Search pattern","type":"string"}},"required":["path","pattern"],"type":"object"})");
    json expectedGrep = searchFiles;
    expectedGrep["properties"]["case_sensitive"]["description"] = "Case sensitive";
    EXPECT_EQ(json::parse(kGrepContentToolParameters), expectedGrep);
}

TEST_F(SearchTools, CaseFoldingCoversAsciiOnly) {
    const std::string file = write("f.txt",
                                   "Hello World\nhello world\nHELLO WORLD\n\xC3\x89"
                                   "cole\n\xC3\xA9"
                                   "cole\n");
    struct Case {
        std::string pattern;
        bool caseSensitive;
        std::vector<int> lines;
    };
    for (const Case& c : {Case{"hello", false, {1, 2, 3}}, Case{"HELLO wOrLd", false, {1, 2, 3}},
                          Case{"hello", true, {2}}, Case{"HELLO", true, {3}},
                          Case{"\xC3\x89"
                               "COLE",
                               false,
                               {4}},
                          Case{"\xC3\xA9"
                               "cole",
                               false,
                               {5}}}) {
        std::vector<int> lines;
        for (const json& found : search(c.pattern, c.caseSensitive)) lines.push_back(found["line"]);
        EXPECT_EQ(lines, c.lines) << c.pattern << " case_sensitive=" << c.caseSensitive;
    }
    // The content is the line as read, not the folded copy.
    EXPECT_EQ(search("world")[2], match(file, 3, "HELLO WORLD"));
}

TEST_F(SearchTools, CrLfLinesDropTheCrBeforeLf) {
    const std::string file = write("crlf.txt", "one match\r\nnone\r\nmatch and match\r\na\rmatch\r\r\nlast match");
    EXPECT_EQ(search("match"), (json{match(file, 1, "one match"), match(file, 3, "match and match"),
                                     match(file, 4, "a\rmatch\r"), match(file, 5, "last match")}));
    // A CR before LF is not part of the line; any other CR is.
    EXPECT_EQ(search("match\r"), (json{match(file, 4, "a\rmatch\r")}));
    EXPECT_EQ(search("match\n"), json::array());
}

TEST_F(SearchTools, SubdirectoryMatchesComeWhereItsEntryIsMet) {
    write("a.txt", "needle a\n");
    write("sub/inner.txt", "x\nneedle inner\n");
    write("sub/deeper/d.txt", "needle deep\n");
    write("z.txt", "needle z\n");

    // The platform's order, found independently of the tool.
    std::vector<std::string> expected;
    std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_directory()) walk(entry.path());
            else expected.push_back(entry.path().string());
        }
    };
    walk(root_);

    std::vector<std::string> files;
    for (const json& found : search("needle")) files.push_back(found["file"]);
    EXPECT_EQ(files, expected);
    EXPECT_NE(std::find(files.begin(), files.end(), root_.string() + "/sub/deeper/d.txt"), files.end());
}

TEST_F(SearchTools, EachDirectoryIsSearchedOnceHoweverManyLinksLeadToIt) {
    write("a/f.txt", "needle\n");
    write("c/g.txt", "needle\n");
    fs::create_directory_symlink(root_, root_ / "a" / "loop");
    fs::create_directory_symlink(root_ / "a", root_ / "a" / "again");
    fs::create_directory_symlink(root_ / "a", root_ / "b");
    fs::create_directory_symlink(root_ / "c", root_ / "a" / "side");

    std::vector<std::string> files;
    for (const json& found : search("needle")) files.push_back(fs::path(std::string(found["file"])).filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f.txt", "g.txt"}));
}

TEST_F(SearchTools, SpecialFilesAreSkippedWithoutBlocking) {
    write("f.txt", "needle\n");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(search("needle").size(), 1u);
}

TEST_F(SearchTools, LinesAcrossReadBlocksKeepTheirNumbers) {
    // Well over the read block: many short lines, then one line longer than a block.
    std::string text;
    for (int line = 1; line <= 200000; ++line) {
        text +=
            (line == 1 || line == 150001 || line == 200000) ? "line needle\n" : "line " + std::to_string(line) + "\n";
    }
    // A line longer than the output limit is still searched to its end, but only its start is
    // kept, cut with the mark; the CR before its LF is still no part of it.
    const std::string longLine = std::string(3 << 20, 'x') + "needle";
    const std::string file = write("big.txt", text + longLine + "\r\nneedle\n" + longLine + "\r");
    const json found = search("NEEDLE");
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0]["line"], 1);
    EXPECT_EQ(found[1]["line"], 150001);
    EXPECT_EQ(found[2]["line"], 200000);
    const std::string cut = std::string(100000, 'x') + "\n... (truncated)";
    EXPECT_EQ(found[3], match(file, 200001, cut));
    EXPECT_EQ(found[4], match(file, 200002, "needle"));
    EXPECT_EQ(found[5], match(file, 200003, cut));
    EXPECT_EQ(search("needle\r").size(), 1u);  // only the last line ends in a CR of its own
}

// A line in another encoding is repaired like tool output instead of failing the whole search;
// a name that is not UTF-8 shows in the form the file tools read back as that file, apart from
// the UTF-8 name that it would otherwise be taken for.
TEST_F(SearchTools, NonUtf8LinesAreRepairedAndNamesShowAsTheToolsReadThem) {
    write("latin1.txt", "caf\xE9 needle\n");
    write("na\xEFve.txt", "needle in latin-1 name\n");
    write("na\xC3\xAFve.txt", "needle in utf-8 name\n");
    const std::string written = searchToolHandler({{"path", root_.string()}, {"pattern", "needle"}});
    const json found = json::parse(written);
    ASSERT_EQ(found.size(), 3u);
    std::vector<std::string> texts;
    for (const json& entry : found) texts.push_back(std::string(entry["file"]) + " " + std::string(entry["content"]));
    std::sort(texts.begin(), texts.end());
    const std::string shownName = root_.string() + "/na" + std::string(1, '\0') + "EFve.txt";
    EXPECT_EQ(texts, (std::vector<std::string>{root_.string() + "/latin1.txt caf\xC3\xA9 needle",
                                               shownName + " needle in latin-1 name",
                                               root_.string() + "/na\xC3\xAFve.txt needle in utf-8 name"}));
    EXPECT_EQ(readFileTool({{"path", shownName}}), "needle in latin-1 name\n");
}

// A link into the kernel's files (here one the size of the address space) is skipped like the
// kernel's directories, and a search that still runs long stops at its time bound with a mark.
TEST_F(SearchTools, KernelFilesAreSkippedAndTimeIsBounded) {
    write("f.txt", "needle\n");
    fs::create_symlink("/proc/self/pagemap", root_ / "pagemap");
    EXPECT_EQ(search("needle").size(), 1u);
    // One that is named is searched.
    const json named = searchFilesTool({{"path", "/proc/self/status"}, {"pattern", "Name:"}});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0]["line"], 1);

    // A sparse file far larger than any search could read; the clock moves a second per look.
    const std::string sparse = write("sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{1} << 40), 0);
    auto now = std::chrono::steady_clock::time_point();
    SearchBounds bounds;
    bounds.now = [&] { return now += std::chrono::seconds(1); };
    const json found = searchFilesTool({{"path", sparse}, {"pattern", "needle"}}, bounds);
    EXPECT_EQ(found, json::array({{{"truncated", "Stopped after 60 seconds; the result is incomplete"}}}));
}

TEST_F(SearchTools, MissingPathDefaultsToWorkingDirectory) {
    write("here.txt", "needle\n");
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const std::string written = searchToolHandler({{"pattern", "needle"}});
    fs::current_path(previous);
    EXPECT_EQ(written, R"([{"content":"needle","file":"./here.txt","line":1}])");
}

TEST_F(SearchTools, EmptyResultsAndArgumentErrors) {
    const std::string file = write("f.txt", "needle\n");
    EXPECT_EQ(searchToolHandler({{"path", root_.string()}}), "[]");
    EXPECT_EQ(searchToolHandler({{"path", (root_ / "missing").string()}, {"pattern", "needle"}}), "[]");
    EXPECT_EQ(searchToolHandler({{"path", file}, {"pattern", "needle"}}),
              R"([{"content":"needle","file":")" + file + R"(","line":1}])");  // the file itself

    // Every argument is read first, so a wrong kind throws even with an empty pattern.
    for (const json& args :
         {json{{"path", 1}, {"pattern", "x"}}, json{{"pattern", true}},
          json{{"pattern", ""}, {"case_sensitive", "yes"}}, json{{"path", nullptr}}, json::array()}) {
        EXPECT_THROW(searchFilesTool(args), json::type_error) << args;
    }
    try {
        searchToolHandler({{"pattern", 5}});
        FAIL() << "expected a type error";
    } catch (const json::type_error& error) {
        EXPECT_STREQ(error.what(), "[json.exception.type_error.302] type must be string, but is number");
    }
}

namespace {

// What the model receives from a tool's text.
std::string asTheModelSees(const std::string& output) { return cleanToolOutput(output); }

// The whole result, found the plain way: every file read line by line, the platform's order.
json plainSearch(const fs::path& dir, const std::string& pattern) {
    json matches = json::array();
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_directory()) {
            for (json& found : plainSearch(entry.path(), pattern)) matches.push_back(std::move(found));
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (!line.empty() && line.back() == '\r' && !in.eof()) line.pop_back();
            if (line.find(pattern) != std::string::npos)
                matches.push_back(
                    {{"file", showPath(entry.path().string())}, {"line", number}, {"content", toValidUtf8(line)}});
        }
    }
    return matches;
}

// The whole listing the plain way: depth first, the most recently found subdirectory first.
json plainListing(const fs::path& root) {
    json entries = json::array();
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path dir = stack.back();
        stack.pop_back();
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string shown = showPath(entry.path().string());
            if (entry.is_directory()) {
                entries.push_back({{"type", "dir"}, {"path", shown}});
                stack.push_back(entry.path());
            } else {
                entries.push_back({{"type", "file"}, {"path", shown}, {"size", entry.file_size()}});
            }
        }
    }
    return entries;
}

// One file of matching lines whose plain search result is exactly `bytes` long. Every match
// repeats the file's path, so the number of lines comes from the size of one match.
void writeResultOfSize(const ScratchDir& scratch, std::size_t bytes) {
    const std::string file = scratch / "lines.txt";
    const std::string line = "needle " + std::string(90, 'a') + "\n";
    writeBytes(file, line);
    const std::size_t match = plainSearch(scratch.root(), "needle").dump().size() - 2;  // without [ ]
    // Each further match takes a comma, and up to four more digits for its line number.
    const std::size_t lines = (bytes - 2) / (match + 5);
    ASSERT_GT(lines, 0u);
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += line;
    writeBytes(file, text);
    const std::size_t size = plainSearch(scratch.root(), "needle").dump().size();
    ASSERT_LE(size, bytes);
    text.pop_back();
    writeBytes(file, text + std::string(bytes - size, 'b') + "\n");  // lengthens the last line
    ASSERT_EQ(plainSearch(scratch.root(), "needle").dump().size(), bytes);
}

}  // namespace

// Written as they are found and stopped past the limit, the results still reach the model byte
// for byte as the whole result would.
TEST(StreamedWalkOutput, ModelSeesWhatTheWholeResultWouldGive) {
    struct Tree {
        const char* name;
        std::function<void(const ScratchDir&)> make;
    };
    // clang-format off
    const std::vector<Tree> trees = {
        {"small", [](const ScratchDir& d) {
             fs::create_directories(d / "sub/deeper");
             writeBytes(d / "a.txt", "needle one\nnone\r\nneedle two\r\n");
             writeBytes(d / "sub/b.txt", "x needle");
             writeBytes(d / "sub/deeper/c.txt", "\n\nneedle\n");
         }},
        {"one byte under the limit", [](const ScratchDir& d) { writeResultOfSize(d, kMaxToolOutputBytes - 1); }},
        {"exactly at the limit", [](const ScratchDir& d) { writeResultOfSize(d, kMaxToolOutputBytes); }},
        {"one byte over the limit", [](const ScratchDir& d) { writeResultOfSize(d, kMaxToolOutputBytes + 1); }},
        {"far over the limit", [](const ScratchDir& d) {
             for (int dir = 0; dir < 20; ++dir) {
                 fs::create_directories(d / ("d" + std::to_string(dir)));
                 for (int f = 0; f < 20; ++f) {
                     std::string text;
                     for (int line = 0; line < 50; ++line) text += "needle \xC3\xA9t\xC3\xA9 " + std::to_string(line) + "\n";
                     writeBytes(d / ("d" + std::to_string(dir) + "/f" + std::to_string(f)), text);
                 }
             }
         }},
        {"not UTF-8", [](const ScratchDir& d) {
             fs::create_directories(d / "r\xE9pertoire");
             writeBytes(d / "r\xE9pertoire/caf\xE9.txt", "needle caf\xE9\nneedle ok\n");
             writeBytes(d / "plain.txt", "needle \xFF\xFE\n");
         }},
    };
    // clang-format on
    for (const Tree& tree : trees) {
        ScratchDir scratch;
        tree.make(scratch);
        const json args = {{"path", scratch.path()}, {"pattern", "needle"}, {"case_sensitive", true}};
        EXPECT_EQ(asTheModelSees(searchToolHandler(args)), asTheModelSees(plainSearch(scratch.root(), "needle").dump()))
            << tree.name;
        const json listArgs = {{"path", scratch.path()}, {"recursive", true}};
        EXPECT_EQ(asTheModelSees(listDirToolHandler(listArgs)), asTheModelSees(plainListing(scratch.root()).dump()))
            << tree.name;
    }
}

TEST_F(SearchTools, WalkStopsAtItsBoundWithAMark) {
    for (int i = 0; i < 10; ++i) write("d/f" + std::to_string(i), "needle\n");
    const json found = searchFilesTool({{"path", root_.string()}, {"pattern", "needle"}}, 5);
    ASSERT_EQ(found.size(), 5u);  // the directory and four files, then the mark
    EXPECT_EQ(found.back(), (json{{"truncated", "Stopped after 5 entries; the result is incomplete"}}));
    const json listed = listDirTool({{"path", root_.string()}, {"recursive", true}}, 5);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed.back(), found.back());
    EXPECT_EQ(searchFilesTool({{"path", root_.string()}, {"pattern", "needle"}}, 11).size(), 10u);  // not cut
}

// The search leaves out what the file tools refuse and the kernel's made-up files.
TEST_F(SearchTools, SkipsBlockedFilesAndKernelFileSystems) {
    write("mine.txt", "root here\n");
    fs::create_symlink("/etc/passwd", root_ / "accounts");
    ::link("/etc/passwd", (root_ / "alias").c_str());  // where the file system allows it
    const json found = search("root");
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["content"], "root here");

    // So do the names that a blocked path begins (the previous hashes in /etc/shadow-), found
    // through a link or spelled another way.
    fs::create_directory_symlink("/etc", root_ / "e");
    for (const std::string& path :
         {(root_ / "e").string(), (root_ / "e/shadow-").string(), std::string("/etc/./passwd-")}) {
        for (const json& m : searchFilesTool({{"path", path}, {"pattern", "root:"}})) {
            const std::string file = fs::weakly_canonical(m["file"].get<std::string>()).string();
            EXPECT_FALSE(file.starts_with("/etc/shadow") || file.starts_with("/etc/passwd")) << path << ": " << file;
        }
    }

    if (fs::exists("/proc/sys/kernel/ostype")) {
        EXPECT_EQ(searchToolHandler({{"path", "/proc/sys/kernel"}, {"pattern", "Linux"}}), "[]");
    }
}

// Project folders named like system ones (~/dev/zeromq, ~/src/etc/passwd-tools) are searched
// like any other, from the working directory, from the project's root and as the file named.
TEST_F(SearchTools, SearchesProjectFoldersNamedLikeSystemOnes) {
    const std::vector<std::string> projectFiles = {"dev/nullsafe/README", "dev/zeromq/src/a.c",
                                                   "src/etc/passwd-tools/x"};
    for (const std::string& file : projectFiles) write(file, "needle\n");
    const auto foundFiles = [](const json& matches) {
        std::vector<std::string> files;
        for (const json& m : matches) files.push_back(fs::path(m.value("file", "")).lexically_normal().string());
        std::sort(files.begin(), files.end());
        return files;
    };
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const json fromDot = searchFilesTool({{"path", "."}, {"pattern", "needle"}});
    fs::current_path(previous);
    EXPECT_EQ(foundFiles(fromDot), std::vector<std::string>(projectFiles.begin(), projectFiles.end()));

    std::vector<std::string> absolute;
    for (const std::string& file : projectFiles) absolute.push_back((root_ / file).string());
    EXPECT_EQ(foundFiles(search("needle")), absolute);
    for (const std::string& file : absolute) {
        EXPECT_EQ(searchFilesTool({{"path", file}, {"pattern", "needle"}}).size(), 1u) << file;
    }
}
