#pragma once
// A stream buffer over a file descriptor whose blocked read can be ended from another thread.
// The console reads through it, so a stop signal ends the console loop the way an interrupted
// console read does: the read fails and the loop leaves.

#include <atomic>
#include <streambuf>

#include "platform/unique_fd.h"

class InterruptibleInput : public std::streambuf {
public:
    explicit InterruptibleInput(int fd);

    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

    // Ends the current read and every later one with end of input. Safe from any thread.
    void interrupt();

protected:
    int_type underflow() override;

private:
    int fd_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> interrupted_{false};
    char buffer_[4096];
};
