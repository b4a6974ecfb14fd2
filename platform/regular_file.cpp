#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/unique_fd.h"

bool readRegularFile(const std::string& path, std::string& text, std::string& cause) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the type is checked
    // on the opened descriptor, so the path cannot change between the test and the read.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        cause = std::strerror(errno);
        return false;
    }
    return readOpenedRegularFile(fd.get(), text, cause);
}

bool readOpenedRegularFile(int fd, std::string& text, std::string& cause) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        cause = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        cause = std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        cause = "not a regular file";
        return false;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            cause = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    text = std::move(content);
    return true;
}
