#include "exchange/import_delete.h"

#include "common/error.h"
#include "db/statements.h"

#include <sstream>
#include <string>

namespace tovrin {

namespace {

// The answer of db::sql::kReferenceIdRange, "<lowest> <highest>".
std::optional<ReferenceIds> readIdRange(const std::optional<std::string>& answer) {
    std::istringstream in(answer.value_or(""));
    ReferenceIds ids;
    if (!(in >> ids.lowest >> ids.highest))
        return std::nullopt;
    return ids;
}

// The answer of db::sql::kReferenceAfterCommit, "<rows> <lowest id> <highest id>".
struct ReferenceState {
    std::uint64_t rows = 0;
    ReferenceIds ids;
};
std::optional<ReferenceState> readReferenceState(const std::optional<std::string>& answer) {
    std::istringstream in(answer.value_or(""));
    ReferenceState state;
    if (!(in >> state.rows >> state.ids.lowest >> state.ids.highest))
        return std::nullopt;
    return state;
}

} // namespace

ReferenceDelete::ReferenceDelete(db::Connection& connection, const ImportSession& session,
                                 RowSender& rows)
    : connection_(connection), session_(session), rows_(rows) {}

Replacement ReferenceDelete::replace(db::WorkCycle& cycle) {
    try {
        deleteAndFill(cycle);
    } catch (...) {
        Replacement failed{ImportOutcome::Failed, db::causeOf(std::current_exception()), {}};
        rollbackQuietly();
        return failed;
    }
    try {
        executeLong(connection_, session_, db::sql::kCommit);
    } catch (const Error&) {
        Replacement ended{ImportOutcome::Failed, db::causeOf(std::current_exception()), {}};
        if (!connection_.lastStatementOutcomeUnknown()) {
            rollbackQuietly();
            return ended;
        }
        ended.check = afterLostCommit();
        ended.outcome = ended.check->outcome;
        return ended;
    }
    return Replacement{ImportOutcome::Loaded, {}, {}};
}

void ReferenceDelete::deleteAndFill(db::WorkCycle& cycle) {
    connection_.execute(db::sql::kStartTransaction);
    oldIds_ = readIdRange(scalar(cycle, db::sql::kReferenceIdRange));
    // Numbered from 1 where the counter could run out: an ALTER TABLE here would commit the
    // transaction, so the rows carry their ids, the server's step apart. The first differs
    // from the old rows' first, so that the look-up after a lost commit tells the two apart,
    // and is the same on every node of a cluster.
    if (oldIds_ &&
        couldPassTheMaximum(session_, rows_.fileSize(), nextReferenceId(cycle, oldIds_->highest))) {
        numbering_ = RowSender::Numbering{1, session_.step};
        if (numbering_->first == oldIds_->lowest)
            numbering_->first += session_.step;
    }
    executeLong(connection_, session_, db::sql::kClearReference);
    oldCount_ = connection_.affectedRows();
    // On a cluster whose nodes interleave their ids (a step above 1), the first row takes the
    // id after the old rows', which every node agrees on (their own counters differ): two
    // imports that replace the table on two nodes at once then always write one key in
    // common, and the later one fails certification instead of both committing into an empty
    // table, where they delete nothing in common. (A deleted id above the old rows may so be
    // taken again.) With ids one apart the table's counter is the same everywhere and numbers
    // the rows on. Rows numbered from 1 start on an id every node agrees on as well.
    if (!numbering_ && session_.step != 1 && oldIds_)
        connection_.execute(db::sql::firstInsertId(std::to_string(oldIds_->highest + 1)));
    rows_.fill(session_, kReferenceTable, numbering_);
}

// The commit's answer was lost. The new rows have ids above the old ones, or, numbered from 1,
// exactly first, first + step, ... with a first id that none of the old rows had: the count
// and the ids tell whose rows the table holds. The new ones are final, the old ones only once
// the lost session is gone (its commit may still be on its way).
LostAnswerCheck ReferenceDelete::afterLostCommit() {
    if (!oldIds_)
        return {ImportOutcome::Unknown, "nothing to tell the old rows by"};
    LostAnswerCheck check;
    try {
        const FreshLook look =
            lookOnFreshConnection(connection_, session_.readBound, db::sql::kReferenceAfterCommit);
        const std::uint64_t sent = rows_.sent();
        // Counts and ids only: "<rows> <lowest id> <highest id>".
        check.found = "the table's state " + look.value.value_or("none") + " after " +
                      std::to_string(sent) + " rows sent, " + lostSession(look);
        const std::optional<ReferenceState> state = readReferenceState(look.value);
        if (!state)
            return check;
        const ReferenceIds& ids = state->ids;
        const bool newRows =
            state->rows == sent &&
            (sent == 0 ||
             (numbering_ ? ids.lowest == numbering_->first &&
                               ids.highest == numbering_->first + (sent - 1) * numbering_->step
                         : ids.lowest > oldIds_->highest));
        const bool oldRows = state->rows == oldCount_ &&
                             (state->rows == 0 ||
                              (ids.lowest == oldIds_->lowest && ids.highest == oldIds_->highest));
        if (newRows)
            check.outcome = ImportOutcome::Loaded;
        else if (look.gone && oldRows)
            check.outcome = ImportOutcome::Failed;
    } catch (...) {
        return lookFailed();
    }
    return check;
}

void ReferenceDelete::rollbackQuietly() {
    try {
        if (connection_.Connected())
            connection_.execute(db::sql::kRollback);
    } catch (...) {
        // The connection is gone; the server rolls back what it had.
    }
}

} // namespace tovrin
