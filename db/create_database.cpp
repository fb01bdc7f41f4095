#include "db/create_database.h"

#include "db/statements.h"

namespace tovrin::db {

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
    return "CREATE DATABASE IF NOT EXISTS " + quoteIdentifier(base) +
           " DEFAULT CHARACTER SET utf8 COLLATE utf8_general_ci;";
}

void createDatabaseAndTables(Connection& connection, Transaction& transaction, Query& query,
                             const std::string& server, const std::string& login,
                             const std::string& password, const std::string& base) {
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
    connection.UserName = login;
    connection.Password = password;
    connection.HostName = server;
    connection.DatabaseName = "mysql";
    connection.setConnected(true);
    transaction.setActive(true);
    query.setParamCheck(false);
    query.setSQL(createDatabaseStatement(base));
    query.ExecSQL();
    query.setParamCheck(true);
    transaction.setActive(false);
    connection.setConnected(false);

    connection.DatabaseName = base;
    connection.setConnected(true);
    transaction.setActive(true);
    query.setSQL(sql::kCreateReferenceTable);
    query.ExecSQL();
    query.setSQL(sql::kCreateResultsTable);
    query.ExecSQL();
    transaction.setActive(false);
    connection.setConnected(false);
}

} // namespace tovrin::db
