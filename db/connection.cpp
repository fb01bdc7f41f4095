#include "db/connection.h"

#include "common/error.h"
#include "db/answer_watch.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

namespace tovrin::db {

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
    send(statement);
    awaiting();
    const bool failed = ClientLibrary::api().read_query_result(handle_) != 0;
    answered();
    if (failed)
        fail("Error executing query: ", true);
}

void Connection::recordStatementError(bool statementLeft) {
    lastErrorNumber_ = handle_ ? ClientLibrary::api().error_number(handle_) : CR_SERVER_GONE_ERROR;
    lastErrorText_ = handle_ ? ClientLibrary::api().error(handle_) : "not connected";
    lastFailureInStatement_ = true;
    lastStatementLeft_ = handle_ != nullptr && statementLeft;
}

std::optional<std::string> Connection::queryValue(const std::string& statement) {
    execute(statement);
    const ClientApi& api = ClientLibrary::api();
    awaiting();
    MYSQL_RES* r = api.store_result(handle_);
    answered();
    if (!r)
        fail("Error executing query: ", true);
    std::optional<std::string> out;
    if (MYSQL_ROW row = api.fetch_row(r); row && api.num_fields(r) > 0 && row[0])
        out = std::string(row[0], api.fetch_lengths(r)[0]);
    api.free_result(r);
    return out;
}

bool Connection::encrypted() const {
    return handle_ && ClientLibrary::api().get_ssl_cipher(handle_) != nullptr;
}

bool Connection::endedWhileIdle() const {
    if (!handle_)
        return false;
    const ClientApi& api = ClientLibrary::api();
    if (!api.get_socket)
        return false;
    const auto socket = api.get_socket(handle_);
    if (int(socket) < 0)
        return false;
    // Between statements a server sends nothing: anything to read is its farewell (an error
    // packet, the end of the stream), and a reset or hang-up shows as an event too.
    pollfd p{int(socket), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void Connection::fail(const std::string& prefix, bool statementLeft) {
    recordStatementError(statementLeft);
    throw ServerError(name_ + " : " + prefix + lastErrorText_, lastErrorNumber_, lastErrorText_,
                      false);
}

void Connection::send(const std::string& statement) {
    const ClientApi& api = ClientLibrary::api();
    if (api.send_query(handle_, statement.data(), static_cast<unsigned long>(statement.size())) !=
        0)
        fail("Error executing query: ", false);
    lastErrorNumber_ = 0;
    lastErrorText_.clear();
    lastFailureInStatement_ = false;
}

void Connection::awaiting() {
    if (answerWatch_)
        answerWatch_->waiting();
}

void Connection::answered() {
    if (answerWatch_)
        answerWatch_->moved();
}

void Connection::readAnswer() {
    const ClientApi& api = ClientLibrary::api();
    awaiting();
    const bool failed = api.read_query_result(handle_) != 0;
    answered();
    if (failed)
        fail("Error executing query: ", true);
    if (MYSQL_RES* r = api.store_result(handle_))
        api.free_result(r);
    lastErrorNumber_ = 0;
    lastErrorText_.clear();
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

// ---------------------------------------------------------------- WorkCycle

WorkCycle::WorkCycle(Query& query)
    : connection_(query.connection()), transaction_(query.transaction()), query_(query) {
    if (connection_.inCycle_.exchange(true))
        throw Error(connection_.name() + " : Connection is busy");
    holding_ = true;
    try {
        if (connection_.KeepOpen)
            connection_.dropIfEndedWhileIdle();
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

Query& WorkCycle::statement(const std::string& text) {
    query_.Close();
    query_.setSQL(text);
    return query_;
}

void WorkCycle::finish() {
    transaction_.setActive(false);
    query_.clearSQL();
    if (!connection_.KeepOpen)
        connection_.setConnected(false);
    finished_ = true;
    release();
}

} // namespace tovrin::db
