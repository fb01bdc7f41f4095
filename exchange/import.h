#pragma once
// Reloads the reference table from the reference file named by BaseShFile.
#include "db/connection.h"

namespace tovrin {

// Reads and checks the whole file first; only a good file replaces the table, in one server
// transaction. Reports through one message box and lets no error escape.
void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query);

} // namespace tovrin
