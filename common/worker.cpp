#include "common/worker.h"

#include <utility>

namespace tovrin {

void Worker::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        jobs_.emplace_back(std::move(job));
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                if (around_)
                    around_([this] { run(); });
                else
                    run();
            });
    }
    wake_.notify_one();
}

void Worker::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Worker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void runDetached(std::function<void()> job) {
    std::thread(std::move(job)).detach();
}

} // namespace tovrin
