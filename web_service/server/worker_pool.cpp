/*
 * Grows a thread pool on demand. enqueue queues the job, then starts a thread when queued jobs
 * outnumber idle workers and the cap allows, or else wakes one worker. Workers take jobs from the
 * front until shutdown, finishing every queued job before they are joined.
 */
#include "web_service/server/worker_pool.h"

#include <system_error>
#include <utility>

#include "web_service/server/failure_log.h"

namespace quorvel {

WorkerPool::WorkerPool(std::size_t maxThreads, std::function<void()> onFull)
    : max_threads_(maxThreads > 0 ? maxThreads : 1), on_full_(std::move(onFull)) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Example: 2 idle workers and 3 queued jobs start a new thread, which takes a job itself; with
    // 3 idle, the notify below hands the job on.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { run(); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for one of the existing workers, or runs here.
            if (threads_.empty()) {
                auto job = std::move(jobs_.back());
                jobs_.pop_back();
                lock.unlock();
                job();
                return;
            }
        }
    }
    // Still more jobs than idle workers means the cap is reached or no thread could be started, so
    // the owner is told.
    const bool full = idle_ < jobs_.size();
    lock.unlock();
    wake_.notify_one();
    if (full && on_full_) on_full_();
}

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutting_down_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // shutting down with nothing left to do
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A connection's failure must not end the worker (nor the program).
            logCaughtException("HttpServer", "A connection ended on a failure");
        }
    }
}

}  // namespace quorvel
