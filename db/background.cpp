#include "db/background.h"

#include "db/client_library.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>
#include <thread>

namespace tovrin::db {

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
    auto answer = [context, done = std::move(done)](const std::exception_ptr& failure) {
        // Queued to the context's thread; Qt drops it with the context.
        QMetaObject::invokeMethod(
            context, [done, failure] { done(failure); }, Qt::QueuedConnection);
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
                const ClientLibrary::ThreadScope scope;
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

void runInBackground(const std::function<void()>& work) {
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    {
        BackgroundQueue queue;
        queue.post(
            &loop, [&work] { work(); },
            [&](const std::exception_ptr& thrown) {
                failure = thrown;
                done = true;
                loop.quit();
            });
        // A nested loop of someone else's may end ours early; only the work's answer ends it.
        // Once the application quits, exec() returns at once every time: then wait for events
        // (the answer is one) instead of spinning.
        while (!done) {
            loop.exec();
            if (!done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tovrin::db
