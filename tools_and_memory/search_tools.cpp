#include "tools_and_memory/search_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory_walk.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kReadBlock = 1 << 20;

// Lowers the ASCII letters A to Z, eight bytes at a time; every other byte stays.
void foldAscii(const char* from, char* to, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, from + i, 8);
        const std::uint64_t low7 = word & 0x7F7F7F7F7F7F7F7FULL;
        const std::uint64_t aboveZ = low7 + 0x2525252525252525ULL;  // high bit set from 'Z' + 1
        const std::uint64_t fromA = low7 + 0x3F3F3F3F3F3F3F3FULL;   // high bit set from 'A'
        const std::uint64_t upper = (fromA ^ aboveZ) & ~word & 0x8080808080808080ULL;
        word |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
        std::memcpy(to + i, &word, 8);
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

// Finds the lines of files that hold the needle. Files are read in large blocks, folded once per
// block when the search ignores case, and searched as a whole; only the lines that match are
// cut out. A line ends at LF; a CR just before the LF is not part of it.
class LineMatcher {
public:
    LineMatcher(std::string needle, bool caseSensitive) : needle_(std::move(needle)), fold_(!caseSensitive) {
        if (fold_) foldAscii(needle_.data(), needle_.data(), needle_.size());
    }

    void scanFile(const std::string& path, nlohmann::json& matches) {
        // Non-blocking open and the check on the open file keep pipes and devices out.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat info {};
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;

        raw_.setSize(0);
        folded_.setSize(0);
        size_t lineNumber = 1;  // of the line that starts the buffer
        bool atEnd = false;
        while (!atEnd) {
            const size_t kept = raw_.size();
            raw_.reserveMore(kReadBlock);
            const ssize_t got = ::read(fd.get(), raw_.data() + kept, kReadBlock);
            if (got < 0 && errno == EINTR) continue;
            atEnd = got <= 0;
            const size_t added = got > 0 ? static_cast<size_t>(got) : 0;
            raw_.setSize(kept + added);
            if (fold_) {
                folded_.reserveMore(added);
                foldAscii(raw_.data() + kept, folded_.data() + kept, added);
                folded_.setSize(kept + added);
            }
            // Whole lines only; the unfinished last line waits for the next block.
            size_t complete = raw_.size();
            if (!atEnd) {
                const void* lastNewline = ::memrchr(raw_.data() + kept, '\n', added);
                if (lastNewline == nullptr) continue;
                complete = static_cast<size_t>(static_cast<const char*>(lastNewline) - raw_.data()) + 1;
            }
            lineNumber = scanLines(complete, path, lineNumber, matches);
            raw_.consume(complete);
            if (fold_) folded_.consume(complete);
        }
    }

private:
    // Searches the first `length` buffered bytes, which end with a whole line; returns the
    // number of the line that follows them.
    size_t scanLines(size_t length, const std::string& path, size_t lineNumber, nlohmann::json& matches) {
        const char* raw = raw_.data();
        const char* haystack = fold_ ? folded_.data() : raw;
        const char* end = haystack + length;
        const char* lineStart = haystack;  // start of the line numbered lineNumber
        const char* from = haystack;
        while (from < end) {
            const void* found = ::memmem(from, static_cast<size_t>(end - from), needle_.data(), needle_.size());
            if (found == nullptr) break;
            const char* hit = static_cast<const char*>(found);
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
            matches.push_back({{"file", path},
                               {"line", lineNumber},
                               {"content", std::string(raw + offset, static_cast<size_t>(contentEnd - lineStart))}});
            if (newline == nullptr) return lineNumber + 1;
            ++lineNumber;
            lineStart = from = lineEnd + 1;
        }
        return lineNumber + countNewlines(lineStart, end);
    }

    std::string needle_;
    bool fold_;
    ByteBuffer raw_;
    ByteBuffer folded_;
};

void searchDirectory(const std::string& path, const WalkAncestry& above, LineMatcher& matcher, nlohmann::json& matches) {
    const auto listing = readDirectory(path);
    if (!listing || above.contains(listing->identity)) return;
    const WalkAncestry here = above.through(listing->identity);
    for (const DirectoryEntry& entry : listing->entries) {
        const std::string entryPath = joinPath(path, entry.name);
        if (entry.isDirectory) {
            searchDirectory(entryPath, here, matcher, matches);
        } else if (entry.isRegularFile) {
            matcher.scanFile(entryPath, matches);
        }
    }
}

}  // namespace

nlohmann::json searchFilesTool(const nlohmann::json& args) {
    const std::string path = args.value("path", std::string("."));
    std::string pattern = args.value("pattern", std::string());
    const bool caseSensitive = args.value("case_sensitive", false);
    nlohmann::json matches = nlohmann::json::array();
    if (pattern.empty()) return matches;
    LineMatcher matcher(std::move(pattern), caseSensitive);
    searchDirectory(path, WalkAncestry(), matcher, matches);
    return matches;
}

std::string searchToolHandler(const nlohmann::json& args) {
    return searchFilesTool(args).dump();
}
