#pragma once
// A stop check for the blocking work of one thread. While an AbortScope lives on a thread, the
// platform layer's long waits on that thread (a running shell command) ask it at short intervals
// and end early once it gives true. Scopes nest; the innermost one holds.

#include <functional>

class AbortScope {
public:
    // An empty check never asks to stop.
    explicit AbortScope(std::function<bool()> check);
    ~AbortScope();
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;

    // Whether this thread's innermost scope has a check; waits then poll it.
    static bool active();
    // True when this thread's innermost scope says stop; false without one.
    static bool stopRequested();

private:
    std::function<bool()> check_;
    AbortScope* outer_;
};
