#include "db/connection.h"

#include "common/ascii.h"
#include "common/error.h"
#include "db/bulk_load.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/statements.h"
#include <algorithm>
#include <chrono>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <thread>

namespace tovrin::db {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

ServerIdentity identityOf(const std::string& value) {
    ServerIdentity found;
    const std::size_t space = value.find(' ');
    if (space != std::string::npos && space > 0) {
        found.session = value.substr(0, space);
        found.server = value.substr(space + 1);
    }
    return found;
}

template <typename T> void forget(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Sets the client library's TLS options for `tls`. `checked`: the library itself refuses a
// server without TLS (it does so only where it checks the server's name).
bool applyTls(const ClientApi& api, MYSQL* h, const TlsOptions& tls, bool& checked) {
    checked = false;
    // Each switch is set either way: a later library may have other defaults (Connector/C
    // 3.4 checks the server's certificate unless told not to).
    const my_bool on = 1;
    const my_bool off = 0;
    const bool verifyName = tls.mode == TlsMode::VerifyIdentity;
    if (api.options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verifyName ? &on : &off) != 0)
        return false;
    if (tls.mode == TlsMode::Disabled)
        return api.options(h, MYSQL_OPT_SSL_ENFORCE, &off) == 0;
    // TLS whenever the server offers it: the library's "enforce" switch still connects in the
    // clear to a server that offers none, which is exactly PREFERRED; the stricter modes
    // check the connection afterwards.
    if (api.options(h, MYSQL_OPT_SSL_ENFORCE, &on) != 0)
        return false;
    auto path = [&](mysql_option option, const std::string& value) {
        return value.empty() || api.options(h, option, value.c_str()) == 0;
    };
    if (!path(MYSQL_OPT_SSL_CERT, tls.cert) || !path(MYSQL_OPT_SSL_KEY, tls.key) ||
        !path(MYSQL_OPT_SSL_CA, tls.ca))
        return false;
    // With an authority (or a folder of them) the library checks the chain during the
    // handshake; without one, for VERIFY_CA, the system's authorities are that folder.
    if (tls.mode == TlsMode::VerifyCa && tls.ca.empty() &&
        api.options(h, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs") != 0)
        return false;
    // The library refuses a server without TLS itself only where it checks the name.
    checked = verifyName;
    return true;
}

} // namespace

static_assert(kErrorConnection == CR_CONNECTION_ERROR && kErrorServerGone == CR_SERVER_GONE_ERROR &&
              kErrorServerLost == CR_SERVER_LOST);

bool outcomeUnknown(unsigned errorNumber, bool statementLeft) {
    // A server carries out only a statement that reached it whole: one that never left, or
    // left in part (the connection was already gone, the write bound passed), was not.
    if (!statementLeft)
        return false;
    switch (errorNumber) {
    // The answer never came: the connection broke, or the read bound passed, while it was
    // awaited (a cut, a frozen server or proxy, a killed server); the same loss with the
    // system error in the text.
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    // "Gone" after the statement left: a proxy that answers for a server it lost, or TLS that
    // broke during the answer.
    case CR_SERVER_GONE_ERROR:
    case CR_SSL_CONNECTION_ERROR:
    // A proxy's word that it lost its server after passing the statement on.
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    // An answer that arrived broken: the statement ran, how it ended is unreadable.
    case CR_MALFORMED_PACKET:
    case CR_NET_PACKET_TOO_LARGE:
    // The server's own: a commit that failed on this node while the cluster may have
    // committed it (Galera's 1180 from a node that left the primary component), a session
    // killed, or a server shutting down, while the statement ran.
    case ER_ERROR_DURING_COMMIT:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
        return true;
    default:
        // The server refused the statement (or the client library before sending it): not
        // carried out.
        return false;
    }
}

bool sessionEndedByServer(unsigned errorNumber) {
    return errorNumber == CR_SERVER_GONE_ERROR || errorNumber == CR_SERVER_LOST ||
           errorNumber == kErrorDisconnectedForInactivity;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::string name) : name_(std::move(name)) {}

Connection::~Connection() {
    try {
        disconnect();
    } catch (...) {
    }
}

void Connection::setConnected(bool value) {
    if (value == Connected())
        return;
    if (value)
        connect();
    else
        disconnect();
}

void Connection::connect() {
    lastErrorNumber_ = 0;
    lastFailureInStatement_ = false;
    lastStatementLeft_ = false;
    identity_ = {};
    const ClientApi& api = ClientLibrary::acquire();
    auto fail = [&](MYSQL* h, const std::string& text) {
        if (h) {
            lastErrorNumber_ = api.error_number(h);
            api.close(h);
        }
        ClientLibrary::release();
        throw Error(name_ + " : " + text);
    };
    if (DatabaseName.empty())
        fail(nullptr, "Database connect string (DatabaseName) not filled in!");
    MYSQL* h = api.init(nullptr);
    if (!h) {
        lastErrorNumber_ = CR_OUT_OF_MEMORY;
        fail(nullptr, "Server connect failed.");
    }
    // Bounds on every wait for the network and, for a reading that asks for it, the character
    // set of the tables it reads.
    if (api.options(h, MYSQL_OPT_CONNECT_TIMEOUT, &ConnectTimeout) != 0 ||
        api.options(h, MYSQL_OPT_READ_TIMEOUT, &ReadTimeout) != 0 ||
        api.options(h, MYSQL_OPT_WRITE_TIMEOUT, &WriteTimeout) != 0 ||
        (!CharacterSet.empty() &&
         api.options(h, MYSQL_SET_CHARSET_NAME, CharacterSet.c_str()) != 0))
        fail(h, "Server connect failed.");
    // The client library would read any file a server names in its request for local data.
    const unsigned localData = AcceptLocalData ? 1 : 0;
    api.options(h, MYSQL_OPT_LOCAL_INFILE, &localData);
    guardLocalData(h);
    const TlsOptions tls = Tls ? *Tls : defaultTlsOptions();
    if (!tls.error.empty())
        fail(h, tls.error);
    // A file that went away since the keys were read is named, not left to the library.
    for (const auto& [what, file] : {std::pair{"ssl_ca", &tls.ca}, std::pair{"ssl_cert", &tls.cert},
                                     std::pair{"ssl_key", &tls.key}})
        if (!file->empty())
            if (std::string error = unreadableFileError(what, *file); !error.empty())
                fail(h, error);
    bool tlsChecked = false;
    if (!applyTls(api, h, tls, tlsChecked))
        fail(h, "Server connect failed.");
    if (!api.real_connect(h, HostName.c_str(), UserName.c_str(), Password.c_str(), nullptr, 0,
                          nullptr, 0))
        fail(h, "Server connect failed.");
    // The client library falls back to a plain connection when the server offers no TLS,
    // unless it checks the server's name: where the mode demands TLS all the same, that plain
    // connection ends here, before any statement.
    if (tls.mode != TlsMode::Disabled && tls.mode != TlsMode::Preferred && !tlsChecked &&
        api.get_ssl_cipher(h) == nullptr) {
        lastErrorNumber_ = CR_SSL_CONNECTION_ERROR;
        api.close(h);
        ClientLibrary::release();
        throw Error(name_ + " : Server connect failed.");
    }
    if (api.select_db(h, DatabaseName.c_str()) != 0)
        fail(h, std::string("failed to select database: ") + api.error(h));
    handle_ = h;
}

void Connection::disconnect() {
    if (!handle_)
        return;
    for (Query* q : std::vector<Query*>(queries_))
        q->Close();
    if (transaction_)
        transaction_->setActive(false);
    ClientLibrary::api().close(handle_);
    handle_ = nullptr;
    ClientLibrary::release();
}

std::string Connection::escape(const std::string& value) const {
    std::string out(value.size() * 2 + 1, '\0');
    unsigned long n = ClientLibrary::api().real_escape_string(
        handle_, out.data(), value.data(), static_cast<unsigned long>(value.size()));
    out.resize(n);
    return out;
}

void Connection::execute(const std::string& statement) {
    // Sent and answered in two steps, so that a failure tells whether the statement had left.
    const ClientApi& api = ClientLibrary::api();
    if (api.send_query(handle_, statement.data(), static_cast<unsigned long>(statement.size())) !=
        0) {
        recordStatementError(false);
        throw Error(name_ + " : Error executing query: " + api.error(handle_));
    }
    if (api.read_query_result(handle_) != 0) {
        recordStatementError(true);
        throw Error(name_ + " : Error executing query: " + api.error(handle_));
    }
    lastErrorNumber_ = 0;
    lastFailureInStatement_ = false;
}

void Connection::recordStatementError(bool statementLeft) {
    lastErrorNumber_ = handle_ ? ClientLibrary::api().error_number(handle_) : CR_SERVER_GONE_ERROR;
    lastFailureInStatement_ = true;
    lastStatementLeft_ = handle_ != nullptr && statementLeft;
}

std::optional<std::string> Connection::queryValue(const std::string& statement) {
    execute(statement);
    const ClientApi& api = ClientLibrary::api();
    MYSQL_RES* r = api.store_result(handle_);
    if (!r) {
        recordStatementError();
        throw Error(name_ + " : Error executing query: " + api.error(handle_));
    }
    std::optional<std::string> out;
    if (MYSQL_ROW row = api.fetch_row(r); row && api.num_fields(r) > 0 && row[0])
        out = std::string(row[0], api.fetch_lengths(r)[0]);
    api.free_result(r);
    return out;
}

bool Connection::lastErrorLostConnection() const {
    return lastErrorNumber_ == CR_SERVER_GONE_ERROR || lastErrorNumber_ == CR_SERVER_LOST ||
           lastErrorNumber_ == CR_CONNECTION_ERROR || lastErrorNumber_ == CR_CONN_HOST_ERROR;
}

bool Connection::encrypted() const {
    return handle_ && ClientLibrary::api().get_ssl_cipher(handle_) != nullptr;
}

bool Connection::lastErrorAccessDenied() const {
    return lastErrorNumber_ == ER_DBACCESS_DENIED_ERROR ||
           lastErrorNumber_ == ER_TABLEACCESS_DENIED_ERROR ||
           lastErrorNumber_ == ER_SPECIFIC_ACCESS_DENIED_ERROR;
}

void Connection::fail(const std::string& prefix, bool statementLeft) {
    recordStatementError(statementLeft);
    throw Error(name_ + " : " + prefix + ClientLibrary::api().error(handle_));
}

void Connection::send(const std::string& statement) {
    const ClientApi& api = ClientLibrary::api();
    if (api.send_query(handle_, statement.data(), static_cast<unsigned long>(statement.size())) !=
        0)
        fail("Error executing query: ", false);
    lastErrorNumber_ = 0;
    lastFailureInStatement_ = false;
}

void Connection::readAnswer() {
    const ClientApi& api = ClientLibrary::api();
    if (api.read_query_result(handle_) != 0)
        fail("Error executing query: ", true);
    if (MYSQL_RES* r = api.store_result(handle_))
        api.free_result(r);
    lastErrorNumber_ = 0;
    lastFailureInStatement_ = false;
}

std::uint64_t Connection::affectedRows() const {
    return ClientLibrary::api().affected_rows(handle_);
}

std::size_t Connection::escapeSqlInto(char* out, std::string_view value) const {
    return ClientLibrary::api().real_escape_string(handle_, out, value.data(),
                                                   static_cast<unsigned long>(value.size()));
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(std::string name, Connection& connection)
    : name_(std::move(name)), connection_(connection) {
    connection_.transaction_ = this;
}

Transaction::~Transaction() {
    if (connection_.transaction_ == this)
        connection_.transaction_ = nullptr;
}

void Transaction::setActive(bool value) {
    if (value == active_)
        return;
    if (value) {
        connection_.setConnected(true);
        active_ = true;
    } else {
        active_ = false;
        for (Query* q : std::vector<Query*>(queries_))
            q->Close();
    }
}

// ---------------------------------------------------------------- Markers

std::vector<Marker> findMarkers(const std::string& t) {
    std::vector<Marker> out;
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        char c = t[i];
        if (c == '\'' || c == '"') {
            // A quoted string; a backslash escapes the next character, a doubled quote
            // simply closes and reopens.
            ++i;
            while (i < n && t[i] != c) {
                if (t[i] == '\\' && i + 1 < n)
                    ++i;
                ++i;
            }
            ++i;
        } else if (c == '-' && i + 1 < n && t[i + 1] == '-') {
            while (i < n && t[i] != '\n' && t[i] != '\r')
                ++i;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            std::size_t e = t.find("*/", i + 2);
            i = (e == std::string::npos) ? n : e + 2;
        } else if (c == ':' && i + 1 < n && isNameChar(t[i + 1])) {
            std::size_t j = i + 1;
            while (j < n && isNameChar(t[j]))
                ++j;
            out.push_back({i, j, t.substr(i + 1, j - i - 1)});
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- Query

Query::Query(std::string name, Connection& connection, Transaction& transaction)
    : name_(std::move(name)), connection_(connection), transaction_(transaction) {
    connection_.queries_.push_back(this);
    transaction_.queries_.push_back(this);
}

Query::~Query() {
    releaseResult();
    forget(connection_.queries_, this);
    forget(transaction_.queries_, this);
}

void Query::clearSQL() {
    sql_.clear();
    params_.clear();
}

void Query::addSQL(const std::string& line) {
    sql_.push_back(line);
    std::string text;
    for (std::size_t i = 0; i < sql_.size(); ++i) {
        if (i)
            text += '\n';
        text += sql_[i];
    }
    params_.clear();
    if (!paramCheck_)
        return;
    for (const Marker& m : findMarkers(text)) {
        bool known = std::any_of(params_.begin(), params_.end(), [&](const Param& p) {
            return equalsIgnoringAsciiCase(p.name(), m.name);
        });
        if (!known)
            params_.emplace_back(m.name);
    }
}

Param& Query::ParamByName(const std::string& name) {
    for (Param& p : params_)
        if (equalsIgnoringAsciiCase(p.name(), name))
            return p;
    throw Error(name_ + " : Parameter \"" + name + "\" not found");
}

std::string Query::boundStatement() const {
    std::string text;
    for (std::size_t i = 0; i < sql_.size(); ++i) {
        if (i)
            text += '\n';
        text += sql_[i];
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.pop_back();
    if (text.empty())
        throw Error(name_ + " : SQL statement not set");
    const std::vector<Marker> markers = paramCheck_ ? findMarkers(text) : std::vector<Marker>{};
    if (markers.empty())
        return text;
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    for (const Marker& m : markers) {
        out.append(text, pos, m.begin - pos);
        const Param* param = nullptr;
        for (const Param& p : params_)
            if (equalsIgnoringAsciiCase(p.name(), m.name))
                param = &p;
        if (param && param->value()) {
            out += '\'';
            out += connection_.escape(*param->value());
            out += '\'';
        } else {
            out += "Null";
        }
        pos = m.end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

void Query::prepareToRun() {
    connection_.setConnected(true);
    transaction_.setActive(true);
}

void Query::run() {
    connection_.execute(boundStatement());
}

void Query::ExecSQL() {
    releaseResult();
    prepareToRun();
    run();
    // A statement that unexpectedly returns rows must still be read off the wire.
    const ClientApi& api = ClientLibrary::api();
    if (MYSQL_RES* r = api.store_result(connection_.handle_))
        api.free_result(r);
}

void Query::Open() {
    if (Active())
        return;
    prepareToRun();
    run();
    const ClientApi& api = ClientLibrary::api();
    MYSQL_RES* r = api.store_result(connection_.handle_);
    if (!r) {
        connection_.recordStatementError();
        throw Error(connection_.name() +
                    " : Error executing query: " + api.error(connection_.handle_));
    }
    result_ = r;
    reopenable_ = true;
    unsigned n = api.num_fields(r);
    fieldNames_.clear();
    for (unsigned i = 0; i < n; ++i)
        fieldNames_.emplace_back(api.fetch_field_direct(r, i)->name);
    allRead_ = false;
    fetchPacket();
    current_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
}

bool Query::fetchPacket() {
    if (!result_ || allRead_)
        return false;
    const ClientApi& api = ClientLibrary::api();
    const std::size_t nf = fieldNames_.size();
    int got = 0;
    for (; got < kPacketRows; ++got) {
        MYSQL_ROW row = api.fetch_row(result_);
        if (!row) {
            allRead_ = true;
            break;
        }
        const unsigned long* len = api.fetch_lengths(result_);
        rows_.push_back(row);
        lengths_.insert(lengths_.end(), len, len + nf);
    }
    if (rows_.size() == resultRowCount())
        allRead_ = true;
    return got > 0;
}

void Query::releaseResult() {
    if (result_) {
        // The library may already be gone if the connection was closed under us.
        if (ClientLibrary::loaded())
            ClientLibrary::api().free_result(result_);
        result_ = nullptr;
    }
    rows_.clear();
    lengths_.clear();
    fieldNames_.clear();
    allRead_ = true;
    current_ = -1;
    eof_ = true;
}

void Query::Close() {
    releaseResult();
}

void Query::Refresh() {
    if (!Active() && !reopenable_)
        throw Error("Operation cannot be performed on an inactive dataset");
    releaseResult();
    const auto started = std::chrono::steady_clock::now();
    try {
        Open();
    } catch (const Error&) {
        // A server restart drops the list connection, and a server may end a session idle
        // for the night: reconnect once and run again, so the list recovers without a restart
        // of the station. A statement that waited out its read timeout is not repeated: that
        // server is there but does not answer.
        unsigned code = connection_.lastErrorNumber();
        bool lost = connection_.Connected() && sessionEndedByServer(code);
        bool timedOut =
            connection_.ReadTimeout > 0 && std::chrono::steady_clock::now() - started >=
                                               std::chrono::seconds(connection_.ReadTimeout);
        if (!lost || timedOut)
            throw;
        connection_.setConnected(false);
        Open();
    }
}

void Query::Next() {
    if (current_ < 0 || eof_)
        return;
    if (std::size_t(current_) + 1 < rows_.size() || fetchPacket())
        ++current_;
    else
        eof_ = true;
}

bool Query::Eof() const {
    return eof_;
}

int Query::RecNo() const {
    return current_ + 1;
}

std::size_t Query::resultRowCount() const {
    return result_ ? std::size_t(ClientLibrary::api().num_rows(result_)) : 0;
}

int Query::fieldIndex(const std::string& name) const {
    for (std::size_t i = 0; i < fieldNames_.size(); ++i)
        if (equalsIgnoringAsciiCase(fieldNames_[i], name))
            return int(i);
    return -1;
}

std::string Query::FieldByName(const std::string& name) const {
    int c = fieldIndex(name);
    if (c < 0)
        throw Error(name_ + " : Field not found : \"" + name + "\"");
    if (current_ < 0)
        return {};
    std::size_t len = 0;
    const char* v = value(current_, c, &len);
    return v ? std::string(v, len) : std::string();
}

const char* Query::value(int row, int column, std::size_t* length) const {
    const std::size_t nf = fieldNames_.size();
    const char* v = rows_.at(std::size_t(row))[column];
    if (length)
        *length = lengths_[std::size_t(row) * nf + std::size_t(column)];
    return v;
}

void Query::setCurrentRow(int row) {
    if (row >= 0 && std::size_t(row) < rows_.size()) {
        current_ = row;
        eof_ = false;
    }
}

// ---------------------------------------------------------------- WorkCycle

WorkCycle::WorkCycle(Connection& connection, Transaction& transaction, Query& query)
    : connection_(connection), transaction_(transaction), query_(query) {
    if (connection_.inCycle_.exchange(true))
        throw Error(connection_.name() + " : Connection is busy");
    holding_ = true;
    try {
        connection_.setConnected(true);
        transaction_.setActive(true);
    } catch (...) {
        release();
        throw;
    }
    // Whatever an earlier cycle left behind is never sent or read again.
    query_.Close();
    query_.clearSQL();
}

WorkCycle::~WorkCycle() {
    if (!finished_) {
        // Left by an error: start the next cycle from a fresh connection. The error on its
        // way out is the one that counts; a failure while closing (the client library's
        // teardown, an allocation) changes nothing of what the next cycle does, which
        // connects anew.
        try {
            query_.Close();
            query_.clearSQL();
            transaction_.setActive(false);
            connection_.setConnected(false);
        } catch (...) {
        }
    }
    release();
}

void WorkCycle::release() {
    if (holding_)
        connection_.inCycle_.store(false);
    holding_ = false;
}

const ServerIdentity& WorkCycle::readServerIdentity() {
    ServerIdentity found;
    try {
        found = identityOf(connection_.queryValue(sql::kServerIdentity).value_or(""));
    } catch (const Error&) {
        // A server that will not tell is no reason to leave the work undone; a broken
        // connection is.
        if (!connection_.Connected() || connection_.lastErrorLostConnection() ||
            connection_.lastStatementOutcomeUnknown())
            throw;
    }
    connection_.identity_ = found;
    return connection_.identity_;
}

Query& WorkCycle::statement(const std::string& text) {
    query_.Close();
    query_.setSQL(text);
    return query_;
}

void WorkCycle::finish() {
    transaction_.setActive(false);
    query_.clearSQL();
    connection_.setConnected(false);
    finished_ = true;
    release();
}

// ---------------------------------------------------------------- The lost session

bool endLostSession(Connection& fresh, const ServerIdentity& lost, unsigned boundSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(boundSeconds);
    if (!lost.known() || !std::all_of(lost.session.begin(), lost.session.end(),
                                      [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const ServerIdentity here = identityOf(fresh.queryValue(sql::kServerIdentity).value_or(""));
    if (here.server != lost.server || here.session == lost.session)
        return false;
    try {
        fresh.execute(sql::killSession(lost.session));
    } catch (const Error&) {
        // Already ended (the server noticed the cut): nothing to end. Anything else (a
        // session the account may not end) leaves it running.
        if (fresh.lastErrorNumber() != ER_NO_SUCH_THREAD)
            throw;
    }
    // A killed session rolls back or finishes what it had before the server lets go of it.
    const std::string listed = sql::sessionListed(lost.session);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (fresh.queryValue(listed) == std::optional<std::string>("0"))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

} // namespace tovrin::db
