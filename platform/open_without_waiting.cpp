/*
 * Opens with O_NONBLOCK so FIFOs and devices cannot hold the open, then clears that flag for
 * blocking I/O.
 */
#include "platform/open_without_waiting.h"

#include <fcntl.h>

UniqueFd openWithoutWaiting(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.valid()) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status != -1) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}
