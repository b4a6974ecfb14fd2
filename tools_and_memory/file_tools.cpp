#include "tools_and_memory/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atomic_replace.h"
#include "platform/directory_walk.h"
#include "platform/json_int.h"
#include "platform/open_without_waiting.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"
#include "platform/write_all.h"
#include "tools_and_memory/path_policy.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"
#include "tools_and_memory/walk_output.h"

using nlohmann::json;

namespace {

const char* const kBlockedText = "Error: Path is in blocked list";

// A file opened for reading; directories count as files that cannot be opened.
UniqueFd openForReading(const std::string& path, struct stat& info) {
    UniqueFd fd = openWithoutWaiting(path, O_RDONLY);
    if (fd.valid() && (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))) fd.reset();
    return fd;
}

// Reads up to count bytes from offset; stops early at the end of the file.
std::string readAt(int fd, std::int64_t offset, std::int64_t count) {
    std::string text(static_cast<std::size_t>(count), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::pread(fd, text.data() + done, text.size() - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

// Bytes from offset to the end of the file, counted by reading, at most limit; nullopt when
// there are more. For files whose size the kernel makes up (those of /proc say 0).
std::optional<std::int64_t> countBytesFrom(int fd, std::int64_t offset, std::int64_t limit) {
    std::vector<char> block(1 << 16);
    std::int64_t counted = 0;
    while (counted <= limit) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset + counted));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return counted;
        counted += got;
    }
    return std::nullopt;
}

// How much of a file of made-up size read_file counts past what it shows before it stops
// counting: /proc/self/pagemap alone would take hours.
constexpr std::int64_t kMaxCountedBytes = std::int64_t{64} << 20;

// Beyond any file's end; keeps the positions computed from an offset within 64 bits.
constexpr std::int64_t kMaxFileOffset = std::int64_t{1} << 62;

// Closes and reports a failure that only shows at close (a deferred write error).
bool closeChecked(UniqueFd& fd) { return ::close(fd.release()) == 0; }

enum class WriteOutcome { Written, NotOpened, NotWritten, Blocked };

// The entry that a path finally names (every link on the way followed), with its directory
// open, so that the checks and the write act on one directory whatever is renamed meanwhile.
struct WriteTarget {
    std::string resolved;
    UniqueFd dir;
    std::string name;
};

std::optional<WriteTarget> openWriteTarget(const std::string& path) {
    std::optional<std::string> resolved = resolveFinalPath(path);
    if (!resolved) return std::nullopt;  // refused as the system refuses it, not taken as written
    WriteTarget target;
    target.resolved = std::move(*resolved);
    const std::size_t last = target.resolved.rfind('/');
    target.name = target.resolved.substr(last + 1);
    if (target.name.empty()) return std::nullopt;
    const std::string dir = last == 0 ? "/" : target.resolved.substr(0, last);
    target.dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir.valid()) return std::nullopt;
    return target;
}

// Puts content in place of the file at path so that it stays the file others share
// (replaceKeepingFile): a full disk or any other failure leaves the old file as it was. A device
// or pipe is written as it stands.
WriteOutcome replaceFile(const std::string& path, std::string_view content) {
    std::optional<WriteTarget> target = openWriteTarget(path);
    if (!target) return WriteOutcome::NotOpened;
    const int dir = target->dir.get();
    if (!isEntryAllowed(dir, target->name)) return WriteOutcome::Blocked;
    struct stat old {};
    const bool exists = ::fstatat(dir, target->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(old.st_mode)) return WriteOutcome::NotOpened;
    if (exists && S_ISREG(old.st_mode)) {
        switch (replaceKeepingFile(dir, target->name, content, old, isOpenedFileAllowed)) {
            case KeepingReplaceResult::Written: return WriteOutcome::Written;
            case KeepingReplaceResult::NotAllowed:
            case KeepingReplaceResult::NotOpened: return WriteOutcome::NotOpened;
            case KeepingReplaceResult::Refused: return WriteOutcome::Blocked;
            case KeepingReplaceResult::NotWritten: return WriteOutcome::NotWritten;
        }
    }
    if (exists && !S_ISLNK(old.st_mode)) {
        UniqueFd fd = openWithoutWaiting(target->resolved, O_WRONLY);
        if (!fd.valid()) return WriteOutcome::NotOpened;
        if (!isOpenedFileAllowed(fd.get())) return WriteOutcome::Blocked;
        const bool written = writeAll(fd.get(), content);
        return closeChecked(fd) && written ? WriteOutcome::Written : WriteOutcome::NotWritten;
    }

    // A new file, or a link swapped in meanwhile, which is replaced and never written through.
    switch (atomicReplace(dir, target->name, content, nullptr)) {
        case AtomicReplaceResult::Replaced: return WriteOutcome::Written;
        case AtomicReplaceResult::NotCreated:
            return errno == EACCES || errno == EPERM ? WriteOutcome::NotOpened : WriteOutcome::NotWritten;
        case AtomicReplaceResult::NotWritten:
        case AtomicReplaceResult::NotAlike: break;
    }
    return WriteOutcome::NotWritten;
}

// Appends content; when that fails, the file is cut back to its old length, and a file that
// the append created is removed.
WriteOutcome appendToFile(const std::string& path, std::string_view content) {
    bool created = false;
    UniqueFd fd = openWithoutWaiting(path, O_WRONLY | O_APPEND);
    if (!fd.valid() && errno == ENOENT) {
        fd = openWithoutWaiting(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        created = fd.valid();
    }
    if (!fd.valid()) return WriteOutcome::NotOpened;
    if (!isOpenedFileAllowed(fd.get())) return WriteOutcome::Blocked;
    struct stat before {};
    const bool regular = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
    if (writeAll(fd.get(), content) && (!regular || ::fsync(fd.get()) == 0) && closeChecked(fd))
        return WriteOutcome::Written;
    if (fd.valid() && regular) (void)::ftruncate(fd.get(), before.st_size);
    fd.reset();
    if (created) ::unlink(path.c_str());
    return WriteOutcome::NotWritten;
}

// The backup of a file about to be patched: D/.backup/N beside it, "./.backup/N" for a bare
// name, with the file's own mode and owner (a private file's backup stays private). It replaces
// whatever stood there (an earlier backup, or a link planted in its place), never writing
// through it. A ".backup" that is a link, or a backup path that is blocked, gets no backup.
// Failures are ignored; the patch goes on.
void writeBackup(const std::string& path, const std::string& content, const struct stat& file) {
    const std::size_t last = path.rfind('/');
    const std::string dir = last == std::string::npos ? "." : path.substr(0, last);
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    const std::string backupDir = dir + "/.backup";
    if (!ToolRegistry::isPathAllowed(backupDir + "/" + name)) return;
    ensureParentDirectories(backupDir);
    ::mkdir(backupDir.c_str(), 0777);
    const UniqueFd dirFd(::open(backupDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.valid()) (void)atomicReplace(dirFd.get(), name, content, &file);
}

// An optional whole-number argument, 64 bits wide so that offsets into large files work. A
// number outside that range (1e300) is refused; fractions are cut toward zero, true and false
// read as 1 and 0, and other types fail as value() does.
std::optional<std::int64_t> int64Argument(const json& args, const char* key, std::int64_t fallback) {
    const auto found = args.find(key);
    if (found == args.end()) return fallback;
    return truncatedInt64(*found);
}

// A read_file call's arguments, checked.
struct ReadRequest {
    std::string shown;                // the path as given, for the error texts
    std::optional<std::string> path;  // nullopt when no file can have that name
    std::int64_t offset = 0;          // a negative offset reads from the start
    std::int64_t limit = 0;           // 0 or less: no limit
    std::int64_t maxChars = 0;        // what is shown at most
};

// Reads the arguments in the order their errors are reported; returns the refusal text when
// one is refused.
std::optional<std::string> readRequest(const json& args, int maxFileReadChars, ReadRequest& request) {
    request.shown = args.value("path", std::string());
    if (request.shown.empty()) return "Error: path is required";
    request.path = toolPath(request.shown);
    if (request.path && !ToolRegistry::isPathAllowed(*request.path)) return kBlockedText;
    const std::optional<std::int64_t> offset = int64Argument(args, "offset", 0);
    if (!offset) return "Error: offset is out of range";
    const std::optional<std::int64_t> limit = int64Argument(args, "limit", 0);
    if (!limit) return "Error: limit is out of range";
    request.offset = std::max<std::int64_t>(*offset, 0);
    request.limit = *limit;
    // The tool executor passes no more than its limit on; a larger setting would only have the
    // note cut off.
    request.maxChars = std::min<std::int64_t>(static_cast<std::uint32_t>(maxFileReadChars), kMaxToolOutputBytes);
    return std::nullopt;
}

// The bytes asked for, with up to three before and six after them, so that characters cut at
// either end are seen whole.
struct ReadWindow {
    std::string bytes;
    std::int64_t start = 0;  // the file position of the first byte
    std::int64_t lead = 0;   // bytes before the offset

    // Bytes from the offset on (at least that many are in the file).
    std::int64_t available() const { return static_cast<std::int64_t>(bytes.size()) - lead; }
    // Where a page of count bytes from the offset ends, moved to the end of a character it cuts.
    std::size_t endAfter(std::int64_t count) const {
        const auto at = static_cast<std::size_t>(lead + count);
        return at < bytes.size() ? characterEndAt(bytes, at) : bytes.size();
    }
    // The bytes of a page, as read.
    std::string_view text(std::size_t begin, std::size_t end) const {
        return std::string_view(bytes).substr(begin, end - begin);
    }
    // How many bytes from the offset a page ending at end shows.
    std::int64_t shownBytes(std::size_t end) const { return static_cast<std::int64_t>(end) - lead; }
};

// The file is read to its end, not to the size that stat gives: the kernel's files say 0.
ReadWindow readWindow(int fd, const ReadRequest& request) {
    ReadWindow window;
    window.lead = std::min<std::int64_t>(request.offset, 3);
    window.start = request.offset - window.lead;
    const std::int64_t wanted = request.limit > 0 ? std::min(request.limit, request.maxChars) : request.maxChars;
    window.bytes = readAt(fd, request.offset - window.lead, window.lead + wanted + 6);
    return window;
}

// Where a page starts and where the limit and the maximum would end it.
struct PageBounds {
    std::size_t begin;
    std::size_t rangeEnd;  // the limit's end, or the window's end without a limit
    std::size_t maxEnd;
};

// An offset inside a character starts at the next one; a limit that ends inside one takes it
// whole, so that pages read with offset += limit hold every character once. The maximum cuts
// the same way, so that paging with any limit up to it loses nothing.
PageBounds pageBounds(const ReadWindow& window, const ReadRequest& request) {
    PageBounds page{};
    page.begin = characterEndAt(window.bytes, static_cast<std::size_t>(window.lead));
    page.rangeEnd = request.limit > 0 ? window.endAfter(request.limit) : window.bytes.size();
    page.maxEnd = std::max(page.begin, window.endAfter(request.maxChars));
    return page;
}

// The whole range, when it is within the maximum and passes the tool executor uncut.
std::optional<std::string> wholeRange(const ReadWindow& window, const PageBounds& page) {
    if (page.rangeEnd > page.maxEnd) return std::nullopt;
    std::string text(window.text(page.begin, page.rangeEnd));
    // Decoding bytes that are not UTF-8 lengthens the text; then it may not fit after all.
    const std::string shownText = toValidUtf8(text);
    if (keptToolOutputBytes(shownText) != shownText.size()) return std::nullopt;
    return text;
}

// Bytes from the offset to the end of the range, for the note on what a cut page hides;
// nullopt when a file of made-up size goes on past what is worth counting.
std::optional<std::int64_t> rangeBytes(int fd, const struct stat& info, const ReadRequest& request,
                                       std::int64_t available) {
    const std::int64_t limit = request.limit;
    std::optional<std::int64_t> total;
    if (!isOnKernelFileSystem(fd) && info.st_size > 0) {
        total = std::max<std::int64_t>(info.st_size - request.offset, available);
    } else {
        const std::int64_t rangeLeft = limit > 0 ? std::max<std::int64_t>(limit - available, 0) : kMaxCountedBytes;
        const std::int64_t counted = std::min(rangeLeft, kMaxCountedBytes);
        const std::optional<std::int64_t> rest = countBytesFrom(fd, request.offset + available, counted);
        if (rest) {
            total = available + *rest;
        } else if (limit > 0 && counted == rangeLeft) {
            total = limit;  // the file goes on past the end of the range
        }
    }
    if (total && limit > 0) total = std::min(*total, limit);
    return total;
}

// The note after a cut page, saying how much of the range it hides and where to read on: a page
// of text that grows when it is decoded (bytes that are not UTF-8) can end well before its limit.
std::string truncationNote(const std::optional<std::int64_t>& total, const ReadWindow& window, std::size_t cut) {
    const std::string hidden =
        total ? std::to_string(*total - window.shownBytes(cut)) : "more than " + std::to_string(kMaxCountedBytes);
    const std::int64_t readOn = window.start + static_cast<std::int64_t>(cut);
    return "\n... (truncated, " + hidden + " chars hidden; read on from offset " + std::to_string(readOn) + ")";
}

// The text and its note must pass the tool executor whole, as UTF-8: the text gives way.
std::string cutPageWithNote(const ReadWindow& window, const PageBounds& page,
                            const std::optional<std::int64_t>& total) {
    std::size_t cut = std::min(page.rangeEnd, page.maxEnd);
    std::string note = truncationNote(total, window, cut);
    while (true) {
        const std::size_t fits =
            page.begin + prefixFittingAsUtf8(window.text(page.begin, cut), kMaxToolOutputBytes - note.size());
        if (fits == cut) break;
        cut = fits;
        note = truncationNote(total, window, cut);  // a longer count may take another byte
    }
    return std::string(window.text(page.begin, cut)) + note;
}

}  // namespace

std::string readFileTool(const json& args, int maxFileReadChars) {
    ReadRequest request;
    if (std::optional<std::string> refusal = readRequest(args, maxFileReadChars, request)) return *refusal;

    struct stat info {};
    UniqueFd fd = request.path ? openForReading(*request.path, info) : UniqueFd();
    if (!fd.valid()) return "Error: Could not open file: " + request.shown;
    if (!isOpenedFileAllowed(fd.get())) return kBlockedText;
    if (!S_ISREG(info.st_mode)) return "";  // devices and pipes: no content of a file to show
    if (request.offset > kMaxFileOffset) return "";

    const ReadWindow window = readWindow(fd.get(), request);
    if (window.available() <= 0) return "";
    const PageBounds page = pageBounds(window, request);
    if (std::optional<std::string> text = wholeRange(window, page)) return *text;
    // More than is shown: the note counts the rest of the range.
    return cutPageWithNote(window, page, rangeBytes(fd.get(), info, request, window.available()));
}

std::string writeFileTool(const json& args) {
    const std::string shown = args.value("path", std::string());
    if (shown.empty()) return "Error: path is required";
    const std::optional<std::string> path = toolPath(shown);
    if (path && !ToolRegistry::isPathAllowed(*path)) return kBlockedText;
    const std::string content = args.value("content", std::string());
    const bool append = args.value("append", false);
    if (!path) return "Error: Could not open file for writing: " + shown;

    ensureParentDirectories(*path);
    switch (append ? appendToFile(*path, content) : replaceFile(*path, content)) {
        case WriteOutcome::Written: return "Success";
        case WriteOutcome::NotOpened: return "Error: Could not open file for writing: " + shown;
        case WriteOutcome::Blocked: return kBlockedText;
        case WriteOutcome::NotWritten: break;
    }
    return "Error: Could not write to file: " + shown;
}

std::string createFileTool(const json& args) {
    const std::string shown = args.value("path", std::string());
    if (shown.empty()) return "Error: path is required";
    const std::optional<std::string> path = toolPath(shown);
    if (path && !ToolRegistry::isPathAllowed(*path)) return kBlockedText;
    // Read before anything is made, so that a call that fails leaves no file behind.
    const std::string content = args.value("content", std::string());
    if (!path) return "Error: Could not create file: " + shown;

    // Anything there but a directory is an existing file, readable or not; a directory falls
    // through to the exclusive create below, which refuses it.
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return "Error: File already exists: " + shown;

    ensureParentDirectories(*path);
    // Exclusive, so that a file that appeared in the meantime is never emptied.
    UniqueFd fd = openWithoutWaiting(*path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd.valid()) return "Error: Could not create file: " + shown;

    const bool written = writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    if (!closeChecked(fd) || !written) {
        ::unlink(path->c_str());  // a half-written file would make a retry say that it exists
        return "Error: Could not write to file: " + shown;
    }
    return "Created.";
}

std::string removeFileTool(const json& args) {
    const std::string shown = args.value("path", std::string());
    if (shown.empty()) return "Error: path is required";
    const std::optional<std::string> path = toolPath(shown);
    if (path && !ToolRegistry::isPathAllowed(*path)) return kBlockedText;
    if (!path) return "Error: Path does not exist: " + shown;

    // The entry itself, inside its directory as opened: a symbolic link is removed, never what
    // it points to, and a directory link swapped meanwhile cannot lead to a blocked file.
    std::string entry = *path;
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    const std::size_t last = entry.rfind('/');
    const std::string dir = last == std::string::npos ? "." : last == 0 ? "/" : entry.substr(0, last);
    const std::string name = last == std::string::npos ? entry : entry.substr(last + 1);
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!dirFd.valid() || ::fstatat(dirFd.get(), name.empty() ? "." : name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return "Error: Path does not exist: " + shown;
    if (!isEntryAllowed(dirFd.get(), name)) return kBlockedText;
    if (::unlinkat(dirFd.get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return "Error: Could not remove: " + shown;
    return "Removed.";
}

std::string patchTool(const json& args) {
    const std::string shown = args.value("path", std::string());
    const std::string oldString = args.value("old_string", std::string());
    const std::string newString = args.value("new_string", std::string());
    const bool all = args.value("all", false);
    if (shown.empty() || oldString.empty()) return "Error: path and old_string are required";
    const std::optional<std::string> path = toolPath(shown);
    if (path && !ToolRegistry::isPathAllowed(*path)) return kBlockedText;

    // Devices and pipes count as unreadable: some never end (/dev/urandom), some wait for a writer.
    struct stat info {};
    const UniqueFd fd = path ? openForReading(*path, info) : UniqueFd();
    if (!fd.valid()) return "Error: Could not open file: " + shown;
    if (!isOpenedFileAllowed(fd.get())) return kBlockedText;
    std::string original;
    std::string cause;
    if (!readOpenedRegularFile(fd.get(), original, cause)) return "Error: Could not open file: " + shown;
    std::size_t at = original.find(oldString);
    if (at == std::string::npos) return "Error: old_string not found in file (exact match required)";

    writeBackup(*path, original, info);

    std::string updated = original;
    int count = 0;
    do {
        updated.replace(at, oldString.size(), newString);
        ++count;
        at = updated.find(oldString, at + newString.size());  // inserted text is never searched
    } while (all && at != std::string::npos);

    switch (replaceFile(*path, updated)) {
        case WriteOutcome::Written: return "Patched " + std::to_string(count) + " occurrence(s).";
        case WriteOutcome::Blocked: return kBlockedText;
        case WriteOutcome::NotOpened:
        case WriteOutcome::NotWritten: break;
    }
    return "Error: Could not write to file: " + shown;
}

namespace {

// Lists depth first, the most recently found subdirectory first. Links are followed, but each
// directory is entered once, so a link web (/sys) cannot make the walk go round; after
// maxEntries entries the listing stops with a mark.
void listDirectory(const std::string& path, bool recursive, WalkOutput& output, std::size_t maxEntries) {
    VisitedDirectories visited;
    std::size_t entriesLeft = maxEntries;
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        // The empty path names the root, whose entries then read "/name".
        const std::optional<DirectoryListing> listing = readDirectory(current.empty() ? "/" : current);
        if (!listing || !visited.enter(listing->identity)) continue;
        for (const DirectoryEntry& entry : listing->entries) {
            if (entriesLeft == 0) {
                output.add(walkCutMark(maxEntries));
                return;
            }
            --entriesLeft;
            std::string entryPath = joinPath(current, entry.name);
            // A name that is not UTF-8 (a Latin-1 file name) is shown in the form that the
            // file tools read back as that same file.
            const std::string shown = showPath(entryPath);
            const bool more = entry.isDirectory ? output.add({{"type", "dir"}, {"path", shown}})
                                                : output.add({{"type", "file"}, {"path", shown}, {"size", entry.size}});
            if (!more) return;
            if (entry.isDirectory && recursive) stack.push_back(std::move(entryPath));
        }
    }
}

}  // namespace

namespace {

// list_dir's arguments; false when the path is blocked. A path that cannot name a file lists
// nothing, as a missing one does.
bool listArguments(const json& args, std::optional<std::string>& path, bool& recursive) {
    const std::string shown = args.value("path", std::string("."));
    path = toolPath(shown);
    if (path && !ToolRegistry::isPathAllowed(*path)) return false;
    recursive = args.value("recursive", false);
    return true;
}

}  // namespace

json listDirTool(const json& args, std::size_t maxEntries) {
    std::optional<std::string> path;
    bool recursive = false;
    if (!listArguments(args, path, recursive)) return json{{"error", "Path is in blocked list"}};
    CollectedWalkOutput output;
    if (path) listDirectory(*path, recursive, output, maxEntries);
    return std::move(output.elements);
}

std::string listDirToolHandler(const json& args) {
    std::optional<std::string> path;
    bool recursive = false;
    if (!listArguments(args, path, recursive)) return json{{"error", "Path is in blocked list"}}.dump();
    StreamedWalkOutput output;
    if (path) listDirectory(*path, recursive, output, kMaxWalkEntries);
    return output.finish();
}
