#pragma once
// The HTTP server's workers. The library keeps one worker busy for the whole life of a
// connection (a stream, an idle keep-alive), so a fixed pool lets a few slow turns or idle
// clients starve every other request. This pool starts a further thread whenever a connection
// finds every worker busy, up to a cap, and reuses idle threads. At the cap it tells its owner,
// who may free a worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "web_service/server/connection_limits.h"

namespace quorvel {

class WorkerPool : public httplib::TaskQueue {
public:
    static constexpr std::size_t kDefaultMaxThreads = ConnectionLimits{}.max_workers;

    // `onFull` runs (outside the pool's lock) for each job that finds every worker taken.
    explicit WorkerPool(std::size_t maxThreads = kDefaultMaxThreads, std::function<void()> onFull = nullptr);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    // Runs the queued work to its end, then joins every thread.
    void shutdown() override;

private:
    void run();

    const std::size_t max_threads_;
    const std::function<void()> on_full_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool shutting_down_ = false;
};

}  // namespace quorvel
