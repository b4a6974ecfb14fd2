#include "tools_and_memory/path_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/ascii_lower.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/tool_registry.h"

namespace {

// Paths that no file tool may touch, with every name that they begin, ignoring ASCII case.
constexpr std::array<std::string_view, 8> blockedPaths = {
    "C:\\Windows\\System32\\config\\SAM",
    "C:\\Windows\\System32\\config\\SYSTEM",
    "C:\\Windows\\System32\\config\\SECURITY",
    "C:\\Windows\\System32\\config\\DEFAULT",
    "/dev/zero",
    "/dev/null",
    "/etc/shadow",
    "/etc/passwd",
};

// The symbolic links that one resolution follows, as many as the kernel follows before it
// refuses a path (ELOOP).
constexpr int kMaxLinkHops = 40;

// Splits at "/" into the components that are not empty.
void pushComponentsReversed(const std::string& path, std::vector<std::string>& pending) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin) pending.push_back(path.substr(begin, end - begin));
        if (slash == std::string::npos) break;
        end = slash;
    }
}

// The names in a directory, without "." and ".."; none when it cannot be read.
std::vector<std::string> entryNames(const std::string& dir) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
    if (!stream) return names;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Where the kernel says an open descriptor lies; empty when it cannot say.
std::string openedPath(int fd) {
    std::array<char, PATH_MAX> target;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::string();
    return std::string(target.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    std::array<char, 4096> buffer;
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::string(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> toolPath(const std::string& argument) {
    std::optional<std::string> path = pathFromShown(argument);
    if (!path || !(*path == "~" || path->starts_with("~/"))) return path;
    const std::optional<std::string> home = homeDirectory();
    if (!home) return std::nullopt;
    return *home + path->substr(1);
}

bool isOpenedFileAllowed(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && BlockedFiles().contains(info)) return false;
    const std::string where = openedPath(fd);
    return where.empty() || !beginsWithBlockedPath(where);
}

bool isEntryAllowed(int dirFd, const std::string& name) {
    const std::string where = openedPath(dirFd);
    if (!where.empty() && beginsWithBlockedPath((where == "/" ? "" : where) + "/" + name)) return false;
    struct stat info {};
    return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !BlockedFiles().contains(info);
}

// The one rule for every form of a path (as written, absolute, resolved, opened), so that every
// name a blocked path begins is blocked however it is reached (/etc/shadow-, /etc/passwd- with
// the previous hashes).
bool beginsWithBlockedPath(const std::string& path) {
    for (std::string_view fragment : blockedPaths) {
        if (startsWithIgnoringAsciiCase(path, fragment)) return true;
    }
    return false;
}

bool isBlockedPath(const std::string& path) {
    if (beginsWithBlockedPath(path)) return true;
    // A relative path (dev/null, ../../etc/passwd) is what it names from the working directory.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return !ec && beginsWithBlockedPath(absolute.lexically_normal().string());
}

BlockedFiles::BlockedFiles() {
    // Each directory that holds blocked paths is listed once (/dev and /etc hold two each): a
    // listing finds the names of all of them.
    std::vector<std::string> dirs;
    for (std::string_view fragment : blockedPaths) {
        if (!fragment.starts_with('/')) continue;
        const std::size_t slash = fragment.rfind('/');
        std::string dir = slash == 0 ? "/" : std::string(fragment.substr(0, slash));
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
    for (const std::string& dir : dirs) {
        for (const std::string& name : entryNames(dir)) {
            const std::string path = (dir == "/" ? "" : dir) + "/" + name;
            if (beginsWithBlockedPath(path)) addTree(path);
        }
    }
}

// The file or directory at path and, for a directory, all it holds. Links are left out: where
// they lead is judged by its own name.
void BlockedFiles::addTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    files_.emplace_back(info.st_dev, info.st_ino);
    if (!S_ISDIR(info.st_mode)) return;
    for (const std::string& name : entryNames(path)) addTree(path + "/" + name);
}

bool BlockedFiles::contains(const struct stat& file) const { return contains(file.st_dev, file.st_ino); }

bool BlockedFiles::contains(dev_t device, ino_t inode) const {
    for (const auto& [blockedDevice, blockedInode] : files_) {
        if (device == blockedDevice && inode == blockedInode) return true;
    }
    return false;
}

std::optional<std::string> resolveFinalPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::vector<std::string> pending;  // components still to walk, the next one last
    pushComponentsReversed(ec ? path : absolute.string(), pending);
    std::string resolved;  // empty: the root
    int hops = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".") continue;
        if (component == "..") {
            resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
            continue;
        }
        std::string next = resolved + "/" + component;
        struct stat info {};
        if (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::array<char, PATH_MAX> target;
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
                if (++hops > kMaxLinkHops) return std::nullopt;
                const std::string targetPath(target.data(), static_cast<std::size_t>(length));
                if (targetPath.starts_with('/')) resolved.clear();
                pushComponentsReversed(targetPath, pending);
                continue;
            }
        }
        resolved = std::move(next);
    }
    return resolved.empty() ? "/" : resolved;
}

bool ToolRegistry::isPathAllowed(const std::string& path) {
    if (path.empty()) return true;
    if (isBlockedPath(path)) return false;
    // A path with more links on the way than the system follows names nothing: every open of it fails.
    const std::optional<std::string> resolved = resolveFinalPath(path);
    if (resolved && beginsWithBlockedPath(*resolved)) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || !BlockedFiles().contains(info);
}

void ensureParentDirectories(const std::string& path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos) return;
    const std::string parent = path.substr(0, last);
    for (std::size_t i = parent.find('/'); i != std::string::npos; i = parent.find('/', i + 1)) {
        if (i > 0) ::mkdir(parent.substr(0, i).c_str(), 0777);
    }
    if (!parent.empty()) ::mkdir(parent.c_str(), 0777);
}
