#pragma once
// The station's operations on the database, without any window: each takes the query it
// works with (and so its connection and transaction) and the values it needs, and returns its
// outcome or throws tovrin::Error. The main window reads its fields, calls one of these and shows
// the box that the outcome asks for.
#include "common/record.h"
#include "db/connection.h"
#include "db/connection_settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

// The values of one results row, as the entry panel shows them.
struct EntryFields {
    std::string cnt, nomename, nomename_s, sernum, shtr;
};

enum class RecordOutcome {
    Stored,            // the server answered that the row is stored
    NotStored,         // the row is certainly not stored
    MaybeStored,       // the answer was lost and the look-up could not rule the row out
    QuantityOutOfRange // refused before anything was sent
};

// Whether the quantity can stand in the int(11) column: a number outside its range is refused.
// A text that is no number is left to the server, as it always was.
bool quantityInRange(const std::string& cnt);

// Records one row in a work cycle on the query's connection. The texts are fitted to the results
// table's own columns (their widths and character sets, read at the first "Enter" of a session and
// kept for it) the way a non-strict server stores them, so the same row is stored under
// every sql_mode, and the look-up compares in each column's own set. When the
// INSERT's answer is lost (see db::outcomeUnknown), a fresh connection first ends the lost session
// and waits until it is gone (db::endLostSession), then looks for the row: no such row newer than
// `newestKnownId` means it is not stored; one or more may be ours or another station's, and a
// session that could not be ended (another server, past the read bound) leaves it open, so those
// stay MaybeStored. Never throws; a failure goes to the record with what the look found.
RecordOutcome recordEntry(db::Query& query, const EntryFields& fields,
                          const std::string& newestKnownId = {});

// The reference item of a complete code, or nothing when the table has none. The columns come
// from the first row the server returns; a column missing from the table leaves that and the
// later ones unset. Throws on any failure.
struct ReferenceMatch {
    std::optional<std::string> nomename, sernum, nomename_s;
};
std::optional<ReferenceMatch> lookupCode(db::Query& query, const std::string& code);
// The same on a connection of its own (connect, select, disconnect), safe on any thread. A
// failure is told to `failures` (when given) before it is thrown, and a success after one.
std::optional<ReferenceMatch> lookupCode(const ConnectionSettings& settings,
                                         const std::string& code,
                                         record::Repeats* failures = nullptr);
// The same on a connection kept open from one lookup to the next (the query's, set to
// `settings` whenever it connects): one statement, one round trip. A connection the server
// ended while it was idle is opened afresh before the statement; a lookup that fails closes
// it, and is never sent again on the new one (the next lookup connects). Tells `failures` as
// the lookup on a connection of its own does.
std::optional<ReferenceMatch> lookupCodeKeepingConnection(db::Query& query,
                                                          const ConnectionSettings& settings,
                                                          const std::string& code,
                                                          record::Repeats* failures = nullptr);

// The outcome of "X" or "Очистить базу" that did not throw.
enum class DeleteOutcome {
    Deleted,     // the server answered, or after a lost answer the rows were found gone
    MaybeDeleted // the answer was lost and the look-up could not tell
};
struct Deletion {
    DeleteOutcome outcome = DeleteOutcome::Deleted;
    // The rows the statement deleted, as the server answered; none after a lost answer.
    std::optional<std::uint64_t> deleted;
};

// Deletes the results row with this id; `deleted` is 0 when another station deleted it
// first. When the answer is lost (see db::outcomeUnknown), a fresh connection ends the lost
// session where it can (db::endLostSession), so that a delete still waiting cannot land
// later, and looks at the row: gone is Deleted; still there once the lost session is proven
// gone throws the failure, which is then true; otherwise MaybeDeleted. Throws every other
// failure. Every failure, and every lost answer with what the look found, goes to the record.
Deletion deleteEntry(db::Query& query, const std::string& id);
// Deletes every results row, after a lost answer as deleteEntry does, looking at the rows up
// to `newestShown` (the newest id the list showed): rows newer may be another station's,
// stored after the delete. With none shown any row left is MaybeDeleted.
Deletion clearEntries(db::Query& query, const std::string& newestShown = {});

// Opens the list query with the statement it holds, on its own connection; throws on failure.
void openList(db::Query& list);
// Runs the list again. A list that is not open (it could not be opened at start, or a refresh
// failed) is opened afresh on a new connection; throws on failure.
void refreshList(db::Query& list);

// The grid reads only what it shows: a screenful of rows at a time, found by their id, and the
// number of rows for the scroll bar. One row as the grid shows it: its id, and the columns id,
// nomename, sernum, shtr, cnt (NULL: none).
struct ListRow {
    std::int64_t id = 0;
    std::array<std::optional<std::string>, 5> cells;
};
// The newest rows and how many rows there are up to the newest (`top`, 0 for an empty table).
struct ListHead {
    std::vector<ListRow> rows;
    std::int64_t count = 0;
    std::int64_t top = 0;
};
// Reads the `rows` newest rows and the count on the list connection, as refreshList runs a
// statement (a list not open is opened afresh); throws on failure. With `since`, only the rows
// newer than that id are counted, and `count` is that number: counting a whole table of
// millions of rows costs the server a scan of it, counting what is new costs a few rows.
ListHead readListHead(db::Query& list, int rows, std::optional<std::int64_t> since = std::nullopt);
// The number of rows up to `top`; throws on failure.
std::int64_t countList(db::Query& list, std::int64_t top);
// Where a slice of the list lies: right below (older than) a row, right above (newer than) a
// row, or at an offset from the newest or from the oldest row; never above `top`.
struct ListSlice {
    enum class From { Below, Above, Newest, Oldest };
    From from = From::Newest;
    std::int64_t key = 0;    // the row's id for Below and Above
    std::int64_t offset = 0; // rows skipped for Newest and Oldest
    std::int64_t top = 0;
    int rows = 0;
};
// The slice's rows, newest first; throws on failure.
std::vector<ListRow> readListSlice(db::Query& list, const ListSlice& slice);

} // namespace tovrin
