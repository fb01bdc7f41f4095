// The starter of the threads beside the work queues: a worker's jobs in order on one thread
// of its own; a stop that waits for the running job and drops the rest; a detached job.
#include "common/worker.h"

#include <QTest>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace tovrin;

namespace {

// Fulfils its promise when the last copy goes: shows that a job was dropped unrun.
struct DropSignal {
    explicit DropSignal(std::promise<void>& dropped) : dropped_(dropped) {}
    DropSignal(const DropSignal&) = delete;
    DropSignal& operator=(const DropSignal&) = delete;
    ~DropSignal() { dropped_.set_value(); }
    std::promise<void>& dropped_;
};

} // namespace

class WorkerTest : public QObject {
    Q_OBJECT

private slots:
    void jobsInOrderOnOneThreadOfItsOwn() {
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::promise<void> last;
        {
            Worker worker;
            for (int i = 0; i < 5; ++i)
                worker.post([&, i] {
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                    if (i == 4)
                        last.set_value();
                });
            // Stopped only once the last job ran: a stop drops what has not started.
            last.get_future().wait();
        }
        // Read after the worker joined its thread.
        QCOMPARE(order, (std::vector<int>{0, 1, 2, 3, 4}));
        QVERIFY(threads.front() != std::this_thread::get_id());
        for (const std::thread::id& id : threads)
            QVERIFY(id == threads.front());
    }

    void stopWaitsForTheRunningJobAndDropsTheRest() {
        std::promise<void> started, gate, dropped;
        bool firstEnded = false;
        bool secondRan = false;
        bool afterStopRan = false;
        {
            Worker worker;
            worker.post([&] {
                started.set_value();
                gate.get_future().wait();
                firstEnded = true;
            });
            started.get_future().wait();
            worker.post(
                [&secondRan, signal = std::make_shared<DropSignal>(dropped)] { secondRan = true; });
            std::thread stopper([&] { worker.stop(); });
            // The stop has dropped the second job while the first still runs; only then is
            // the first let go, and the stop returns once it has ended.
            dropped.get_future().wait();
            gate.set_value();
            stopper.join();
            QVERIFY(firstEnded);
            worker.post([&] { afterStopRan = true; });
        }
        QVERIFY(!secondRan);
        QVERIFY(!afterStopRan);
    }

    void detachedJobRunsOnAThreadOfItsOwn() {
        // Shared: the detached thread may still be inside set_value() when get() returns.
        auto ran = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> id = ran->get_future();
        runDetached([ran] { ran->set_value(std::this_thread::get_id()); });
        QVERIFY(id.get() != std::this_thread::get_id());
    }
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "test_worker.moc"
