#pragma once
// SIGINT and SIGTERM taken by one thread of our own (sigwait), so that what a signal does runs
// as ordinary code, not in an asynchronous handler.

#include <atomic>
#include <functional>
#include <thread>

class SignalThread {
public:
    using Handler = std::function<void(int signalNumber)>;

    // Blocks SIGINT and SIGTERM in the calling thread, then starts the signal thread. Construct
    // it before any other thread starts: threads inherit the mask of the thread that starts them,
    // and a thread without it would take the signal's default action.
    explicit SignalThread(Handler handler);
    ~SignalThread();

    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // Wakes the signal thread and joins it; later signals stay blocked. Safe to call twice.
    void stop();

private:
    void run();

    Handler handler_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
