#pragma once
// A bound on a transfer that stops moving. The client library bounds each read and write of a
// statement, but the bulk paths set a long read bound for answers that legitimately take long
// (a million rows committed); a server that freezes in the middle of a transfer (the export's
// rows, the import's pieces, the data of a bulk load it stopped taking) would then hold the
// station for all of it. The watch ends the transfer instead once nothing has moved for its
// own bound: it shuts the connection's socket down, and the call that waits fails as a lost
// connection (with everything the server had open rolled back by the server).
#include "common/worker.h"
#include "db/connection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovrin::db {

class TransferWatch {
public:
    // `boundSeconds` 0: no watch.
    TransferWatch(Connection& connection, unsigned boundSeconds);
    ~TransferWatch();
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // A call that waits for the server begins: the clock runs from now.
    void waiting();
    // It came back (something moved): the clock stops until the next waiting().
    void moved();

private:
    void watch();

    using Clock = std::chrono::steady_clock;
    int socket_ = -1;
    std::chrono::seconds bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool finished_ = false;
    Clock::time_point since_{};
    Worker worker_;
};

} // namespace tovrin::db
