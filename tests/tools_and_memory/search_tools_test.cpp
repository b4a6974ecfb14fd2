#include "tools_and_memory/search_tools.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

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
    EXPECT_EQ(searchFiles.dump(),
              R"({"properties":{"case_sensitive":{"description":"Case sensitive search","type":"boolean"},)"
              R"("path":{"description":"Directory to search","type":"string"},)"
              R"("pattern":{"description":"Search pattern","type":"string"}},"required":["path","pattern"],"type":"object"})");
    json expectedGrep = searchFiles;
    expectedGrep["properties"]["case_sensitive"]["description"] = "Case sensitive";
    EXPECT_EQ(json::parse(kGrepContentToolParameters), expectedGrep);
}

TEST_F(SearchTools, CaseFoldingCoversAsciiOnly) {
    const std::string file = write("f.txt", "Hello World\nhello world\nHELLO WORLD\n\xC3\x89" "cole\n\xC3\xA9" "cole\n");
    struct Case {
        std::string pattern;
        bool caseSensitive;
        std::vector<int> lines;
    };
    for (const Case& c : {Case{"hello", false, {1, 2, 3}}, Case{"HELLO wOrLd", false, {1, 2, 3}},
                          Case{"hello", true, {2}}, Case{"HELLO", true, {3}},
                          Case{"\xC3\x89" "COLE", false, {4}}, Case{"\xC3\xA9" "cole", false, {5}}}) {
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

TEST_F(SearchTools, LinkBackToAncestorIsNotEnteredButOtherLinksAre) {
    write("a/f.txt", "needle\n");
    fs::create_directory_symlink(root_, root_ / "a" / "loop");
    fs::create_directory_symlink(root_ / "a", root_ / "a" / "again");
    fs::create_directory_symlink(root_ / "a", root_ / "b");

    std::vector<std::string> files;
    for (const json& found : search("needle")) files.push_back(found["file"]);
    std::sort(files.begin(), files.end());
    const std::string root = root_.string();
    EXPECT_EQ(files, (std::vector<std::string>{root + "/a/f.txt", root + "/b/f.txt"}));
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
        text += (line == 1 || line == 150001 || line == 200000) ? "line needle\n" : "line " + std::to_string(line) + "\n";
    }
    const std::string longLine = std::string(3 << 20, 'x') + "needle";
    const std::string file = write("big.txt", text + longLine);
    const json found = search("NEEDLE");
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0]["line"], 1);
    EXPECT_EQ(found[1]["line"], 150001);
    EXPECT_EQ(found[2]["line"], 200000);
    EXPECT_EQ(found[3], match(file, 200001, longLine));
}

TEST_F(SearchTools, NonUtf8MatchFailsToWrite) {
    write("latin1.txt", "caf\xE9 needle\n");
    EXPECT_EQ(search("needle").size(), 1u);
    try {
        searchToolHandler({{"path", root_.string()}, {"pattern", "needle"}});
        FAIL() << "expected a type error";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 316);
        EXPECT_STREQ(error.what(), "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0x20");
    }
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
    EXPECT_EQ(searchToolHandler({{"path", file}, {"pattern", "needle"}}), "[]");

    // Every argument is read first, so a wrong kind throws even with an empty pattern.
    for (const json& args : {json{{"path", 1}, {"pattern", "x"}}, json{{"pattern", true}},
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
