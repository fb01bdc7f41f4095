#pragma once
// Connection, transaction object and work cycle: a thin layer over the client library with
// exactly the statement, parameter and error behaviour that the station needs. Errors are
// tovrin::Error with "<component name> : <text>". The query (db/query.h), the error classes
// (db/error_classes.h) and the server's identity (db/server_identity.h) have rooms of their
// own; this header brings them all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error_classes.h"
#include "db/query.h"
#include "db/server_identity.h"
#include "db/tls.h"

struct st_mysql;

namespace tovrin::db {

// Time limits of the client library, in seconds. A connection attempt gives up after
// kConnectTimeout, whether the host does not answer, does not accept, or accepts and sends no
// greeting. Each read and each write of a statement gives up after its timeout (the client
// library does not retry). The station's own statements get kStatementTimeout: they take
// milliseconds, but clearing a results table of a million rows on a cluster takes seconds.
// The import and export set kLongStatementTimeout on their connection for their bulk
// statements and commit.
inline constexpr unsigned kConnectTimeout = 5;
inline constexpr unsigned kStatementTimeout = 30;
inline constexpr unsigned kLongStatementTimeout = 600;

class Connection {
public:
    explicit Connection(std::string name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return name_; }

    // Set only while closed.
    std::string HostName;
    std::string UserName;
    std::string Password;
    std::string DatabaseName;
    // Takes the server, account and database of `other` (a check made afresh after `other`
    // broke off); everything else keeps its defaults. Only while closed.
    void copyAccessFrom(const Connection& other) {
        HostName = other.HostName;
        UserName = other.UserName;
        Password = other.Password;
        DatabaseName = other.DatabaseName;
        Tls = other.Tls;
    }
    // Takes the connect and write bounds of `other` as well: a look after `other` broke off
    // waits no longer to reach the server or to send than `other` did. The read bound stays
    // the caller's (a look is short even after a long statement). Only while closed.
    void copyBoundsFrom(const Connection& other) {
        ConnectTimeout = other.ConnectTimeout;
        WriteTimeout = other.WriteTimeout;
    }
    // Whether the server may ask this connection for local data (LOAD DATA LOCAL INFILE);
    // even then the data come only from loadLocalData's source, never from a file.
    bool AcceptLocalData = false;
    // Seconds; see kConnectTimeout. Set only while closed.
    unsigned ConnectTimeout = kConnectTimeout;
    unsigned ReadTimeout = kStatementTimeout;
    unsigned WriteTimeout = kStatementTimeout;
    // The character set announced when connecting; empty: the client library's default. Set
    // only while closed.
    std::string CharacterSet;
    // TLS towards the server; unset: the process's defaultTlsOptions(). Set only while
    // closed.
    std::optional<TlsOptions> Tls;
    // Work cycles leave the connection open for the next one, instead of disconnecting at
    // their end: one round trip per statement instead of a connect each time. Nothing stays
    // on the server in between: no transaction is ever open, and each statement's locks end
    // with it. A cycle that begins on a connection the server ended meanwhile (its idle
    // timeout, a KILL, a restart, a proxy's failover) connects anew before sending anything,
    // and a cycle that fails closes it as always; no statement is ever sent twice. Set only
    // while no cycle runs.
    bool KeepOpen = false;
    // Closes an open connection that the server ended while it was idle (endedWhileIdle).
    void dropIfEndedWhileIdle() {
        if (Connected() && endedWhileIdle())
            setConnected(false);
    }

    bool Connected() const { return handle_ != nullptr; }
    void setConnected(bool value);

    // Escapes with mysql_real_escape_string on the live handle.
    std::string escape(const std::string& value) const;
    // Sends one plain query; throws "<name> : Error executing query: <server text>".
    void execute(const std::string& statement);
    // The two halves of execute: send a statement, and later read its answer, so that the
    // next statement can be built while the server works.
    void send(const std::string& statement);
    void readAnswer();
    // Rows changed by the last statement whose answer was read.
    std::uint64_t affectedRows() const;
    // Escapes `value` into `out`, which needs room for 2 * size + 1 bytes (the client library
    // ends the text with a NUL); returns the bytes written, the NUL not counted.
    std::size_t escapeSqlInto(char* out, std::string_view value) const;
    st_mysql* handle() const { return handle_; }
    // The client library's error number of the last failure (a failed connect too), 0 after
    // a statement that succeeded.
    unsigned lastErrorNumber() const { return lastErrorNumber_; }
    // The cause of the last failure, for the administrator (the record of failures): the
    // client library's or the server's text, or why the station itself refused to go on;
    // empty after a statement that succeeded. Never the password, never for a box.
    const std::string& lastErrorText() const { return lastErrorText_; }
    // The last failure came from a statement, not from connecting.
    bool lastFailureInStatement() const { return lastFailureInStatement_; }
    // Whether the last failure was the connection breaking (or never being made).
    bool lastErrorLostConnection() const;
    // Whether the last failure was the server refusing the account the right for it.
    bool lastErrorAccessDenied() const;
    // Whether the connection in use is encrypted (TLS).
    bool encrypted() const;
    // Whether the server ended this open, idle connection (its idle timeout, a KILL, a
    // shutdown, a proxy's failover): it closed the socket or sent something unasked, which
    // the socket shows without a round trip. False while the socket is quiet (or cannot be
    // asked). Only between statements: an answer not yet read would count too.
    bool endedWhileIdle() const;
    // Records the failure of a call on the handle and throws "<name> : <prefix><server text>"
    // as a ServerError. `statementLeft`: the failure came while the statement's answer was
    // awaited.
    [[noreturn]] void fail(const std::string& prefix, bool statementLeft);
    // The last failure was a statement that may have been executed (see outcomeUnknown); never
    // true for a failed connect.
    bool lastStatementOutcomeUnknown() const {
        return lastFailureInStatement_ && outcomeUnknown(lastErrorNumber_, lastStatementLeft_);
    }
    // For reads of rows outside Query (the export): records the error of the live handle, a
    // failure after the statement left.
    void recordStatementError(bool statementLeft = true);

    // The first value of the first row of `statement` (nullopt: no row, or NULL); throws as
    // execute does.
    std::optional<std::string> queryValue(const std::string& statement);
    // What readServerIdentity found on the connection's last session; kept after it closed,
    // cleared by the next connect.
    const ServerIdentity& serverIdentity() const { return identity_; }

private:
    friend class Transaction;
    friend class Query;
    friend class WorkCycle;
    friend class AnswerWatch;
    void connect();
    void disconnect();
    // The watch's marks around each wait for the server (db/answer_watch.h).
    void awaiting();
    void answered();
    class AnswerWatch* answerWatch_ = nullptr;

    std::string name_;
    st_mysql* handle_ = nullptr;
    Transaction* transaction_ = nullptr;
    std::vector<Query*> queries_;
    unsigned lastErrorNumber_ = 0;
    std::string lastErrorText_;
    bool lastFailureInStatement_ = false;
    bool lastStatementLeft_ = false;
    ServerIdentity identity_;
    // A work cycle runs on the connection (possibly on a thread of long work).
    std::atomic<bool> inCycle_{false};
};

class Transaction {
public:
    Transaction(std::string name, Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Active() const { return active_; }
    // Beginning opens the connection if needed; neither direction sends anything.
    void setActive(bool value);
    Connection& connection() const { return connection_; }

private:
    friend class Query;
    std::string name_;
    Connection& connection_;
    bool active_ = false;
    std::vector<Query*> queries_;
};

// One work cycle: connect, begin, discard whatever an earlier cycle left in the query, run
// the operation's statements, end, disconnect. A cycle left without finish() (an error)
// closes the connection so the next cycle starts from a fresh one. A cycle started while
// another one is still running on the connection (a long one on a thread of its own) throws
// "<name> : Connection is busy" and leaves the running one alone.
class WorkCycle {
public:
    // On the query's own connection and transaction.
    explicit WorkCycle(Query& query);
    ~WorkCycle();
    WorkCycle(const WorkCycle&) = delete;
    WorkCycle& operator=(const WorkCycle&) = delete;

    Query& query() { return query_; }
    // Makes the query hold exactly this statement, with no parameter values yet.
    Query& statement(const std::string& text);
    // Ends the transaction (closing the result) and disconnects, unless the connection is
    // kept open (Connection::KeepOpen).
    void finish();
    // Reads which server and session the cycle's connection has, for a look-up after a lost
    // answer (endLostSession), once per session: a kept connection's earlier cycle read it
    // already. A server that refuses to tell leaves it unknown; a broken connection throws.
    const ServerIdentity& readServerIdentity();

private:
    void release();

    Connection& connection_;
    Transaction& transaction_;
    Query& query_;
    bool finished_ = false;
    bool holding_ = false; // this cycle marks the connection as in a cycle
};

} // namespace tovrin::db
