#pragma once
// Creates the station's database and its two tables on a server.
#include "common/connection_settings.h"
#include "db/connection.h"
#include <string>

namespace tovrin::db {

// `name` as a quoted identifier: between backquotes, each backquote inside doubled.
std::string quoteIdentifier(const std::string& name);

// The statement that creates the database `base` if it is missing.
std::string createDatabaseStatement(const std::string& base);

// Connects to the settings' server and account with the database "mysql", creates their
// database if missing (utf8, utf8_general_ci), reconnects to it and creates both tables if
// missing; a reference table it creates gets the lookup's index on shtr (one that stood before is
// left as it is). Each statement runs alone in the query. Throws on the first failure; what ran
// before it stays. The connection is closed afterwards either way.
void createDatabaseAndTables(Query& query, const ConnectionSettings& settings);

} // namespace tovrin::db
