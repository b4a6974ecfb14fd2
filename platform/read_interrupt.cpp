/*
 * Lets one thread wake another that is blocked waiting for input. raise sets an atomic flag and
 * writes a byte to a nonblocking self-pipe, and every wait polls that pipe's read end beside the
 * caller's descriptors. The byte is never read back, and the flag is checked before each poll, so
 * once raised every later wait returns -1.
 */
#include "platform/read_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

ReadInterrupt::ReadInterrupt() {
    int ends[2];
    // Without the pipe, raise only sets the flag, and a wait already blocked in poll stays there
    // until one of its own descriptors is ready.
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

bool ReadInterrupt::waitReadable(int fd) const { return waitReadable(fd, {}) == fd; }

int ReadInterrupt::waitReadable(int fd, std::initializer_list<int> others) const {
    while (!raised()) {
        // Five slots: fd, at most three others (count < 4), and the wake pipe.
        pollfd fds[5] = {{fd, POLLIN, 0}};
        nfds_t count = 1;
        for (const int other : others) {
            if (other >= 0 && count < 4) fds[count++] = {other, POLLIN, 0};
        }
        const nfds_t wake = count;
        if (wake_read_.valid()) fds[count++] = {wake_read_.get(), POLLIN, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return fd;  // let the read report the failure
        }
        // The wake pipe is tested before the others, so a raise beats input that is ready at the
        // same time.
        if (wake < count && fds[wake].revents != 0) return -1;
        for (nfds_t i = 0; i < wake; ++i) {
            if (fds[i].revents != 0) return fds[i].fd;
        }
    }
    return -1;
}
