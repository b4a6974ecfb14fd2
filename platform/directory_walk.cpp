/*
 * Lists one directory through a single open handle, along with its device and inode and whether it
 * lies on a kernel file system, and keeps the device and inode pairs a walk has entered.
 */
#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <memory>

#include <string_view>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool isOnKernelFileSystem(int fd) {
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) != 0) return false;
    // Matches the f_type that fstatfs reports; a failed fstatfs counts as not kernel.
    switch (fileSystem.f_type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC: return true;
        default: return false;
    }
}

std::optional<DirectoryListing> readDirectory(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return std::nullopt;
    const int fd = ::dirfd(dir.get());
    struct stat self {};
    // Taken from the descriptor being read, so the identity names the directory actually listed.
    if (::fstat(fd, &self) != 0) return std::nullopt;

    DirectoryListing listing;
    listing.identity = {self.st_dev, self.st_ino};
    listing.onKernelFileSystem = isOnKernelFileSystem(fd);
    while (const dirent* found = ::readdir(dir.get())) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry;
        entry.name = name;
        struct stat info {};
        // Links are followed first; a broken link fails that, so the link itself is described,
        // with both type flags false. When both fail, the entry keeps its zero defaults.
        if (::fstatat(fd, found->d_name, &info, 0) == 0 ||
            ::fstatat(fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.isDirectory = S_ISDIR(info.st_mode);
            entry.isRegularFile = S_ISREG(info.st_mode);
            entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    std::string joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined += directory;
    joined += '/';
    joined += name;
    return joined;
}

bool VisitedDirectories::enter(const DirectoryIdentity& directory) {
    // emplace gives false for a pair already present.
    return entered_.emplace(directory.device, directory.inode).second;
}
