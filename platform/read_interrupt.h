#pragma once
// A flag that ends blocked reads from another thread: once raised, a wait for input returns at
// once, now and on every later call.

#include <atomic>
#include <initializer_list>

#include "platform/unique_fd.h"

class ReadInterrupt {
public:
    ReadInterrupt();
    ReadInterrupt(const ReadInterrupt&) = delete;
    ReadInterrupt& operator=(const ReadInterrupt&) = delete;

    // Safe from any thread.
    void raise();
    bool raised() const { return raised_.load(); }

    // Waits until fd has something to read (or has hung up, which a read then reports). False
    // once the interrupt is raised.
    bool waitReadable(int fd) const;
    // The same, and also ends when one of others (at most three; -1 entries are skipped) has
    // something to read. Returns the readable descriptor, fd before the others, or -1 once the
    // interrupt is raised.
    int waitReadable(int fd, std::initializer_list<int> others) const;

private:
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<bool> raised_{false};
};
