#pragma once
// Writes the results table into the results file named by OutFile.
#include "common/progress.h"
#include "db/connection.h"

#include <string>

namespace tovrin {

// Empty OutFile: does nothing. Otherwise one work cycle reads "select * from base;", the file
// is written to a temporary file and renamed over OutFile, and a message box tells the
// success. Errors are not caught: they reach the caller.
// `progress`, when given, follows the work while it runs (the window shows it).
void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   Progress* progress = nullptr);
// The same with the values passed through `codePage` instead of the system code page.
void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage, Progress* progress = nullptr);

} // namespace tovrin
