#include "common/background.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <exception>
#include <thread>

namespace tovrin {

void runInBackground(const std::function<void()>& work) {
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
        // Queued: the loop may not have started yet; the quit waits for it.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // A nested loop of someone else's may end ours early; only the end of the work ends it.
    // Once the application quits, exec() returns at once every time: then wait for events
    // (the worker's quit is one) instead of spinning.
    while (!done.load()) {
        loop.exec();
        if (!done.load())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

BackgroundQueue::BackgroundQueue(Around around) : around_(std::move(around)) {}

BackgroundQueue::~BackgroundQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundQueue::post(QObject* context, std::function<void()> job,
                           std::function<void(std::exception_ptr)> done) {
    ++*pending_;
    auto answer = [pending = pending_, context,
                   done = std::move(done)](const std::exception_ptr& failure) {
        // Queued to the context's thread; Qt drops it with the context.
        QMetaObject::invokeMethod(
            context,
            [pending, done, failure] {
                --*pending;
                done(failure);
            },
            Qt::QueuedConnection);
    };
    auto task = [job = std::move(job), answer = std::move(answer)] {
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        answer(failure);
    };
    {
        const std::lock_guard lock(mutex_);
        jobs_.emplace_back(std::move(task));
        // The thread starts with the first job, so a queue never used costs none.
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

void BackgroundQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        task();
    }
}

} // namespace tovrin
