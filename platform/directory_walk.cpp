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

std::optional<DirectoryListing> readDirectory(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return std::nullopt;
    const int fd = ::dirfd(dir.get());
    struct stat self {};
    if (::fstat(fd, &self) != 0) return std::nullopt;

    DirectoryListing listing;
    listing.identity = {self.st_dev, self.st_ino};
    struct statfs fileSystem {};
    if (::fstatfs(fd, &fileSystem) == 0)
        listing.onKernelFileSystem = fileSystem.f_type == PROC_SUPER_MAGIC || fileSystem.f_type == SYSFS_MAGIC;
    while (const dirent* found = ::readdir(dir.get())) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry;
        entry.name = name;
        struct stat info {};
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
    return entered_.emplace(directory.device, directory.inode).second;
}
