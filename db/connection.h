#pragma once
// Connection, transaction object and query: a thin layer over the client library with
// exactly the statement, parameter and error behaviour that the station needs. Errors are
// tovrin::Error with "<component name> : <text>".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/tls.h"

struct st_mysql;
struct st_mysql_res;

namespace tovrin::db {

class Query;
class Transaction;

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

// The client error numbers a caller may tell apart, as lastErrorNumber() reports them (the
// client library's CR_CONNECTION_ERROR, CR_SERVER_GONE_ERROR and CR_SERVER_LOST).
inline constexpr unsigned kErrorConnection = 2002;
inline constexpr unsigned kErrorServerGone = 2006;
inline constexpr unsigned kErrorServerLost = 2013;

// The server's error of MySQL 8.0.24 and later (ER_CLIENT_INTERACTION_TIMEOUT), written to a
// session idle past wait_timeout just before the server closes it; MariaDB's headers lack it.
inline constexpr unsigned kErrorDisconnectedForInactivity = 4031;

// True for an error after which the session is gone although the server may be well: the
// connection dropped (CR_SERVER_GONE_ERROR, CR_SERVER_LOST) or the server ended an idle
// session (4031). A connection that reads again later (the list) reconnects on these.
bool sessionEndedByServer(unsigned errorNumber);

// Whether a statement that failed with `errorNumber` may still have been carried out, so
// that only a look at the server tells. `statementLeft`: the whole statement had gone to the
// server when the error came (its answer was being waited for). The classes are decided in
// this one place (db/connection.cpp); Connection::lastStatementOutcomeUnknown() applies it to
// the last failure.
bool outcomeUnknown(unsigned errorNumber, bool statementLeft);

// Which server a connection reached and which session it holds there, read once after it
// connected (WorkCycle::readServerIdentity). Empty fields: not read, or the server would not
// tell.
struct ServerIdentity {
    std::string server;  // host name, port, data folder and server id of the server process
    std::string session; // CONNECTION_ID()
    bool known() const { return !server.empty() && !session.empty(); }
};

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
    // Whether the last failure was the connection breaking (or never being made).
    bool lastErrorLostConnection() const;
    // Whether the last failure was the server refusing the account the right for it.
    bool lastErrorAccessDenied() const;
    // Whether the connection in use is encrypted (TLS).
    bool encrypted() const;
    // Records the failure of a call on the handle and throws "<name> : <prefix><server text>".
    // `statementLeft`: the failure came while the statement's answer was awaited.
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
    void connect();
    void disconnect();

    std::string name_;
    st_mysql* handle_ = nullptr;
    Transaction* transaction_ = nullptr;
    std::vector<Query*> queries_;
    unsigned lastErrorNumber_ = 0;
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

class Param {
public:
    explicit Param(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void setAsString(const std::string& value) { value_ = value; }
    void clear() { value_.reset(); }
    const std::optional<std::string>& value() const { return value_; }

private:
    std::string name_;
    std::optional<std::string> value_;
};

// Where the markers of a statement stand: found outside quotes and comments.
struct Marker {
    std::size_t begin = 0; // position of the colon
    std::size_t end = 0;   // one past the name
    std::string name;
};
std::vector<Marker> findMarkers(const std::string& text);

class Query {
public:
    Query(std::string name, Connection& connection, Transaction& transaction);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    const std::string& name() const { return name_; }

    // SQL as an ordered list of lines. Every change rebuilds Params; earlier values are lost.
    void clearSQL();
    void addSQL(const std::string& line);
    void setSQL(const std::string& statement) {
        clearSQL();
        addSQL(statement);
    }
    const std::vector<std::string>& SQL() const { return sql_; }
    // Off: the text is sent as built, a colon inside it is never taken for a marker.
    void setParamCheck(bool on) { paramCheck_ = on; }
    const std::vector<Param>& Params() const { return params_; }
    // Throws "<name> : Parameter "<name>" not found" for a name the statement lacks.
    Param& ParamByName(const std::string& name);

    void ExecSQL();
    void Open();
    void Close();
    bool Active() const { return result_ != nullptr; }
    // Runs the statement again on the same connection and makes the first row current.
    void Refresh();

    // Rows are read from the stored result in packets of kPacketRows.
    static constexpr int kPacketRows = 10;
    void Next();
    bool Eof() const;
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    int RecNo() const;
    // Total rows of the stored result (all transferred at Open).
    std::size_t resultRowCount() const;
    bool allRowsRead() const { return allRead_; }
    // Reads the next packet; returns false when nothing more was read.
    bool fetchPacket();

    // The named column of the current row (case-insensitive); NULL reads as empty.
    std::string FieldByName(const std::string& name) const;
    // Direct access for the grid model: column index by name, -1 if missing.
    int fieldIndex(const std::string& name) const;
    int fieldCount() const { return static_cast<int>(fieldNames_.size()); }
    const std::string& fieldName(int index) const { return fieldNames_.at(index); }
    // The value at a row already read (0-based) and a column; nullptr for NULL.
    const char* value(int row, int column, std::size_t* length = nullptr) const;
    void setCurrentRow(int row);

    // The text that ExecSQL/Open would send, markers replaced (needs a live connection).
    std::string boundStatement() const;

private:
    friend class Connection;
    friend class Transaction;
    void prepareToRun();
    void run();
    void releaseResult();

    std::string name_;
    Connection& connection_;
    Transaction& transaction_;
    std::vector<std::string> sql_;
    std::vector<Param> params_;
    st_mysql_res* result_ = nullptr;
    std::vector<std::string> fieldNames_;
    std::vector<char**> rows_;
    std::vector<unsigned long> lengths_; // fieldCount per row
    bool paramCheck_ = true;
    bool allRead_ = true;
    bool eof_ = true;
    bool reopenable_ = false; // opened once: a refresh may reconnect
    int current_ = -1;        // -1: no current row
};

// One work cycle: connect, begin, discard whatever an earlier cycle left in the query, run
// the operation's statements, end, disconnect. A cycle left without finish() (an error)
// closes the connection so the next cycle starts from a fresh one. A cycle started while
// another one is still running on the connection (a long one on a thread of its own) throws
// "<name> : Connection is busy" and leaves the running one alone.
class WorkCycle {
public:
    WorkCycle(Connection& connection, Transaction& transaction, Query& query);
    ~WorkCycle();
    WorkCycle(const WorkCycle&) = delete;
    WorkCycle& operator=(const WorkCycle&) = delete;

    Query& query() { return query_; }
    // Makes the query hold exactly this statement, with no parameter values yet.
    Query& statement(const std::string& text);
    // Ends the transaction (closing the result) and disconnects.
    void finish();
    // Reads which server and session the cycle's connection has, for a look-up after a lost
    // answer (endLostSession). A server that refuses to tell leaves it unknown; a broken
    // connection throws.
    const ServerIdentity& readServerIdentity();

private:
    void release();

    Connection& connection_;
    Transaction& transaction_;
    Query& query_;
    bool finished_ = false;
    bool holding_ = false; // this cycle marks the connection as in a cycle
};

// After the answer of a statement on the session `lost` was lost, on `fresh` (open, same
// account, the first thing the look-up does): when `fresh` reached the server of `lost`, ends
// that session (an account may end its own) and waits until the server no longer lists it, at
// most `boundSeconds`. True only then: whatever the lost statement did is done, and what the
// server holds now is final. False on another server (a cluster's node behind a proxy, where
// the id names someone else's session), without a known identity, or past the bound. Throws
// when `fresh` breaks.
bool endLostSession(Connection& fresh, const ServerIdentity& lost, unsigned boundSeconds);

} // namespace tovrin::db
