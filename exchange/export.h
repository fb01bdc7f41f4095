#pragma once
// Writes the results table into the results file named by OutFile.
#include "common/progress.h"
#include "db/connection.h"

#include <cstdint>
#include <string>

namespace tovrin {

// The export itself, without a box: one work cycle reads "select * from base;" and its rows
// are written, as they arrive, to a temporary file that is renamed over `path` once it is
// complete and on the disk. Returns the number of rows written. Errors are not caught: the
// server's, "SQLQuery2 : Field not found : ..." for a missing column (at the first row; an empty
// table never fails for it), "Unable to create file ..." and "Stream write error"; the file at
// `path` is then as it was.
//
// It shows nothing and may run on any thread, as long as nothing else uses the connection
// meanwhile. `progress`, when given, counts the rows written (setDone); its total is left as
// the caller set it, since the server tells the number of rows only at the end.
std::uint64_t exportResultsFile(db::Connection& connection, db::Transaction& transaction,
                                db::Query& query, const std::string& path,
                                const std::string& codePage, Progress* progress = nullptr);

// The button's export. Empty OutFile: does nothing. Otherwise exportResultsFile() to OutFile
// runs on a thread of its own while the window goes on (it repaints, `progress` shows), and
// once it has ended a message box tells the success. Errors are not caught: they reach the
// caller, here on the calling thread.
void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   Progress* progress = nullptr);
// The same with the values passed through `codePage` instead of the system code page.
void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage, Progress* progress = nullptr);

} // namespace tovrin
