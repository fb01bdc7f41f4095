#include "db/create_database.h"

#include "common/error.h"
#include "db/connection_settings.h"
#include "db/statements.h"

#include <mysqld_error.h>

namespace tovrin::db {

namespace {

bool countIsZero(Query& query, const char* sql) {
    query.setSQL(sql);
    query.Open();
    const char* v = query.RecordCount() > 0 ? query.value(0, 0) : nullptr;
    const bool zero = v && std::string(v) == "0";
    query.Close();
    return zero;
}

// A reference table that the button has just created gets the lookup's index; one that stood
// before is left as it is.
void indexNewReferenceTable(Connection& connection, Query& query, bool created) {
    if (!created || !countIsZero(query, sql::kReferenceIndexStands))
        return;
    try {
        connection.execute(sql::addReferenceIndex());
    } catch (const Error&) {
        // Another station indexed it meanwhile; or the account may create tables but not
        // index them, and the table serves unindexed (docs/settings.md says how to add it).
        if (connection.lastErrorNumber() != ER_DUP_KEYNAME && !connection.lastErrorAccessDenied())
            throw;
    }
}

} // namespace

std::string quoteIdentifier(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`')
            out += '`';
        out += c;
    }
    out += '`';
    return out;
}

std::string createDatabaseStatement(const std::string& base) {
    return sql::createDatabase(quoteIdentifier(base));
}

void createDatabaseAndTables(Query& query, const ConnectionSettings& settings) {
    Connection& connection = query.connection();
    Transaction& transaction = query.transaction();
    struct CloseAfter {
        Connection& c;
        Query& q;
        ~CloseAfter() {
            q.setParamCheck(true);
            q.Close();
            q.clearSQL();
            c.setConnected(false);
        }
    } closeAfter{connection, query};

    connection.setConnected(false);
    ConnectionSettings first = settings;
    first.database = "mysql";
    applyConnectionSettings(connection, first);
    connection.setConnected(true);
    transaction.setActive(true);
    query.setParamCheck(false);
    query.setSQL(createDatabaseStatement(settings.database));
    query.ExecSQL();
    query.setParamCheck(true);
    transaction.setActive(false);
    connection.setConnected(false);

    applyConnectionSettings(connection, settings);
    connection.setConnected(true);
    transaction.setActive(true);
    const bool created = countIsZero(query, sql::kReferenceTableStands);
    query.setSQL(sql::kCreateReferenceTable);
    query.ExecSQL();
    indexNewReferenceTable(connection, query, created);
    query.setSQL(sql::kCreateResultsTable);
    query.ExecSQL();
    transaction.setActive(false);
    connection.setConnected(false);
}

} // namespace tovrin::db
