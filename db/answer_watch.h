#pragma once
// A bound on every wait for an answer on a connection whose client library's own read bound is
// long (the import's and the export's, whose long statements legitimately take minutes). A short
// statement gets the read bound. A long one (a commit, a rename, a delete of a big table, a
// select behind another session's lock) is not judged by time alone: after each read bound a
// second session asks the same server, within the connect bound, whether the first session's
// statement still runs. A server that says so is waited for, and asked again a read bound
// later; one that says the statement is over (its answer was lost on the way) or does not
// answer within the connect bound ends the wait: the connection's socket is shut down and the
// waiting call fails as a lost connection, whose outcome the caller looks up. A server that
// cannot tell (another node behind a proxy answers) leaves the wait to the library's bound.
#include "common/worker.h"
#include "db/connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tovrin::db {

class AnswerWatch {
public:
    // Watches `connection` (connected or not yet) until destroyed; `readBound` and
    // `connectBound` in seconds, 0 for no watch.
    AnswerWatch(Connection& connection, unsigned readBound, unsigned connectBound);
    ~AnswerWatch();
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    // While one lives, the statements sent on the watched connection are long ones.
    class Long {
    public:
        explicit Long(AnswerWatch& watch);
        ~Long();
        Long(const Long&) = delete;
        Long& operator=(const Long&) = delete;

    private:
        AnswerWatch& watch_;
    };

    // Whether the watch ended a wait (the server was frozen, or the answer lost).
    bool ended() const;

private:
    friend class Connection;
    friend class Query;
    // The connection's calls: a wait for the server begins, and it came back.
    void waiting();
    void moved();

    enum class Probe { Working, Over, CannotTell, NoAnswer };
    Probe probe(const std::string& session, const std::string& server);
    void run();

    using Clock = std::chrono::steady_clock;
    Connection& connection_;
    std::string host_, user_, password_, database_;
    std::optional<TlsOptions> tls_;
    std::chrono::seconds readBound_;
    unsigned connectBound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool long_ = false;
    bool waiting_ = false;
    bool finished_ = false;
    bool ended_ = false;
    int socket_ = -1;
    std::uint64_t wait_ = 0; // counts the waits, so that a probe's answer is matched to its own
    Clock::time_point since_{};
    Worker worker_;
};

} // namespace tovrin::db
