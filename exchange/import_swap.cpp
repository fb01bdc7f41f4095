#include "exchange/import_swap.h"

#include "common/error.h"
#include "db/statements.h"

#include <cstdint>
#include <vector>

namespace tovrin {

namespace {

// The answer of db::sql::tablesStanding, "<fresh stands><old stands>", each 0 or 1: the fresh
// table still under its own name, the old one under its name after the rename. nullopt for
// any other.
struct TablesStanding {
    bool fresh = false;
    bool old = false;
};
std::optional<TablesStanding> readTablesStanding(const std::optional<std::string>& answer) {
    auto bit = [](char c) {
        return c == '0' || c == '1';
    };
    if (!answer || answer->size() != 2 || !bit((*answer)[0]) || !bit((*answer)[1]))
        return std::nullopt;
    return TablesStanding{(*answer)[0] == '1', (*answer)[1] == '1'};
}

std::string quotedLiteral(const std::string& name) {
    return "'" + name + "'"; // only names made of letters, digits and '_' come here
}

void executeOnFreshConnection(const db::Connection& like, const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.copyBoundsFrom(like);
    c.setConnected(true);
    c.execute(sql);
    c.setConnected(false);
}

} // namespace

ReferenceSwap::ReferenceSwap(db::Connection& connection, const ImportSession& session,
                             RowSender& rows)
    : connection_(connection), session_(session), rows_(rows),
      fresh_(std::string(kReferenceTable) + "_new_" + session.id),
      old_(std::string(kReferenceTable) + "_old_" + session.id) {}

std::optional<Replacement> ReferenceSwap::replace(db::WorkCycle& cycle, const TableFacts& facts) {
    if (!facts.swappable)
        return std::nullopt;
    if (!dropLeftovers(cycle))
        return std::nullopt;
    if (!allowed(db::sql::createLikeReference(fresh_)))
        return std::nullopt;
    try {
        if (!fillFresh(cycle, facts))
            return std::nullopt;
    } catch (...) {
        // The cause is kept before the drop, whose success would clear it.
        Replacement failed{ImportOutcome::Failed, db::causeOf(std::current_exception()), {}};
        dropQuietly(fresh_);
        return failed;
    }
    try {
        executeLong(connection_, session_, db::sql::swapReference(old_, fresh_));
    } catch (const Error&) {
        Replacement ended{ImportOutcome::Failed, db::causeOf(std::current_exception()), {}};
        if (!connection_.lastStatementOutcomeUnknown()) {
            dropQuietly(fresh_);
            return ended;
        }
        // The table left over is dropped after; should that fail, the outcome stands (the next
        // import drops leftovers).
        ended.check = afterLostRename();
        ended.outcome = ended.check->outcome;
        if (ended.outcome == ImportOutcome::Loaded)
            dropQuietly(old_);
        else if (ended.outcome == ImportOutcome::Failed)
            dropQuietly(fresh_);
        return ended;
    }
    dropAfterTheAnswer(old_);
    return Replacement{ImportOutcome::Loaded, {}, {}};
}

bool ReferenceSwap::allowed(const std::string& sql) {
    try {
        connection_.execute(sql);
        return true;
    } catch (const Error&) {
        if (connection_.lastErrorAccessDenied())
            return false;
        throw;
    }
}

// Tables of imports whose session has ended (a station killed half-way) would stay for ever:
// drop them, and any of an earlier session that had this session's id. A session the account
// cannot see counts as ended; should its import still run, its rename fails and its table
// keeps the earlier rows. False: the account may not drop them, so it may not swap either.
bool ReferenceSwap::dropLeftovers(db::WorkCycle& cycle) {
    db::Query& q = cycle.statement(db::sql::leftoverTables(session_.id));
    q.Open();
    q.readAllRows();
    std::vector<std::string> names;
    for (int i = 0; i < q.RecordCount(); ++i)
        if (const char* v = q.value(i, 0); v && isName(v))
            names.emplace_back(v);
    q.Close();
    for (const std::string& name : names) {
        try {
            connection_.execute(db::sql::dropTableIfExists(name));
        } catch (const Error&) {
            if (connection_.lastErrorAccessDenied())
                return false;
            throw;
        }
    }
    return true;
}

// False: the account may not change the fresh table, which is dropped again.
bool ReferenceSwap::fillFresh(db::WorkCycle& cycle, const TableFacts& facts) {
    // The ids continue where the old table's numbering stands, as after a delete; where they
    // could pass the column's maximum, the fresh table's own counter numbers them from 1.
    const std::uint64_t nextId = nextReferenceId(cycle);
    const bool fromOne = couldPassTheMaximum(session_, rows_.fileSize(), nextId);
    const std::string next = fromOne ? std::string() : std::to_string(nextId);
    // With ids one apart the first row's id is set for the load itself: a table change more,
    // waiting for the disk, only for a table without the lookup's index (built before the
    // load: the server sorts it in bulk into the empty table) or a numbering of wider steps
    // (the first id falls on its grid only through the table's counter).
    const bool firstIdSet = !fromOne && facts.indexed && session_.idStep == 1;
    const std::string changes =
        db::sql::freshReferenceChanges(firstIdSet ? "" : next, !facts.indexed);
    if (!changes.empty() && !allowed(db::sql::alterTable(fresh_, changes))) {
        connection_.execute(db::sql::dropTable(fresh_));
        return false;
    }
    // The session ends with the import, so the settings are not turned back.
    connection_.execute(db::sql::uncheckedBulkLoad(firstIdSet ? next : ""));
    rows_.fill(session_, fresh_);
    // No row took the first id: the empty table's counter carries the numbering on.
    if (firstIdSet && rows_.sent() == 0)
        connection_.execute(
            db::sql::alterTable(fresh_, db::sql::freshReferenceChanges(next, false)));
    return true;
}

// The rename's answer was lost: which tables stand now tells whether it went through. The
// fresh table in place of the old one is final; the old one still standing is only once the
// lost session is gone (its rename may be waiting for a lock).
LostAnswerCheck ReferenceSwap::afterLostRename() {
    FreshLook standing;
    try {
        standing = lookOnFreshConnection(
            connection_, session_.readBound,
            db::sql::tablesStanding(quotedLiteral(fresh_), quotedLiteral(old_)));
    } catch (...) {
        return lookFailed();
    }
    const std::string session = lostSession(standing);
    const std::optional<TablesStanding> tables = readTablesStanding(standing.value);
    if (tables && !tables->fresh && tables->old)
        return {ImportOutcome::Loaded, "the new table in place (" + session + "): loaded"};
    if (standing.gone && tables && tables->fresh && !tables->old)
        return {ImportOutcome::Failed, "the old table in place, " + session + ": not loaded"};
    return {ImportOutcome::Unknown,
            "tables standing (new, old) " + standing.value.value_or("none") + ", " + session};
}

// Nobody waits for the replaced table to go: the statement is sent and the connection closed;
// the server drops it after the answer. Should it not (the server stopped), it is a leftover
// of an ended session, which the next import drops.
void ReferenceSwap::dropAfterTheAnswer(const std::string& table) {
    try {
        connection_.send(db::sql::dropTableIfExists(table));
    } catch (...) {
    }
    connection_.setConnected(false);
}

void ReferenceSwap::dropQuietly(const std::string& table) {
    const std::string sql = db::sql::dropTableIfExists(table);
    try {
        if (connection_.Connected()) {
            connection_.execute(sql);
            return;
        }
    } catch (...) {
    }
    try {
        executeOnFreshConnection(connection_, sql);
    } catch (...) {
        // Left behind; the next import of this session id drops it.
    }
}

} // namespace tovrin
