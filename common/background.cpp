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

} // namespace tovrin
