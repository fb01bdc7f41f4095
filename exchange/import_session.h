#pragma once
// What the import's two ways of replacing the reference table (exchange/import_swap.h,
// exchange/import_delete.h) share: the session's facts, read once as the import starts, the
// reference table's, its numbering, the long statements' wait, and the look on a connection of
// its own after a lost answer.
#include "db/column_fit.h"
#include "db/connection.h"
#include "db/failure_record.h"
#include "exchange/import.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tovrin {

namespace db {
class AnswerWatch;
}

inline constexpr const char* kReferenceTable = "shtr_base";

// The columns nomename, nomename_s, sernum, shtr as the table holds them.
using ColumnLimits = std::array<db::ColumnLimit, 4>;

// The import's session: what the server told as it began, and how long its answers are waited
// for.
struct ImportSession {
    std::string id;                  // connection_id(), digits
    bool localData = false;          // the rows may go as LOAD DATA LOCAL INFILE
    std::size_t statementTarget = 0; // the bytes of rows one INSERT is given
    std::size_t statementLimit = 0;  // the most bytes one statement may have
    std::string loadCharset;         // how LOAD DATA declares the rows
    std::uint64_t idStep = 0;        // @@auto_increment_increment, 0 unread
    std::uint64_t step = 1;          // the same, at least 1
    ColumnLimits limits{db::kText, db::kText, db::kText, db::kText};
    std::uint64_t idMaximum = INT32_MAX; // the id column's
    // The read bound of the station's statements (the import's connection has a long one): a
    // piece of rows and the look after a lost answer wait no longer.
    unsigned readBound = db::kStatementTimeout;
    db::AnswerWatch* watch = nullptr; // bounds the long statements' answers; may be null
};

// Reads the session's facts (db::sql::kImportSession and the reference table's columns) on the
// cycle's connection; throws when the server gives no session id.
ImportSession readImportSession(db::WorkCycle& cycle, unsigned readBound, db::AnswerWatch* watch);

// A table or character set name the server gave, safe between backquotes or as a literal.
bool isName(const std::string& s);

// What decides how shtr_base may be replaced (db::sql::referenceTableFacts).
struct TableFacts {
    bool swappable = false; // no trigger, and the rights to see one and to swap
    bool indexed = false;   // an index that serves the lookup stands on shtr_base
    bool rollsBack = true;  // its engine has transactions (or the table is not seen)
};
TableFacts readTableFacts(db::WorkCycle& cycle);

// The next id of shtr_base's own numbering; `lastStanding`: the highest id standing, when the
// caller has read it.
std::uint64_t nextReferenceId(db::WorkCycle& cycle,
                              std::optional<std::uint64_t> lastStanding = std::nullopt);

// Whether the rows of a file of `fileSize` bytes, numbered on from `next`, could pass the id
// column's maximum: decided before the file is read, from an upper bound of its items.
bool couldPassTheMaximum(const ImportSession& session, std::uint64_t fileSize, std::uint64_t next);

// The one value of `sql`'s first row, nullopt for none.
std::optional<std::string> scalar(db::WorkCycle& cycle, const std::string& sql);

// A statement that may legitimately run long: waited for while the server says it runs.
void executeLong(db::Connection& connection, const ImportSession& session, const std::string& sql);

// What became of the work after a lost answer, asked on a connection of its own with the
// settings of `like`: first the lost session is ended and waited for (db::endLostSession), then
// `sql` gives its one value. `gone` tells whether the session is over, so that what the value
// shows is final.
struct FreshLook {
    bool gone = false;
    std::optional<std::string> value;
};
// `bound`: the read bound of the station's statements (the import's connection has a long one).
FreshLook lookOnFreshConnection(const db::Connection& like, unsigned bound, const std::string& sql);
// How the lost session stands, in the words of the record.
const char* lostSession(const FreshLook& look);

// What the check after a lost answer found: the outcome it tells, and what it saw, for the
// record.
struct LostAnswerCheck {
    ImportOutcome outcome = ImportOutcome::Unknown;
    std::string found;
};
// The check that could not ask the server (called while its exception is handled).
LostAnswerCheck lookFailed();

// How a way of replacing the table ended.
struct Replacement {
    ImportOutcome outcome = ImportOutcome::Failed;
    // The failure of the server or the connection, kept before the clean-up after it went on on
    // the same connection (whose success would clear the connection's own).
    std::optional<db::Cause> cause;
    std::optional<LostAnswerCheck> check; // where an answer was lost
};

} // namespace tovrin
