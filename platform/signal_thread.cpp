/*
 * Hands SIGINT and SIGTERM to one thread that takes them with sigwait and runs the handler as
 * ordinary code. The constructor blocks the set before starting that thread, so the thread
 * inherits the mask. stop sets quit_ and then sends SIGTERM, so the woken thread returns without
 * calling the handler.
 */
#include "platform/signal_thread.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalThread::SignalThread(Handler handler) : handler_(std::move(handler)) {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { run(); });
}

SignalThread::~SignalThread() { stop(); }

void SignalThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    quit_.store(true);
    // The signal is blocked everywhere, so it stays pending for this thread until sigwait takes it.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalThread::run() {
    const sigset_t set = stopSignals();
    while (true) {
        int signalNumber = 0;
        // A failed sigwait just waits again.
        if (sigwait(&set, &signalNumber) != 0) {
            continue;
        }
        if (quit_.load()) {
            return;
        }
        handler_(signalNumber);
    }
}
