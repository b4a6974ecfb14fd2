#include "platform/read_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

ReadInterrupt::ReadInterrupt() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_.reset(ends[0]);
        wake_write_.reset(ends[1]);
    }
}

void ReadInterrupt::raise() {
    raised_.store(true);
    if (wake_write_.valid()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_write_.get(), &byte, 1);
    }
}

bool ReadInterrupt::waitReadable(int fd) const {
    while (!raised()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const nfds_t count = wake_read_.valid() ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // let the read report the failure
        }
        if (count == 2 && fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
    return false;
}
