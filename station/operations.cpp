#include "station/operations.h"

#include "db/column_fit.h"
#include "db/statements.h"
#include "globals/globals.h"

#include <cstdint>

namespace tovrin {

namespace {

// Rows identical to `fields` (byte for byte, as stored) newer than `newerThan`.
constexpr const char* kCountSameEntries =
    "select count(*) from base where id>:id and cnt=:cnt and binary nomename=:nomename and "
    "binary nomename_s=:nomename_s and binary sernum=:sernum and binary shtr=:shtr";

EntryFields fitted(const EntryFields& f) {
    return {f.cnt, db::fitToColumn(f.nomename, db::kVarchar100),
            db::fitToColumn(f.nomename_s, db::kVarchar100),
            db::fitToColumn(f.sernum, db::kVarchar20), db::fitToColumn(f.shtr, db::kVarchar20)};
}

void bindEntry(db::Query& q, const EntryFields& f) {
    q.ParamByName("cnt").setAsString(f.cnt);
    q.ParamByName("nomename").setAsString(f.nomename);
    q.ParamByName("nomename_s").setAsString(f.nomename_s);
    q.ParamByName("sernum").setAsString(f.sernum);
    q.ParamByName("shtr").setAsString(f.shtr);
}

// After a lost answer: looks for the row on a connection of its own, once the lost session is
// gone. A count of 0 proves "not stored" only then; a session that may still be running its
// INSERT (waiting for a lock, the statement still in transit) could store the row a moment
// later.
RecordOutcome findRecorded(const db::Connection& broken, const EntryFields& f,
                           const std::string& newerThan) {
    try {
        db::Connection c("MySQL50Connection3");
        c.copyAccessFrom(broken);
        // The look waits no longer than the statement it looks after.
        c.ConnectTimeout = broken.ConnectTimeout;
        c.ReadTimeout = broken.ReadTimeout;
        c.WriteTimeout = broken.WriteTimeout;
        db::Transaction t("SQLTransaction3", c);
        db::Query q("SQLQuery3", c, t);
        db::WorkCycle cycle(c, t, q);
        const bool gone = db::endLostSession(c, broken.serverIdentity(), broken.ReadTimeout);
        db::Query& count = cycle.statement(kCountSameEntries);
        count.ParamByName("id").setAsString(newerThan.empty() ? "0" : newerThan);
        bindEntry(count, f);
        count.Open();
        const std::string n = count.RecordCount() > 0 ? count.value(0, 0) : "";
        cycle.finish();
        return n == "0" && gone ? RecordOutcome::NotStored : RecordOutcome::MaybeStored;
    } catch (...) {
        return RecordOutcome::MaybeStored;
    }
}

// After a lost answer of a delete: ends the lost session before the failure is reported, so
// that the delete cannot still land after the station said it failed, and the list read next
// shows what stays. Waits at most the read bound; a failure here changes nothing of the report.
void endLostDelete(const db::Connection& broken) {
    try {
        db::Connection c("MySQL50Connection3");
        c.copyAccessFrom(broken);
        c.ConnectTimeout = broken.ConnectTimeout;
        c.ReadTimeout = broken.ReadTimeout;
        c.WriteTimeout = broken.WriteTimeout;
        c.setConnected(true);
        db::endLostSession(c, broken.serverIdentity(), broken.ReadTimeout);
        c.setConnected(false);
    } catch (...) {
    }
}

// Runs one delete statement in a work cycle; throws its failure.
void runDelete(db::Connection& connection, db::Transaction& transaction, db::Query& query,
               const char* statement, const std::string* id) {
    bool sending = false;
    try {
        db::WorkCycle cycle(connection, transaction, query);
        cycle.readServerIdentity();
        db::Query& q = cycle.statement(statement);
        if (id)
            q.ParamByName("id").setAsString(*id);
        sending = true;
        q.ExecSQL();
        cycle.finish();
    } catch (...) {
        if (sending && connection.lastStatementOutcomeUnknown())
            endLostDelete(connection);
        throw;
    }
}

} // namespace

ConnectionSettings currentConnectionSettings() {
    return {MySQLServer, MySQLBase, MySQLLogin, MySQLPass};
}

void applyConnectionSettings(db::Connection& connection, const ConnectionSettings& settings) {
    connection.HostName = settings.host;
    connection.DatabaseName = settings.database;
    connection.UserName = settings.user;
    connection.Password = settings.password;
}

bool quantityInRange(const std::string& cnt) {
    std::size_t i = 0;
    const bool negative = !cnt.empty() && cnt[0] == '-';
    if (!cnt.empty() && (cnt[0] == '-' || cnt[0] == '+'))
        i = 1;
    if (i == cnt.size())
        return true;
    // The limit of int(11), one more on the negative side.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t value = 0;
    for (; i < cnt.size(); ++i) {
        if (cnt[i] < '0' || cnt[i] > '9')
            return true;
        value = value * 10 + std::uint64_t(cnt[i] - '0');
        if (value > limit)
            return false;
    }
    return true;
}

RecordOutcome recordEntry(db::Connection& connection, db::Transaction& transaction,
                          db::Query& query, const EntryFields& fields,
                          const std::string& newestKnownId) {
    if (!quantityInRange(fields.cnt))
        return RecordOutcome::QuantityOutOfRange;
    const EntryFields row = fitted(fields);
    bool sending = false; // a failure before the INSERT is no failure of it
    try {
        db::WorkCycle cycle(connection, transaction, query);
        cycle.readServerIdentity();
        db::Query& q = cycle.statement(db::sql::kRecord);
        bindEntry(q, row);
        sending = true;
        q.ExecSQL();
        cycle.finish();
        return RecordOutcome::Stored;
    } catch (...) {
    }
    if (!sending || !connection.lastStatementOutcomeUnknown())
        return RecordOutcome::NotStored;
    return findRecorded(connection, row, newestKnownId);
}

std::optional<ReferenceItem> lookupCode(db::Connection& connection, db::Transaction& transaction,
                                        db::Query& query, const std::string& code) {
    db::WorkCycle cycle(connection, transaction, query);
    db::Query& q = cycle.statement(db::sql::kLookup);
    // The code is bound as the field holds it (UTF-8), the same bytes that the recording
    // stores and the import writes.
    q.ParamByName("shtr").setAsString(code);
    q.Open();
    std::optional<ReferenceItem> item;
    if (q.RecordCount() > 0) {
        item.emplace();
        // In this order; a missing column ends the reading there.
        for (auto [column, slot] :
             {std::pair{"nomename", &item->nomename}, std::pair{"sernum", &item->sernum},
              std::pair{"nomename_s", &item->nomename_s}}) {
            if (q.fieldIndex(column) < 0)
                break;
            *slot = q.FieldByName(column);
        }
    }
    cycle.finish();
    return item;
}

std::optional<ReferenceItem> lookupCode(const ConnectionSettings& settings,
                                        const std::string& code) {
    db::Connection c("MySQL50Connection2");
    applyConnectionSettings(c, settings);
    db::Transaction t("SQLTransaction2", c);
    db::Query q("SQLQuery2", c, t);
    return lookupCode(c, t, q, code);
}

void deleteEntry(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                 const std::string& id) {
    runDelete(connection, transaction, query, db::sql::kDeleteEntry, &id);
}

void clearEntries(db::Connection& connection, db::Transaction& transaction, db::Query& query) {
    runDelete(connection, transaction, query, db::sql::kClearResults, nullptr);
}

void prepareList(db::Query& list) {
    list.setSQL(db::sql::kList);
}

void openList(db::Connection& connection, db::Transaction& transaction, db::Query& list) {
    connection.setConnected(true);
    transaction.setActive(true);
    list.Open();
}

void refreshList(db::Connection& connection, db::Transaction& transaction, db::Query& list) {
    if (list.Active()) {
        list.Refresh();
        return;
    }
    // Whatever the last attempt left of the connection is of no use: start from a new one.
    connection.setConnected(false);
    openList(connection, transaction, list);
}

} // namespace tovrin
