#include "db/query.h"

#include "common/ascii.h"
#include "common/error.h"
#include "db/client_api.h"
#include "db/client_library.h"
#include "db/connection.h"
#include <algorithm>
#include <chrono>
#include <mysql.h>

namespace tovrin::db {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

template <typename T> void forget(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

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
    connection_.awaiting();
    MYSQL_RES* r = api.store_result(connection_.handle_);
    connection_.answered();
    if (!r) {
        connection_.fail("Error executing query: ", true);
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

void Query::readAllRows() {
    while (fetchPacket()) {
    }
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
    // A session the server ended while idle shows on the socket: connect before sending,
    // rather than lose a round trip on a dead connection and send the statement again.
    connection_.dropIfEndedWhileIdle();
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
} // namespace tovrin::db
