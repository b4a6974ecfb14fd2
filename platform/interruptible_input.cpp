/*
 * Exposes a file descriptor as a std::streambuf whose reads a raised interrupt can end. With the
 * line editor, each read delivers one edited line plus a newline. Otherwise it delivers raw reads
 * of up to 4096 bytes, each made only after the interrupt's wait reports the descriptor readable.
 */
#include "platform/interruptible_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

InterruptibleInput::InterruptibleInput(int fd, bool lineEditing) : fd_(fd), terminal_(::isatty(fd) != 0) {
    if (lineEditing && terminal_) editor_ = TerminalLineReader::open(fd, stdout, interrupt_);
}

void InterruptibleInput::interrupt() { interrupt_.raise(); }

void InterruptibleInput::discardTypedAhead() {
    if (!terminal_) return;
    if (editor_) {
        editor_->discardTypedAhead();
    } else {
        ::tcflush(fd_, TCIFLUSH);
    }
    // The get area must be emptied as well, or underflow would keep handing out the rest of the
    // current line or buffer.
    line_.clear();
    setg(buffer_, buffer_, buffer_);
}

InterruptibleInput::int_type InterruptibleInput::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (editor_) {
        // A reader that is not readConsoleLine gets the editor's lines without a prompt.
        if (editor_->readLine("", false, line_) != LineStatus::Line) return traits_type::eof();
        line_ += '\n';
        setg(line_.data(), line_.data(), line_.data() + line_.size());
        return traits_type::to_int_type(*gptr());
    }
    // A false wait, a read error or end of file all give eof; EINTR and EAGAIN go back to waiting.
    while (interrupt_.waitReadable(fd_)) {
        const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
}
