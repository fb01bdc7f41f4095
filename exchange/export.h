#pragma once
// Writes the results table into the results file named by OutFile.
#include "db/connection.h"

namespace tovrin {

// Empty OutFile: does nothing. Otherwise one work cycle reads "select * from base;", the file
// is written to a temporary file and renamed over OutFile, and a message box tells the
// success. Errors are not caught: they reach the caller.
void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query);

} // namespace tovrin
