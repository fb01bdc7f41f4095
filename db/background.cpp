#include "db/background.h"

#include "db/client_library.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tovrin::db {

namespace {

// Under ThreadSanitizer, tells it of an order that code it does not instrument (Qt's) keeps;
// elsewhere nothing.
void published([[maybe_unused]] void* at) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(at);
#endif
}
void takenUp([[maybe_unused]] void* at) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(at);
#endif
}

#if defined(__SANITIZE_THREAD__)
// Qt hands a queued call to the context's thread under a lock of its own, which
// ThreadSanitizer does not see; it sees the event loop's wake-up only when the thread was
// asleep. Under TSan the poster holds this mutex while Qt stores the call, and the call takes
// it before reading, so that TSan sees the order Qt's lock keeps.
std::mutex handOver;
#endif
void queuedCall(const std::function<void()>& post) {
#if defined(__SANITIZE_THREAD__)
    const std::lock_guard lock(handOver);
#endif
    post();
}
void callTakenUp() {
#if defined(__SANITIZE_THREAD__)
    const std::lock_guard lock(handOver);
#endif
}

// A job's answer, queued to the context's thread. Qt destroys it on whichever thread drops
// its last reference: the context's, or (once the context's has run it) the queue's, which
// may then go on to destroy what the job and `done` shared. Qt orders the two by a reference
// count in its own code, which ThreadSanitizer does not see: the answer's end is published
// for its destruction to take up.
class QueuedAnswer {
public:
    QueuedAnswer(std::function<void(std::exception_ptr)> done, std::exception_ptr failure)
        : done_(std::move(done)), failure_(std::move(failure)) {}
    QueuedAnswer(QueuedAnswer&&) noexcept = default;
    QueuedAnswer& operator=(QueuedAnswer&&) noexcept = default;
    QueuedAnswer(const QueuedAnswer&) = delete;
    QueuedAnswer& operator=(const QueuedAnswer&) = delete;
    ~QueuedAnswer() { takenUp(this); }

    void operator()() {
        callTakenUp();
        done_(failure_);
        published(this);
    }

private:
    std::function<void(std::exception_ptr)> done_;
    std::exception_ptr failure_;
};

} // namespace

// The queue's thread holds the client library's thread scope for its whole life.
BackgroundQueue::BackgroundQueue()
    : worker_([](const std::function<void()>& loop) {
          const ClientLibrary::ThreadScope scope;
          loop();
      }) {}

void BackgroundQueue::post(QObject* context, std::function<void()> job,
                           std::function<void(std::exception_ptr)> done) {
    auto answer = [context, done = std::move(done)](const std::exception_ptr& failure) {
        // Queued to the context's thread; Qt drops it with the context.
        queuedCall([&] {
            QMetaObject::invokeMethod(context, QueuedAnswer(done, failure), Qt::QueuedConnection);
        });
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
    // The thread starts with the first job, so a queue never used costs none.
    worker_.post(std::move(task));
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
