#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/regular_file.h"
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

// The directory that holds path's last component, opened, with that component's name. Invalid
// when it cannot be opened, or when path ends in "/" (EISDIR); errno says why.
UniqueFd openDirectoryOf(const std::string& path, std::string& name) {
    const std::size_t last = path.rfind('/');
    const std::string dir = last == std::string::npos ? "." : last == 0 ? "/" : path.substr(0, last);
    name = last == std::string::npos ? path : path.substr(last + 1);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.valid() && name.empty()) {
        dirFd.reset();
        errno = EISDIR;
    }
    return dirFd;
}

// Whether the entry carries an ACL or any other extended attribute, which a fresh file would
// not. Asked through the directory's descriptor, so that no right to read the file is needed.
bool hasExtendedAttributes(int dirFd, const std::string& name) {
    const std::string entry = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    return ::llistxattr(entry.c_str(), nullptr, 0) > 0;
}

// Writes content over the open regular file from its start and only then cuts it to length, so
// that the blocks of the old content stay allocated; when that fails, the old content is put
// back. False on failure; errno then says why.
bool overwriteInPlace(int fd, std::string_view content) {
    std::string original;
    std::string cause;
    if (!readOpenedRegularFile(fd, original, cause)) return false;
    if (writeAll(fd, content, 0) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0)
        return true;
    const int error = errno;
    if (writeAll(fd, original, 0)) (void)::ftruncate(fd, static_cast<off_t>(original.size()));
    errno = error;
    return false;
}

}  // namespace

AtomicReplaceResult atomicReplace(int dirFd, const std::string& name, std::string_view content,
                                  const struct stat* like, OwnerRule owner) {
    std::string fresh;
    // Private until it has the owner and mode of the file it replaces.
    UniqueFd fd = createFreshFile(dirFd, like != nullptr ? 0600 : 0666, fresh);
    if (!fd.valid()) return AtomicReplaceResult::NotCreated;
    if (like != nullptr) {
        // Before the mode: a change of owner clears the set-id bits.
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0 && owner == OwnerRule::Required) {
            fd.reset();
            ::unlinkat(dirFd, fresh.c_str(), 0);
            return AtomicReplaceResult::NotAlike;
        }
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
    std::string name;
    const UniqueFd dirFd = openDirectoryOf(path, name);
    if (!dirFd.valid()) return AtomicReplaceResult::NotCreated;
    return atomicReplace(dirFd.get(), name, content, like);
}

KeepingReplaceResult replaceKeepingFile(int dirFd, const std::string& name, std::string_view content,
                                        const struct stat& old, bool (*mayWrite)(int fd)) {
    // A file that may not be written stays as it is, though its directory would allow a rename.
    if (::faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0) return KeepingReplaceResult::NotAllowed;
    if (old.st_nlink == 1 && !hasExtendedAttributes(dirFd, name)) {
        switch (atomicReplace(dirFd, name, content, &old, OwnerRule::Required)) {
            case AtomicReplaceResult::Replaced: return KeepingReplaceResult::Written;
            case AtomicReplaceResult::NotAlike: break;
            case AtomicReplaceResult::NotCreated:
                // A directory that takes no new file: the file itself can still be written.
                if (errno != EACCES && errno != EPERM) return KeepingReplaceResult::NotWritten;
                break;
            case AtomicReplaceResult::NotWritten:
                // A file mounted on its own cannot be renamed over, but it can be written.
                if (errno != EBUSY) return KeepingReplaceResult::NotWritten;
                break;
        }
    }
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return KeepingReplaceResult::NotOpened;
    if (mayWrite != nullptr && !mayWrite(fd.get())) return KeepingReplaceResult::Refused;
    const bool written = overwriteInPlace(fd.get(), content);
    // Closed here so that a failure that only shows at close is seen.
    return ::close(fd.release()) == 0 && written ? KeepingReplaceResult::Written : KeepingReplaceResult::NotWritten;
}

KeepingReplaceResult replaceKeepingFile(const std::string& path, std::string_view content, const struct stat& old) {
    std::string name;
    const UniqueFd dirFd = openDirectoryOf(path, name);
    if (!dirFd.valid()) return KeepingReplaceResult::NotOpened;
    return replaceKeepingFile(dirFd.get(), name, content, old);
}
