#pragma once
// A flag that ends blocked reads from another thread: once raised, a wait for input returns at
// once, now and on every later call.

#include <atomic>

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

private:
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<bool> raised_{false};
};
