#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

// The names of the fresh files: short, so that a long name still fits beside them.
constexpr const char* kFreshPrefix = ".qvl";
constexpr const char* kFreshSuffix = ".tmp";

// Creates a file in dirFd under a fresh name, kFreshPrefix + a random number + kFreshSuffix,
// with the given mode less the umask; a few names are tried before giving up. Invalid when
// none could be created; errno then says why.
UniqueFd createFreshFile(int dirFd, mode_t mode, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string fresh = kFreshPrefix + std::to_string(random()) + kFreshSuffix;
        // O_EXCL never follows a link planted at the name; O_NOFOLLOW says so to the reader too.
        UniqueFd fd(::openat(dirFd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid()) {
            name = std::move(fresh);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

}  // namespace

AtomicReplaceResult atomicReplace(int dirFd, const std::string& name, std::string_view content,
                                  const struct stat* like) {
    std::string fresh;
    // Private until it has the owner and mode of the file it replaces.
    UniqueFd fd = createFreshFile(dirFd, like != nullptr ? 0600 : 0666, fresh);
    if (!fd.valid()) return AtomicReplaceResult::NotCreated;
    if (like != nullptr) {
        (void)::fchown(fd.get(), like->st_uid, like->st_gid);  // before the mode: it clears set-id bits
        (void)::fchmod(fd.get(), like->st_mode & 07777);
    }
    const bool written = writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    // Closed here so that a failure that only shows at close (a deferred write error) is seen.
    if (::close(fd.release()) == 0 && written && ::renameat(dirFd, fresh.c_str(), dirFd, name.c_str()) == 0)
        return AtomicReplaceResult::Replaced;
    const int cause = errno;
    ::unlinkat(dirFd, fresh.c_str(), 0);
    errno = cause;
    return AtomicReplaceResult::NotWritten;
}

AtomicReplaceResult atomicReplace(const std::string& path, std::string_view content, const struct stat* like) {
    const std::size_t last = path.rfind('/');
    const std::string dir = last == std::string::npos ? "." : last == 0 ? "/" : path.substr(0, last);
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) return AtomicReplaceResult::NotCreated;
    if (name.empty()) {
        errno = EISDIR;
        return AtomicReplaceResult::NotCreated;
    }
    return atomicReplace(dirFd.get(), name, content, like);
}
