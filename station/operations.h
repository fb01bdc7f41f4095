#pragma once
// The station's operations on the database, without any window: each takes the connection it
// works on and the values it needs, and returns its outcome or throws tovrin::Error. The main
// window reads its fields, calls one of these and shows the box that the outcome asks for.
#include "db/connection.h"

#include <optional>
#include <string>

namespace tovrin {

// Where the station's server and database are, as the settings give them.
struct ConnectionSettings {
    std::string host, database, user, password;
};
// The settings as they stand now (ReadConfig fills them).
ConnectionSettings currentConnectionSettings();
// Sets a closed connection to them.
void applyConnectionSettings(db::Connection& connection, const ConnectionSettings& settings);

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

// Records one row in a work cycle on `connection`. The texts are fitted to their columns the
// way a non-strict server stores them, so the same row is stored under every sql_mode. When
// the INSERT's answer is lost (see db::outcomeUnknown), a fresh connection first ends the lost
// session and waits until it is gone (db::endLostSession), then looks for the row: no such row
// newer than `newestKnownId` means it is not stored; one or more may be ours or another
// station's, and a session that could not be ended (another server, past the read bound)
// leaves it open, so those stay MaybeStored. Never throws.
RecordOutcome recordEntry(db::Connection& connection, db::Transaction& transaction,
                          db::Query& query, const EntryFields& fields,
                          const std::string& newestKnownId = {});

// The reference item of a complete code, or nothing when the table has none. The columns come
// from the first row the server returns; a column missing from the table leaves that and the
// later ones unset. Throws on any failure.
struct ReferenceItem {
    std::optional<std::string> nomename, sernum, nomename_s;
};
std::optional<ReferenceItem> lookupCode(db::Connection& connection, db::Transaction& transaction,
                                        db::Query& query, const std::string& code);
// The same on a connection of its own (connect, select, disconnect), safe on any thread.
std::optional<ReferenceItem> lookupCode(const ConnectionSettings& settings,
                                        const std::string& code);

// Deletes the results row with this id; throws on failure. When the answer is lost (see
// db::outcomeUnknown), the lost session is ended first (db::endLostSession), so that a delete
// reported as failed does not land afterwards.
void deleteEntry(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                 const std::string& id);
// Deletes every results row; throws on failure, after a lost answer as deleteEntry does.
void clearEntries(db::Connection& connection, db::Transaction& transaction, db::Query& query);

// Gives the list query its statement: the results rows, newest first.
void prepareList(db::Query& list);
// Opens the list of results rows, newest first, on its own connection; throws on failure.
void openList(db::Connection& connection, db::Transaction& transaction, db::Query& list);
// Runs the list again. A list that is not open (it could not be opened at start, or a refresh
// failed) is opened afresh on a new connection; throws on failure.
void refreshList(db::Connection& connection, db::Transaction& transaction, db::Query& list);

} // namespace tovrin
