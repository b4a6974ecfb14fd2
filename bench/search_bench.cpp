// Times the search tool against grep -rnF / grep -rniF, measured in the same run:
// - a generated tree of about 10,000 files and 100 MB of text and a rare word: the registered
//   handler (what the model gets) against grep;
// - a copy of /usr/include searched for "e", where nearly every line matches: the handler, which
//   stops once its output passes the executor's limit, against grep and against a peer that
//   gathers the whole result with searchFilesTool and only then cuts it to the same limit, each
//   with its peak memory.
// Usage: search_bench [files] [bytes per file]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/child_run.h"

#include "platform/utf8_text.h"
#include "tools_and_memory/search_tools.h"
#include "tools_and_memory/tool_executor.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNeedle = "zanthoxylum";

class Random {
public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    size_t below(size_t bound) { return static_cast<size_t>(next() % bound); }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Words that share prefixes with the needle keep the matcher honest.
const std::vector<std::string> kWords = {
    "the",         "of",     "and",   "zanth", "zanthox", "Zanthoxyl", "xylem", "buffer",   "return", "const",
    "std::string", "value",  "index", "for",   "while",   "if",        "else",  "TODO",     "fixme",  "int",
    "size_t",      "config", "json",  "path",  "=",       "{",         "}",     "(",        ")",      ";",
    "//",          "lorem",  "ipsum", "dolor", "sit",     "amet",      "ZANTH", "xylophone"};

// Writes the tree; returns the number of lines holding the needle in each case form.
struct TreeStats {
    size_t files = 0;
    size_t bytes = 0;
    size_t exactLines = 0;
    size_t foldedLines = 0;
};

// A letter and a number; built by appending, which keeps g++ 12's -Wrestrict false alarm quiet.
std::string numbered(char letter, size_t number) {
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
}

TreeStats generateTree(const fs::path& root, size_t fileCount, size_t bytesPerFile) {
    Random random;
    TreeStats stats;
    const size_t perDirectory = 100;
    std::string text;
    for (size_t i = 0; i < fileCount; ++i) {
        const fs::path dir = root / numbered('d', i / perDirectory / 10) / numbered('s', i / perDirectory);
        if (i % perDirectory == 0) fs::create_directories(dir);
        text.clear();
        while (text.size() < bytesPerFile) {
            const size_t words = 4 + random.below(12);
            bool hasExact = false;
            bool hasFolded = false;
            for (size_t w = 0; w < words; ++w) {
                if (w > 0) text += ' ';
                if (random.below(3300) == 0) {
                    const size_t form = random.below(3);
                    text += form == 0 ? "zanthoxylum" : form == 1 ? "Zanthoxylum" : "ZANTHOXYLUM";
                    hasExact = hasExact || form == 0;
                    hasFolded = true;
                } else {
                    text += kWords[random.below(kWords.size())];
                }
            }
            text += '\n';
            stats.exactLines += hasExact;
            stats.foldedLines += hasFolded;
        }
        std::ofstream(dir / (numbered('f', i) + ".txt"), std::ios::binary) << text;
        stats.bytes += text.size();
        ++stats.files;
    }
    return stats;
}

double secondsOf(const std::function<size_t()>& run, size_t& lines) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        lines = run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

struct PipeCloser {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// Runs grep and counts its output lines; output goes to a pipe, since grep stops at the first
// match when it sees that its output is /dev/null.
size_t runGrep(const std::string& options, const fs::path& root, const std::string& needle = kNeedle) {
    const std::string command = "LC_ALL=C grep " + options + " -- '" + needle + "' '" + root.string() + "'";
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    if (!pipe) return 0;
    size_t lines = 0;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        lines += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
    }
    return lines;
}

size_t runWholeSearch(const fs::path& root, bool caseSensitive) {
    return searchFilesTool({{"path", root.string()}, {"pattern", kNeedle}, {"case_sensitive", caseSensitive}}).size();
}

// The registered handler, as the executor passes it on; the number of matches it holds.
size_t runTool(const fs::path& root, bool caseSensitive, const std::string& needle = kNeedle) {
    const std::string output = truncateOutput(
        toValidUtf8(
            searchToolHandler({{"path", root.string()}, {"pattern", needle}, {"case_sensitive", caseSensitive}})),
        kMaxToolOutputBytes);
    return static_cast<size_t>(std::count(output.begin(), output.end(), '{'));
}

// The peer that holds every match: the whole result gathered, written and then cut to the limit.
size_t runGatheredTool(const fs::path& root, const std::string& needle) {
    const std::string output = truncateOutput(
        toValidUtf8(searchFilesTool({{"path", root.string()}, {"pattern", needle}, {"case_sensitive", true}}).dump()),
        kMaxToolOutputBytes);
    return static_cast<size_t>(std::count(output.begin(), output.end(), '{'));
}

void benchManyMatches() {
    if (!fs::is_directory("/usr/include")) return;
    std::string pattern = (fs::temp_directory_path() / "qvl-bench-include-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    const fs::path copy = fs::path(pattern) / "include";
    std::error_code ec;
    fs::copy("/usr/include", copy, fs::copy_options::recursive, ec);
    runGrep("-rnF", copy, "e");  // warm the page cache

    const ChildRun grep = inChild([&] { runGrep("-rnF", copy, "e"); });
    const ChildRun streamed = inChild([&] { runTool(copy, true, "e"); });
    const ChildRun gathered = inChild([&] { runGatheredTool(copy, "e"); });
    std::cout << "copy of /usr/include, \"e\": grep -rnF " << grep.seconds * 1000 << " ms; handler "
              << streamed.seconds * 1000 << " ms, " << streamed.peakMegabytes << " MB peak, ratio to grep "
              << streamed.seconds / grep.seconds << "; gathered then cut " << gathered.seconds * 1000 << " ms, "
              << gathered.peakMegabytes << " MB peak, ratio to grep " << gathered.seconds / grep.seconds
              << "; handler against gathered " << streamed.seconds / gathered.seconds << "\n";
    fs::remove_all(pattern, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const size_t bytesPerFile = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;

    std::string pattern = (fs::temp_directory_path() / "qvl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const TreeStats stats = generateTree(root, fileCount, bytesPerFile);
    std::cout << "tree: " << stats.files << " files, " << stats.bytes / 1000000 << " MB, " << stats.exactLines
              << " exact and " << stats.foldedLines << " case-folded matching lines\n";

    runGrep("-rnF", root);  // warm the page cache
    runWholeSearch(root, true);

    int status = 0;
    for (const bool caseSensitive : {true, false}) {
        const std::string options = caseSensitive ? "-rnF" : "-rniF";
        size_t grepLines = 0;
        size_t toolLines = 0;
        const double grepSeconds = secondsOf([&] { return runGrep(options, root); }, grepLines);
        // Every match, so that both do the whole work; the handler stops at the output limit.
        const double toolSeconds = secondsOf([&] { return runWholeSearch(root, caseSensitive); }, toolLines);
        std::cout << (caseSensitive ? "case-sensitive:   " : "case-insensitive: ") << "grep " << options << " "
                  << grepSeconds * 1000 << " ms (" << grepLines << " lines), whole search " << toolSeconds * 1000
                  << " ms (" << toolLines << " matches), ratio " << toolSeconds / grepSeconds << "\n";
        if (grepLines != toolLines) {
            std::cout << "  counts differ!\n";
            status = 1;
        }
    }
    fs::remove_all(root);
    benchManyMatches();
    return status;
}
