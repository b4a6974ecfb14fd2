#include "tools_and_memory/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/json_int.h"
#include "platform/open_without_waiting.h"
#include "platform/regular_file.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"
#include "platform/write_all.h"
#include "tools_and_memory/path_policy.h"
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

// Closes and reports a failure that only shows at close (a deferred write error).
bool closeChecked(UniqueFd& fd) { return ::close(fd.release()) == 0; }

enum class WriteOutcome { Written, NotOpened, NotWritten };

WriteOutcome writeFile(const std::string& path, int openFlags, std::string_view content) {
    UniqueFd fd = openWithoutWaiting(path, O_WRONLY | openFlags);
    if (!fd.valid()) return WriteOutcome::NotOpened;
    const bool written = writeAll(fd.get(), content);
    const bool closed = closeChecked(fd);
    return written && closed ? WriteOutcome::Written : WriteOutcome::NotWritten;
}

// Overwrites the file in place and only then cuts it to length, so that the blocks of the old
// content stay allocated; when the new content cannot be written the old content is put back.
bool overwriteFileInPlace(const std::string& path, const std::string& original, const std::string& updated) {
    UniqueFd fd = openWithoutWaiting(path, O_WRONLY | O_CREAT);
    if (!fd.valid()) return false;
    const bool written =
        writeAll(fd.get(), updated, 0) && ::ftruncate(fd.get(), static_cast<off_t>(updated.size())) == 0;
    if (!written) {
        if (writeAll(fd.get(), original, 0)) (void)::ftruncate(fd.get(), static_cast<off_t>(original.size()));
        return false;
    }
    return closeChecked(fd);
}

// Writes content under a fresh name in the directory and renames it over name, so that
// whatever stood there (an earlier backup, or a link planted in its place) is replaced and
// never written through.
void replaceInDirectory(int dirFd, const std::string& name, const std::string& content) {
    std::string fresh;
    UniqueFd fd = createFreshFile(dirFd, "." + name + ".", ".tmp", fresh);
    if (!fd.valid()) return;
    const bool written = writeAll(fd.get(), content);
    if (!closeChecked(fd) || !written || ::renameat(dirFd, fresh.c_str(), dirFd, name.c_str()) != 0)
        ::unlinkat(dirFd, fresh.c_str(), 0);
}

// The backup of a file about to be patched: D/.backup/N beside it, "./.backup/N" for a bare
// name. A ".backup" that is a link, or a backup path that is blocked, gets no backup. Failures
// are ignored; the patch goes on.
void writeBackup(const std::string& path, const std::string& content) {
    const std::size_t last = path.rfind('/');
    const std::string dir = last == std::string::npos ? "." : path.substr(0, last);
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    const std::string backupDir = dir + "/.backup";
    if (!ToolRegistry::isPathAllowed(backupDir + "/" + name)) return;
    ensureParentDirectories(backupDir);
    ::mkdir(backupDir.c_str(), 0777);
    const UniqueFd dirFd(::open(backupDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.valid()) replaceInDirectory(dirFd.get(), name, content);
}

// An optional whole-number argument. A number outside the int range (1e300) is refused: the
// conversion would be undefined. Fractions are cut toward zero; other types fail as value() does.
std::optional<int> intArgument(const json& args, const char* key, int fallback) {
    const auto found = args.find(key);
    if (found == args.end()) return fallback;
    return truncatedInt(*found);
}

}  // namespace

std::string readFileTool(const json& args, int maxFileReadChars) {
    const std::string path = args.value("path", std::string());
    if (path.empty()) return "Error: path is required";
    if (!ToolRegistry::isPathAllowed(path)) return kBlockedText;
    const std::optional<int> offsetValue = intArgument(args, "offset", 0);
    if (!offsetValue) return "Error: offset is out of range";
    const std::optional<int> limitValue = intArgument(args, "limit", 0);
    if (!limitValue) return "Error: limit is out of range";
    const int offsetArg = *offsetValue;
    const int limitArg = *limitValue;
    const std::uint64_t maxChars = static_cast<std::uint32_t>(maxFileReadChars);

    struct stat info {};
    UniqueFd fd = openForReading(path, info);
    if (!fd.valid()) return "Error: Could not open file: " + path;

    // Sizes are 64-bit so that large files read correctly; a negative offset reads from the start.
    const std::int64_t size = S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
    const std::int64_t offset = std::max(offsetArg, 0);
    if (offset >= size) return "";
    std::int64_t count = size - offset;
    if (limitArg > 0) count = std::min<std::int64_t>(limitArg, count);

    // Only what is shown is read; the rest is counted.
    if (static_cast<std::uint64_t>(count) <= maxChars) return readAt(fd.get(), offset, count);
    std::string text = readAt(fd.get(), offset, static_cast<std::int64_t>(maxChars));
    if (text.size() < maxChars) return text;  // the file shrank while it was read
    return text + "\n... (truncated, " + std::to_string(count - static_cast<std::int64_t>(maxChars)) + " chars hidden)";
}

std::string writeFileTool(const json& args) {
    const std::string path = args.value("path", std::string());
    if (path.empty()) return "Error: path is required";
    if (!ToolRegistry::isPathAllowed(path)) return kBlockedText;
    const std::string content = args.value("content", std::string());
    const bool append = args.value("append", false);

    ensureParentDirectories(path);
    switch (writeFile(path, O_CREAT | (append ? O_APPEND : O_TRUNC), content)) {
        case WriteOutcome::Written: return "Success";
        case WriteOutcome::NotOpened: return "Error: Could not open file for writing: " + path;
        case WriteOutcome::NotWritten: break;
    }
    return "Error: Could not write to file: " + path;
}

std::string createFileTool(const json& args) {
    const std::string path = args.value("path", std::string());
    if (path.empty()) return "Error: path is required";
    if (!ToolRegistry::isPathAllowed(path)) return kBlockedText;

    // Anything there but a directory is an existing file, readable or not; a directory falls
    // through to the exclusive create below, which refuses it.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return "Error: File already exists: " + path;

    ensureParentDirectories(path);
    // Exclusive, so that a file that appeared in the meantime is never emptied.
    UniqueFd fd = openWithoutWaiting(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd.valid()) return "Error: Could not create file: " + path;

    const std::string content = args.value("content", std::string());
    const bool written = writeAll(fd.get(), content);
    if (!closeChecked(fd) || !written) return "Error: Could not write to file: " + path;
    return "Created.";
}

std::string removeFileTool(const json& args) {
    const std::string path = args.value("path", std::string());
    if (path.empty()) return "Error: path is required";
    if (!ToolRegistry::isPathAllowed(path)) return kBlockedText;

    // The entry itself: a symbolic link is removed, never what it points to.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "Error: Path does not exist: " + path;
    const int rc = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) return "Error: Could not remove: " + path;
    return "Removed.";
}

std::string patchTool(const json& args) {
    const std::string path = args.value("path", std::string());
    const std::string oldString = args.value("old_string", std::string());
    const std::string newString = args.value("new_string", std::string());
    const bool all = args.value("all", false);
    if (path.empty() || oldString.empty()) return "Error: path and old_string are required";
    if (!ToolRegistry::isPathAllowed(path)) return kBlockedText;

    std::string original;
    std::string cause;
    // Devices and pipes count as unreadable: some never end (/dev/urandom), some wait for a writer.
    if (!readRegularFile(path, original, cause)) return "Error: Could not open file: " + path;
    std::size_t at = original.find(oldString);
    if (at == std::string::npos) return "Error: old_string not found in file (exact match required)";

    writeBackup(path, original);

    std::string updated = original;
    int count = 0;
    do {
        updated.replace(at, oldString.size(), newString);
        ++count;
        at = updated.find(oldString, at + newString.size());  // inserted text is never searched
    } while (all && at != std::string::npos);

    if (!overwriteFileInPlace(path, original, updated)) return "Error: Could not write to file: " + path;
    return "Patched " + std::to_string(count) + " occurrence(s).";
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
            // A name that is not UTF-8 (a Latin-1 file name) is repaired like tool output.
            const std::string shown = toValidUtf8(entryPath);
            const bool more = entry.isDirectory ? output.add({{"type", "dir"}, {"path", shown}})
                                                : output.add({{"type", "file"}, {"path", shown}, {"size", entry.size}});
            if (!more) return;
            if (entry.isDirectory && recursive) stack.push_back(std::move(entryPath));
        }
    }
}

}  // namespace

json listDirTool(const json& args, std::size_t maxEntries) {
    const std::string path = args.value("path", std::string("."));
    if (!ToolRegistry::isPathAllowed(path)) return json{{"error", "Path is in blocked list"}};
    const bool recursive = args.value("recursive", false);
    CollectedWalkOutput output;
    listDirectory(path, recursive, output, maxEntries);
    return std::move(output.elements);
}

std::string listDirToolHandler(const json& args) {
    const std::string path = args.value("path", std::string("."));
    if (!ToolRegistry::isPathAllowed(path)) return json{{"error", "Path is in blocked list"}}.dump();
    const bool recursive = args.value("recursive", false);
    StreamedWalkOutput output;
    listDirectory(path, recursive, output, kMaxWalkEntries);
    return output.finish();
}
