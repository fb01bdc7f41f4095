#pragma once
// Reloads the reference table from the reference file named by BaseShFile.
#include "common/progress.h"
#include "db/connection.h"

#include <string>

namespace tovrin {

// Reads and checks the whole file first; only a good file replaces the table, in one server
// transaction. Reports through one message box and lets no error escape.
// `progress`, when given, follows the work while it runs (the window shows it).
void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     Progress* progress = nullptr);
// The same with the values passed through `codePage` instead of the system code page.
void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     const std::string& codePage, Progress* progress = nullptr);

} // namespace tovrin
