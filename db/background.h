#pragma once
// Work off the GUI thread. Every thread started here holds the client library's ThreadScope
// for its whole life, so the work may use the database; what the work threw comes back on
// the thread that asked. The work must not touch widgets or show boxes.
#include "common/worker.h"

#include <exception>
#include <functional>

class QObject;

namespace tovrin::db {

// Short work beside the GUI thread, answered later instead of waited for: one thread of its
// own runs the jobs one after the other, in the order posted, and each job's `done` runs on
// the thread of its `context` object once the job has ended, with what the job threw (or
// null). A `done` whose context is gone by then is dropped.
class BackgroundQueue {
public:
    BackgroundQueue();
    // Waits for the job that runs; the jobs not yet started are dropped, and no `done` runs.
    ~BackgroundQueue() = default;
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    void post(QObject* context, std::function<void()> job,
              std::function<void(std::exception_ptr)> done);

private:
    Worker worker_;
};

// Long work, waited for: `work` runs as the one job of a queue of its own while the calling
// thread keeps running its event loop (the window repaints, timers tick), and whatever `work`
// throws is thrown again here once it has ended. Once the application quits, the wait sleeps
// until the work's answer arrives. Without an application object (a command-line caller) the
// work simply runs on the calling thread.
void runInBackground(const std::function<void()>& work);

} // namespace tovrin::db
