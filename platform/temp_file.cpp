#include "platform/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/write_all.h"

TempFile::TempFile(std::string_view prefix) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Close-on-exec, so that a process started meanwhile by another thread does not inherit it.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return;
    fd_.reset(fd);
    path_ = name.data();
}

TempFile::TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

UniqueFd createFreshFile(int dirFd, std::string_view prefix, std::string_view suffix, std::string& name, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string fresh = std::string(prefix) + std::to_string(random()) + std::string(suffix);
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

TempFile TempFile::beside(const std::string& target) {
    std::string path;
    UniqueFd fd = createFreshFile(AT_FDCWD, target + ".tmp-" + std::to_string(::getpid()) + "-", "", path);
    if (!fd.valid()) return TempFile(std::string(), UniqueFd());
    return TempFile(std::move(path), std::move(fd));
}

TempFile::~TempFile() {
    fd_.reset();
    if (created()) ::unlink(path_.c_str());
}

bool TempFile::writeAndClose(std::string_view text) {
    if (!fd_.valid()) return false;
    if (!writeAll(fd_.get(), text)) {
        fd_.reset();
        return false;
    }
    return ::close(fd_.release()) == 0;
}

bool TempFile::writeAndRenameTo(const std::string& target, std::string_view text) {
    if (!fd_.valid()) return false;
    if (!writeAll(fd_.get(), text) || ::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0 ||
        ::rename(path_.c_str(), target.c_str()) != 0) {
        return false;
    }
    path_.clear();
    return true;
}
