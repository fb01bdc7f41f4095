#pragma once
// Every thread of the code: each work queue (db/background.h), socket watchdog
// (db/transfer_watch.h, db/answer_watch.h) and the command-line progress printer runs on a
// Worker of its own; a close nobody waits for runs detached. Here, at the bottom of the tree,
// so that the file code can use it as well.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tovrin {

// One thread of its own that runs jobs one after the other, in the order posted. The thread
// starts with the first job, so a worker never used costs none.
class Worker {
public:
    Worker() = default;
    // `around`, when given, runs the thread's whole loop (it calls its argument once): a scope
    // the thread must hold for its whole life, such as the client library's.
    explicit Worker(std::function<void(const std::function<void()>&)> around)
        : around_(std::move(around)) {}
    // As stop().
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Throws std::system_error where no thread can be started.
    void post(std::function<void()> job);
    // Drops the jobs not yet started and waits for the one that runs (a long-running job must
    // be told to end first); no job posted afterwards runs.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::function<void(const std::function<void()>&)> around_;
    std::thread thread_;
};

// Runs `job` on a thread of its own that nobody waits for: it must end by itself and use
// nothing that may go before it does. Throws std::system_error where no thread can be started.
void runDetached(std::function<void()> job);

} // namespace tovrin
