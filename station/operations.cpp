#include "station/operations.h"

#include "common/error.h"
#include "db/column_fit.h"
#include "db/connection_settings.h"
#include "db/failure_record.h"
#include "db/statements.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace tovrin {

namespace {

// The results table's text columns nomename, nomename_s, sernum, shtr as the server describes
// them: a table made before the station's button (or by hand) may be utf8mb4, latin1 or
// narrower. Unknown columns keep those of the station's own table.
struct ResultsColumns {
    std::array<db::ColumnLimit, 4> limits = {db::kVarchar100, db::kVarchar100, db::kVarchar20,
                                             db::kVarchar20};
    std::array<std::string, 4> sets; // letters, digits and '_' only; empty: unknown
};

bool isSetName(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// What the results table holds is read once per session of the work connection (which the
// window keeps open from one "Enter" to the next) and kept for it: "Enter" then costs its one
// statement, and a table changed meanwhile is read again by the next session. A refused
// "Enter" forgets it too. Without a known session it is read at each "Enter".
class ResultsColumnsCache {
public:
    // Empty: no session known.
    static std::string keyOf(const db::Connection& c) {
        const db::ServerIdentity& identity = c.serverIdentity();
        if (!identity.known())
            return {};
        return identity.server + '\n' + identity.session + '\n' + c.DatabaseName;
    }
    std::optional<ResultsColumns> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (key.empty() || key != key_)
            return std::nullopt;
        return columns_;
    }
    void keep(const std::string& key, const ResultsColumns& columns) {
        std::lock_guard lock(mutex_);
        key_ = key;
        columns_ = columns;
    }
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (key == key_)
            key_.clear();
    }

private:
    std::mutex mutex_;
    std::string key_; // the one session whose columns are kept
    ResultsColumns columns_;
};

ResultsColumnsCache& resultsColumnsCache() {
    static ResultsColumnsCache cache;
    return cache;
}

ResultsColumns readResultsColumns(db::WorkCycle& cycle) {
    ResultsColumns out;
    std::vector<db::ColumnLimit> limits(out.limits.begin(), out.limits.end());
    std::vector<std::string> sets(4);
    db::readColumnLimits(cycle, "base", {"nomename", "nomename_s", "sernum", "shtr"}, limits,
                         &sets);
    for (std::size_t i = 0; i < 4; ++i) {
        out.limits[i] = limits[i];
        out.sets[i] = isSetName(sets[i]) ? sets[i] : std::string();
    }
    return out;
}

EntryFields fittedFields(const EntryFields& f, const ResultsColumns& columns) {
    return {f.cnt, db::fitToColumn(f.nomename, columns.limits[0]),
            db::fitToColumn(f.nomename_s, columns.limits[1]),
            db::fitToColumn(f.sernum, columns.limits[2]),
            db::fitToColumn(f.shtr, columns.limits[3])};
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
                           const ResultsColumns& columns, const std::string& newerThan,
                           std::string& found) {
    const std::string newer = "newer than id " + (newerThan.empty() ? "0" : newerThan);
    try {
        db::Connection c("MySQL50Connection3");
        c.copyAccessFrom(broken);
        // The look waits no longer than the statement it looks after.
        c.copyBoundsFrom(broken);
        c.ReadTimeout = broken.ReadTimeout;
        db::Transaction t("SQLTransaction3", c);
        db::Query q("SQLQuery3", c, t);
        db::WorkCycle cycle(q);
        const bool gone = db::endLostSession(c, broken.serverIdentity(), broken.ReadTimeout);
        // Compared as the columns store the values: a latin1 column holds other bytes than
        // the UTF-8 sent.
        db::Query& count = cycle.statement(db::sql::countSameEntries(columns.sets));
        count.ParamByName("id").setAsString(newerThan.empty() ? "0" : newerThan);
        bindEntry(count, f);
        count.Open();
        const std::string n = count.RecordCount() > 0 ? count.value(0, 0) : "";
        cycle.finish();
        found = (n.empty() ? "no count" : n + " rows of these values") + " " + newer + ", " +
                (gone ? "the lost session ended" : "the lost session not known to have ended");
        return n == "0" && gone ? RecordOutcome::NotStored : RecordOutcome::MaybeStored;
    } catch (...) {
        const db::Cause cause = db::causeOf(std::current_exception());
        found = "nothing: the look failed" +
                (cause.number ? ", error " + std::to_string(cause.number) : std::string()) + ": " +
                cause.text;
        return RecordOutcome::MaybeStored;
    }
}

// After a lost answer of a delete: on a connection of its own, ends the lost session, so that
// a delete still waiting (behind a lock) cannot land after the station reported, then counts
// the rows the delete was about. None left: they are gone, whoever deleted them. Rows left are
// a failure only once the lost session is proven gone; otherwise it could still delete them.
enum class LookedUp { Gone, Left, CannotTell };

// `rowsLeftTell`: whether a row left can only be one the delete should have taken. `found`
// gets what the look found, for the record.
LookedUp lookAfterDelete(const db::Connection& broken, const char* countStatement,
                         const std::string* id, bool rowsLeftTell, std::string& found) {
    try {
        db::Connection c("MySQL50Connection3");
        c.copyAccessFrom(broken);
        // The look waits no longer than the statement it looks after.
        c.copyBoundsFrom(broken);
        c.ReadTimeout = broken.ReadTimeout;
        db::Transaction t("SQLTransaction3", c);
        db::Query q("SQLQuery3", c, t);
        db::WorkCycle cycle(q);
        const bool gone = db::endLostSession(c, broken.serverIdentity(), broken.ReadTimeout);
        db::Query& count = cycle.statement(countStatement);
        if (id)
            count.ParamByName("id").setAsString(*id);
        count.Open();
        const std::string n = count.RecordCount() > 0 ? count.value(0, 0) : "";
        cycle.finish();
        found = (n.empty() ? "no count" : n + " of the rows it was about left") + ", " +
                (gone ? "the lost session ended" : "the lost session not known to have ended");
        if (n == "0")
            return LookedUp::Gone;
        return gone && rowsLeftTell && !n.empty() ? LookedUp::Left : LookedUp::CannotTell;
    } catch (...) {
        const db::Cause cause = db::causeOf(std::current_exception());
        found = "nothing: the look failed" +
                (cause.number ? ", error " + std::to_string(cause.number) : std::string()) + ": " +
                cause.text;
        return LookedUp::CannotTell;
    }
}

// Runs one delete statement in a work cycle. After a lost answer the rows are looked up
// (`countStatement`, with `countId` bound): gone is done, left once the lost session is gone
// rethrows the failure, anything else cannot be told. Throws every other failure.
Deletion runDelete(db::Query& query, const char* statement, const std::string* id,
                   const char* operation, const char* countStatement, const std::string* countId,
                   bool rowsLeftTell) {
    const db::Connection& connection = query.connection();
    bool sending = false;
    try {
        db::WorkCycle cycle(query);
        cycle.readServerIdentity();
        db::Query& q = cycle.statement(statement);
        if (id)
            q.ParamByName("id").setAsString(*id);
        sending = true;
        q.ExecSQL();
        const std::uint64_t deleted = connection.affectedRows();
        cycle.finish();
        return {DeleteOutcome::Deleted, deleted};
    } catch (...) {
        record::Failure failure =
            db::failureOn(connection, operation, "work", db::causeOf(std::current_exception()));
        if (!sending || !connection.lastStatementOutcomeUnknown()) {
            record::write(failure);
            throw;
        }
        const LookedUp found =
            lookAfterDelete(connection, countStatement, countId, rowsLeftTell, failure.found);
        failure.outcome =
            found == LookedUp::CannotTell ? record::Outcome::Unknown : record::Outcome::Checked;
        record::write(failure);
        if (found == LookedUp::Left)
            throw;
        return {found == LookedUp::Gone ? DeleteOutcome::Deleted : DeleteOutcome::MaybeDeleted,
                std::nullopt};
    }
}

} // namespace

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

RecordOutcome recordEntry(db::Query& query, const EntryFields& fields,
                          const std::string& newestKnownId) {
    if (!quantityInRange(fields.cnt))
        return RecordOutcome::QuantityOutOfRange;
    const db::Connection& connection = query.connection();
    bool sending = false; // a failure before the INSERT is no failure of it
    std::exception_ptr error;
    ResultsColumns columns;
    EntryFields row;
    std::string key;
    try {
        db::WorkCycle cycle(query);
        cycle.readServerIdentity();
        key = ResultsColumnsCache::keyOf(connection);
        if (std::optional<ResultsColumns> known = resultsColumnsCache().find(key)) {
            columns = *known;
        } else {
            columns = readResultsColumns(cycle);
            resultsColumnsCache().keep(key, columns);
        }
        row = fittedFields(fields, columns);
        db::Query& q = cycle.statement(db::sql::kRecord);
        bindEntry(q, row);
        // Read after the catch below, which the analyzer, following no exceptions, never reaches.
        // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
        sending = true;
        q.ExecSQL();
        cycle.finish();
        return RecordOutcome::Stored;
    } catch (...) {
        error = std::current_exception();
    }
    record::Failure failure = db::failureOn(connection, "Enter", "work", db::causeOf(error));
    if (!sending || !connection.lastStatementOutcomeUnknown()) {
        if (sending)
            resultsColumnsCache().forget(key);
        record::write(failure);
        return RecordOutcome::NotStored;
    }
    const RecordOutcome outcome =
        findRecorded(connection, row, columns, newestKnownId, failure.found);
    failure.outcome =
        outcome == RecordOutcome::NotStored ? record::Outcome::Checked : record::Outcome::Unknown;
    record::write(failure);
    return outcome;
}

std::optional<ReferenceMatch> lookupCode(db::Query& query, const std::string& code) {
    db::WorkCycle cycle(query);
    db::Query& q = cycle.statement(db::sql::kLookup);
    // The code is bound as the field holds it (UTF-8), the same bytes that the recording
    // stores and the import writes.
    q.ParamByName("shtr").setAsString(code);
    q.Open();
    std::optional<ReferenceMatch> item;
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

namespace {

// Runs a lookup on the query, telling `failures` (when given) how it went.
std::optional<ReferenceMatch> lookupTelling(db::Query& q, const std::string& code,
                                            record::Repeats* failures) {
    try {
        std::optional<ReferenceMatch> item = lookupCode(q, code);
        if (failures)
            failures->succeeded();
        return item;
    } catch (...) {
        if (failures)
            failures->failed(db::failureOn(q.connection(), "lookup", "lookup",
                                           db::causeOf(std::current_exception())));
        throw;
    }
}

} // namespace

std::optional<ReferenceMatch> lookupCode(const ConnectionSettings& settings,
                                         const std::string& code, record::Repeats* failures) {
    db::OwnConnection own(2, settings);
    return lookupTelling(own.query, code, failures);
}

std::optional<ReferenceMatch> lookupCodeKeepingConnection(db::Query& query,
                                                          const ConnectionSettings& settings,
                                                          const std::string& code,
                                                          record::Repeats* failures) {
    db::Connection& c = query.connection();
    c.KeepOpen = true;
    // Told by the socket, without a round trip (see db::WorkCycle): the statement then goes
    // out once, on the new connection.
    c.dropIfEndedWhileIdle();
    if (!c.Connected())
        db::applyConnectionSettings(c, settings);
    return lookupTelling(query, code, failures);
}

Deletion deleteEntry(db::Query& query, const std::string& id) {
    return runDelete(query, db::sql::kDeleteEntry, &id, "X", db::sql::kEntryStands, &id, true);
}

Deletion clearEntries(db::Query& query, const std::string& newestShown) {
    // Rows newer than the newest shown may be another station's, stored after the delete:
    // only the ones shown tell. With none shown, every row counts, and any row left could be
    // such a newer one.
    if (newestShown.empty())
        return runDelete(query, db::sql::kClearResults, nullptr, "clear", db::sql::kEntriesStand,
                         nullptr, false);
    return runDelete(query, db::sql::kClearResults, nullptr, "clear", db::sql::kEntriesUpToStand,
                     &newestShown, true);
}

void openList(db::Query& list) {
    list.connection().setConnected(true);
    list.transaction().setActive(true);
    list.Open();
}

void refreshList(db::Query& list) {
    if (list.Active()) {
        list.Refresh();
        return;
    }
    // Whatever the last attempt left of the connection is of no use: start from a new one.
    list.connection().setConnected(false);
    openList(list);
}

namespace {

// Runs one of the list's statements on the list connection and reads its rows, newest first
// unless `oldestFirst`. Only numbers the station made itself go into these statements.
std::vector<ListRow> readList(db::Query& list, const std::string& statement, bool oldestFirst) {
    list.setSQL(statement);
    refreshList(list);
    list.readAllRows();
    std::array<int, 5> columns{};
    const char* const names[] = {"id", "nomename", "sernum", "shtr", "cnt"};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        columns[i] = list.fieldIndex(names[i]);
        if (columns[i] < 0)
            throw Error(list.name() + " : Field not found : \"" + names[i] + "\"");
    }
    std::vector<ListRow> rows(std::size_t(list.RecordCount()));
    for (int r = 0; r < list.RecordCount(); ++r) {
        ListRow& row = rows[oldestFirst ? rows.size() - 1 - std::size_t(r) : std::size_t(r)];
        for (std::size_t i = 0; i < columns.size(); ++i) {
            std::size_t length = 0;
            if (const char* v = list.value(r, columns[i], &length))
                row.cells[i].emplace(v, length);
        }
        row.id = row.cells[0] ? std::stoll(*row.cells[0]) : 0;
    }
    return rows;
}

// The one number a count statement gives (0 when it gives none).
std::int64_t readCount(db::Query& list, const std::string& statement) {
    list.setSQL(statement);
    refreshList(list);
    const char* n = list.RecordCount() > 0 ? list.value(0, 0) : nullptr;
    return n ? std::stoll(n) : 0;
}

} // namespace

ListHead readListHead(db::Query& list, int rows, std::optional<std::int64_t> since) {
    ListHead head;
    head.rows = readList(list, db::sql::listNewest(rows), false);
    if (head.rows.empty())
        return head;
    head.top = head.rows.front().id;
    // Fewer rows than asked for are all there are; otherwise count up to the newest row read,
    // so that rows stored meanwhile wait for the next refresh.
    if (int(head.rows.size()) < rows && !since) {
        head.count = std::int64_t(head.rows.size());
        return head;
    }
    if (since) {
        const auto newer = std::count_if(head.rows.begin(), head.rows.end(),
                                         [&](const ListRow& r) { return r.id > *since; });
        if (newer < std::int64_t(head.rows.size()) || int(head.rows.size()) < rows) {
            head.count = newer;
            return head;
        }
    }
    head.count = readCount(list, since ? db::sql::countUpTo(head.top, *since)
                                       : db::sql::countUpTo(head.top));
    return head;
}

std::int64_t countList(db::Query& list, std::int64_t top) {
    return readCount(list, db::sql::countUpTo(top));
}

std::vector<ListRow> readListSlice(db::Query& list, const ListSlice& slice) {
    switch (slice.from) {
    case ListSlice::From::Below:
        return readList(list, db::sql::listBelow(slice.key, slice.rows), false);
    case ListSlice::From::Above:
        return readList(list, db::sql::listAbove(slice.key, slice.top, slice.rows), true);
    case ListSlice::From::Newest:
        return readList(list, db::sql::listNewestFrom(slice.top, slice.rows, slice.offset), false);
    case ListSlice::From::Oldest:
        break;
    }
    return readList(list, db::sql::listOldestFrom(slice.top, slice.rows, slice.offset), true);
}

} // namespace tovrin
