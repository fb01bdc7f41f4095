#pragma once
// Reloads the reference table from a reference file (the station passes BaseShFile).
#include "common/progress.h"
#include "db/connection.h"

#include <string>

namespace tovrin {

enum class ImportOutcome {
    Loaded,  // the table holds the file's items
    Failed,  // the table holds exactly its earlier rows
    Unknown, // the connection broke while the new rows were being made the table's; which
             // of the two it holds could not be found out
};

// Why an import ended Failed, for a caller that must tell the causes apart (the command's exit
// codes); the station shows one message for all of them.
enum class ImportFailure {
    None,       // it did not fail
    Unreadable, // the file could not be opened or read
    BadFile,    // the file's bytes or structure were refused
    Server,     // the server was not reached, refused the account or the work, or the
                // connection broke before the end
};
struct ImportDetail {
    ImportFailure failure = ImportFailure::None;
    std::string reason; // the error behind a failure, as the code that failed gave it
    // For a failure of the server: the client library's or the server's error number (0: the
    // station's own), and whether trying again later may succeed (db::mayMendItself).
    unsigned errorNumber = 0;
    bool mayMendItself = false;
};

// The import without any window: reads the file at `path` once and streams its items to the
// server while reading, either into a fresh table of the same definition that then replaces
// shtr_base in one atomic rename (where the account may create and drop tables), or after a
// delete inside one transaction; the rows go through LOAD DATA LOCAL INFILE fed from memory
// where the server allows it, else as multi-row INSERTs. Any failure leaves shtr_base with its
// earlier rows. Values pass through `codePage` and are fitted to the columns as a non-strict
// server stores them. `progress` (may be null) follows the bytes of the file read. Runs on any
// thread (a worker thread holds a db::ClientLibrary::ThreadScope around it), shows nothing and
// lets no error escape. `detail` (may be null) receives the cause of a failure, which also
// goes to the record of failures (common/record.h), as does what the look after a lost answer
// found.
ImportOutcome importReferenceFile(db::Query& query, const std::string& path,
                                  const std::string& codePage, Progress* progress = nullptr,
                                  ImportDetail* detail = nullptr);

// The text the station shows for an outcome.
const char* importMessage(ImportOutcome outcome);

} // namespace tovrin
