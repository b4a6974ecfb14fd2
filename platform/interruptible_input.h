#pragma once
// A stream buffer over a file descriptor whose blocked read can be ended from another thread.
// The console reads through it, so a stop signal ends the console loop the way an interrupted
// console read does: the read fails and the loop leaves. Over a terminal it can also read with
// the line editor (readConsoleLine uses it).

#include <memory>
#include <streambuf>

#include "platform/read_interrupt.h"
#include "platform/terminal_line_reader.h"

class InterruptibleInput : public std::streambuf {
public:
    // With lineEditing, lines from a terminal are read with the line editor, which echoes to
    // standard output, when that is a terminal too.
    explicit InterruptibleInput(int fd, bool lineEditing = false);

    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

    // Ends the current read and every later one with end of input. Safe from any thread.
    void interrupt();

    bool isTerminal() const { return terminal_; }
    // Null unless lines are read with the line editor.
    TerminalLineReader* editor() { return editor_.get(); }
    // On a terminal, drops what was typed and not yet read; elsewhere does nothing.
    void discardTypedAhead();

protected:
    int_type underflow() override;

private:
    int fd_;
    bool terminal_;
    ReadInterrupt interrupt_;
    std::unique_ptr<TerminalLineReader> editor_;  // after interrupt_, which it refers to
    std::string line_;                            // the editor's last line, for plain stream reads
    char buffer_[4096];
};
