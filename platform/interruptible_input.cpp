#include "platform/interruptible_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

InterruptibleInput::InterruptibleInput(int fd) : fd_(fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(ends[0]);
        wakeWrite_.reset(ends[1]);
    }
}

void InterruptibleInput::interrupt() {
    interrupted_.store(true);
    if (wakeWrite_.valid()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
    }
}

InterruptibleInput::int_type InterruptibleInput::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!interrupted_.load()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        const nfds_t count = wakeRead_.valid() ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
}
