#pragma once
// The threads that are no work handed back to a window (that is db/background.h): the socket
// watchdogs (db/transfer_watch.h, db/answer_watch.h) and the command-line progress printer
// each run on a Worker of their own; a close nobody waits for runs detached. Here, at the
// bottom of the tree, so that the file code can use it as well.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tovrin {

// One thread of its own that runs jobs one after the other, in the order posted. The thread
// starts with the first job, so a worker never used costs none.
class Worker {
public:
    Worker() = default;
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
    std::thread thread_;
};

// Runs `job` on a thread of its own that nobody waits for: it must end by itself and use
// nothing that may go before it does. Throws std::system_error where no thread can be started.
void runDetached(std::function<void()> job);

} // namespace tovrin
