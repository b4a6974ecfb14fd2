#include "tools_and_memory/search_tools.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory_walk.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/find_bytes.h"
#include "tools_and_memory/path_policy.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/walk_output.h"

namespace {

constexpr size_t kReadBlock = 1 << 20;

// Lowers the ASCII letters A to Z, sixteen bytes at a time (the compiler's vector type, plain
// SSE2 on x86-64); every other byte stays.
void foldAscii(const char* from, char* to, size_t length) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Bytes) <= length; i += sizeof(Bytes)) {
        Bytes bytes;
        std::memcpy(&bytes, from + i, sizeof bytes);
        // All ones in the lanes that hold 'A' to 'Z' (the subtraction wraps everything else above 25).
        const auto upper = reinterpret_cast<Bytes>(static_cast<Bytes>(bytes - 'A') < 26);
        bytes |= upper & 0x20;
        std::memcpy(to + i, &bytes, sizeof bytes);
    }
    for (; i < length; ++i) {
        const char c = from[i];
        to[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
}

size_t countNewlines(const char* from, const char* to) {
    size_t count = 0;
    while (from < to) {
        const void* found = std::memchr(from, '\n', static_cast<size_t>(to - from));
        if (found == nullptr) break;
        ++count;
        from = static_cast<const char*>(found) + 1;
    }
    return count;
}

// A growable byte buffer that, unlike std::string, does not clear what it is about to overwrite.
class ByteBuffer {
public:
    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    void setSize(size_t size) { size_ = size; }
    // Makes room for extra bytes after the current ones.
    void reserveMore(size_t extra) {
        if (size_ + extra <= capacity_) return;
        const size_t capacity = std::max(capacity_ * 2, size_ + extra);
        auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
        bytes_ = std::move(bytes);
        capacity_ = capacity;
    }
    // Drops the first count bytes.
    void consume(size_t count) {
        std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
        size_ -= count;
    }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The bytes of one line kept for its match: a longer line is still searched to its end, but its
// text is cut with a mark. A line as long as the tool executor's whole limit could not be shown
// whole anyway, so the cut changes nothing of what the model sees.
constexpr size_t kMaxLineBytes = kMaxToolOutputBytes;

// Finds the lines of files that hold the needle. Files are read in large blocks, folded once per
// block when the search ignores case, and searched as a whole; only the lines that match are
// cut out. A line ends at LF; a CR just before the LF is not part of it. At most one block and
// kMaxLineBytes of an unfinished line are held, however long a line is.
class LineMatcher {
public:
    LineMatcher(std::string needle, bool caseSensitive) : needle_(std::move(needle)), fold_(!caseSensitive) {
        if (fold_) foldAscii(needle_.data(), needle_.data(), needle_.size());
    }

    // Calls report(line number, line text) for each matching line of the open file, in order;
    // stops early, returning false, when report does, or when keepGoing does before a block.
    template <typename Report, typename KeepGoing>
    bool scanFile(int fd, Report&& report, KeepGoing&& keepGoing) {
        raw_.setSize(0);
        folded_.setSize(0);
        size_t lineNumber = 1;     // of the line that starts the buffer
        std::string longLineHead;  // not empty while the buffer holds only the tail of a long line
        bool longLineMatched = false;
        bool atEnd = false;
        while (!atEnd) {
            if (!keepGoing()) return false;
            const size_t kept = raw_.size();
            raw_.reserveMore(kReadBlock);
            const ssize_t got = ::read(fd, raw_.data() + kept, kReadBlock);
            if (got < 0 && errno == EINTR) continue;
            atEnd = got <= 0;
            const size_t added = got > 0 ? static_cast<size_t>(got) : 0;
            raw_.setSize(kept + added);
            if (fold_) {
                folded_.reserveMore(added);
                foldAscii(raw_.data() + kept, folded_.data() + kept, added);
                folded_.setSize(kept + added);
            }

            if (!longLineHead.empty()) {
                // The long line goes on to the first LF of the new bytes, or to the end of the file.
                const void* newline = std::memchr(raw_.data() + kept, '\n', added);
                if (newline == nullptr && !atEnd) {
                    longLineMatched = longLineMatched || holdsNeedle(raw_.size(), LineEnd::NotYet);
                    keepTail();
                    continue;
                }
                const size_t lineEnd = newline != nullptr
                                           ? static_cast<size_t>(static_cast<const char*>(newline) - raw_.data())
                                           : raw_.size();
                longLineMatched =
                    longLineMatched || holdsNeedle(lineEnd, newline != nullptr ? LineEnd::Newline : LineEnd::FileEnd);
                if (longLineMatched && !report(lineNumber, longLineHead)) return false;
                ++lineNumber;
                longLineHead.clear();
                longLineMatched = false;
                if (newline == nullptr) break;
                consume(lineEnd + 1);
            }

            // Whole lines only; the unfinished last line waits for the next block.
            size_t complete = raw_.size();
            if (!atEnd) {
                const void* lastNewline = ::memrchr(raw_.data(), '\n', raw_.size());
                if (lastNewline == nullptr) {
                    if (raw_.size() > kMaxLineBytes) {
                        longLineHead.assign(raw_.data(), kMaxLineBytes + 1);
                        longLineMatched = holdsNeedle(raw_.size(), LineEnd::NotYet);
                        keepTail();
                    }
                    continue;
                }
                complete = static_cast<size_t>(static_cast<const char*>(lastNewline) - raw_.data()) + 1;
            }
            if (!scanLines(complete, lineNumber, report)) return false;
            consume(complete);
        }
        return true;
    }

private:
    enum class LineEnd { NotYet, Newline, FileEnd };

    // Whether the needle lies within the first `length` buffered bytes of the current line,
    // which end as given. A CR at the very end may yet turn out to precede the LF, so a match
    // that would need it waits for the next block, when the kept tail holds it again.
    bool holdsNeedle(size_t length, LineEnd end) {
        const char* haystack = fold_ ? folded_.data() : raw_.data();
        if (length > 0 && haystack[length - 1] == '\r' && end != LineEnd::FileEnd) --length;
        return findBytes(haystack, length, needle_.data(), needle_.size()) != nullptr;
    }

    // Drops all but the bytes that could still start a match with what comes next.
    void keepTail() {
        if (raw_.size() > needle_.size()) consume(raw_.size() - needle_.size());
    }

    void consume(size_t count) {
        raw_.consume(count);
        if (fold_) folded_.consume(count);
    }

    // Searches the first `length` buffered bytes, which end with a whole line; lineNumber
    // becomes the number of the line that follows them. False when report stopped the scan.
    template <typename Report>
    bool scanLines(size_t length, size_t& lineNumber, Report& report) {
        const char* raw = raw_.data();
        const char* haystack = fold_ ? folded_.data() : raw;
        const char* end = haystack + length;
        const char* lineStart = haystack;  // start of the line numbered lineNumber
        const char* from = haystack;
        while (from < end) {
            const char* found = findBytes(from, static_cast<size_t>(end - from), needle_.data(), needle_.size());
            if (found == nullptr) break;
            const char* hit = found;
            while (const void* newline = std::memchr(lineStart, '\n', static_cast<size_t>(hit - lineStart))) {
                ++lineNumber;
                lineStart = static_cast<const char*>(newline) + 1;
            }
            const void* newline = std::memchr(hit, '\n', static_cast<size_t>(end - hit));
            const char* lineEnd = newline != nullptr ? static_cast<const char*>(newline) : end;
            const char* contentEnd = lineEnd;
            if (newline != nullptr && lineEnd > lineStart && lineEnd[-1] == '\r') --contentEnd;
            if (hit + needle_.size() > contentEnd) {
                from = hit + 1;  // the hit runs over the line's end; look further in the line
                continue;
            }
            const size_t offset = static_cast<size_t>(lineStart - haystack);
            const size_t size = std::min(static_cast<size_t>(contentEnd - lineStart), kMaxLineBytes + 1);
            if (!report(lineNumber, std::string(raw + offset, size))) return false;
            if (newline == nullptr) {
                ++lineNumber;
                return true;
            }
            ++lineNumber;
            lineStart = from = lineEnd + 1;
        }
        lineNumber += countNewlines(lineStart, end);
        return true;
    }

    std::string needle_;
    bool fold_;
    ByteBuffer raw_;
    ByteBuffer folded_;
};

// One search: a depth-first walk that enters each directory once, reads each regular file that
// the file tools would also read, and leaves out the kernel's file systems, whose files are
// made up on reading (some endless, some huge). It stops at its bounds with a mark.
class SearchWalk {
public:
    SearchWalk(LineMatcher& matcher, WalkOutput& output, const SearchBounds& bounds)
        : matcher_(matcher),
          output_(output),
          bounds_(bounds),
          entries_left_(bounds.maxEntries),
          deadline_(bounds.now() + bounds.maxTime) {}

    void run(const std::string& path) {
        // A file given as the path is searched itself, also one of the kernel's (/proc/meminfo):
        // it was asked for, and the time bound ends an endless one.
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            if (S_ISREG(info.st_mode) && !isBlockedPath(path)) file(path, true);
        } else {
            directory(path, absoluteForm(path));
        }
        if (cut_) output_.add(walkCutMark(bounds_.maxEntries));
        if (timed_out_) output_.add(timeCutMark());
    }

private:
    // The path made absolute, "." and ".." resolved, without a final "/" (the root is empty), to
    // which the walk joins the names below it: each file is judged by that form, found once.
    static std::string absoluteForm(const std::string& path) {
        std::error_code ec;
        std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
        if (ec) absolute = path;
        while (!absolute.empty() && absolute.back() == '/') absolute.pop_back();
        return absolute;
    }

    // False once the walk should stop. absolute: the directory's absolute form (absoluteForm).
    bool directory(const std::string& path, const std::string& absolute) {
        const auto listing = readDirectory(path);
        if (!listing || listing->onKernelFileSystem || !visited_.enter(listing->identity) ||
            blocked_.contains(listing->identity.device, listing->identity.inode))
            return true;
        for (const DirectoryEntry& entry : listing->entries) {
            if (entries_left_ == 0) {
                cut_ = true;
                return false;
            }
            if (!inTime()) return false;
            --entries_left_;
            const std::string entryPath = joinPath(path, entry.name);
            const std::string entryAbsolute = joinPath(absolute, entry.name);
            if (entry.isDirectory) {
                if (!directory(entryPath, entryAbsolute)) return false;
            } else if (entry.isRegularFile && !beginsWithBlockedPath(entryAbsolute)) {
                if (!file(entryPath)) return false;
            }
        }
        return true;
    }

    bool file(const std::string& path, bool named = false) {
        // Non-blocking open and the checks on the open file keep pipes, devices and, unless the
        // file was named, the kernel's made-up files out, also those reached through a link
        // (/proc/self/pagemap).
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat info {};
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || blocked_.contains(info) ||
            (!named && isOnKernelFileSystem(fd.get())))
            return true;
        std::string shownPath;  // shown once per file, when it first matches
        const bool finished = matcher_.scanFile(
            fd.get(),
            [&](size_t line, const std::string& content) {
                if (shownPath.empty()) shownPath = showPath(path);
                return output_.add({{"file", shownPath},
                                    {"line", line},
                                    {"content", toValidUtf8(truncateOutput(content, kMaxLineBytes))}});
            },
            [&] { return inTime(); });
        return finished;
    }

    bool inTime() {
        if (!timed_out_ && bounds_.now() >= deadline_) timed_out_ = true;
        return !timed_out_;
    }

    nlohmann::json timeCutMark() const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bounds_.maxTime).count();
        return {{"truncated", "Stopped after " + std::to_string(seconds) + " seconds; the result is incomplete"}};
    }

    LineMatcher& matcher_;
    WalkOutput& output_;
    const SearchBounds& bounds_;
    BlockedFiles blocked_;
    VisitedDirectories visited_;
    size_t entries_left_;
    std::chrono::steady_clock::time_point deadline_;
    bool cut_ = false;
    bool timed_out_ = false;
};

void search(const nlohmann::json& args, WalkOutput& output, const SearchBounds& bounds) {
    const std::string shown = args.value("path", std::string("."));
    std::string pattern = args.value("pattern", std::string());
    const bool caseSensitive = args.value("case_sensitive", false);
    const std::optional<std::string> path = toolPath(shown);
    if (pattern.empty() || !path) return;
    LineMatcher matcher(std::move(pattern), caseSensitive);
    SearchWalk(matcher, output, bounds).run(*path);
}

}  // namespace

nlohmann::json searchFilesTool(const nlohmann::json& args, const SearchBounds& bounds) {
    CollectedWalkOutput output;
    search(args, output, bounds);
    return std::move(output.elements);
}

nlohmann::json searchFilesTool(const nlohmann::json& args, size_t maxEntries) {
    SearchBounds bounds;
    bounds.maxEntries = maxEntries;
    return searchFilesTool(args, bounds);
}

std::string searchToolHandler(const nlohmann::json& args) {
    StreamedWalkOutput output;
    search(args, output, SearchBounds());
    return output.finish();
}
