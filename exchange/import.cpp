#include "exchange/import.h"

#include "common/boxes.h"
#include "common/codepage.h"
#include "common/error.h"
#include "db/statements.h"
#include "exchange/reference_reader.h"
#include "globals/globals.h"

#include <algorithm>
#include <cstdlib>

namespace tovrin {

namespace {

// Statements stay far below the server's packet limit, and big enough that a hundred
// thousand items take a few hundred round trips rather than one each.
constexpr std::size_t kStatementTarget = 1 << 20;

std::size_t statementTarget(db::WorkCycle& cycle) {
    db::Query& q = cycle.statement("select @@max_allowed_packet");
    q.Open();
    std::size_t limit = 0;
    if (q.RecordCount() > 0) {
        if (const char* v = q.value(0, 0))
            limit = std::strtoull(v, nullptr, 10);
    }
    q.Close();
    if (limit == 0)
        return kStatementTarget;
    return std::min(kStatementTarget, limit / 2);
}

void appendQuoted(std::string& out, const db::Connection& connection, const std::string& value) {
    out += '\'';
    out += connection.escape(value);
    out += '\'';
}

// Replaces the rows of shtr_base in one server transaction; a failure rolls it back, so the
// table keeps the rows it held.
void replaceReference(db::Connection& connection, db::WorkCycle& cycle,
                      const std::vector<ReferenceEntry>& entries) {
    const std::size_t target = statementTarget(cycle);
    connection.execute("START TRANSACTION");
    try {
        connection.execute(db::sql::kClearReference);
        static constexpr std::string_view head = "INSERT INTO shtr_base VALUES ";
        std::string statement;
        statement.reserve(target + 4096);
        std::string row;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ReferenceEntry& e = entries[i];
            // The columns after id: nomename, nomename_s, sernum, shtr.
            row.assign("(null,");
            appendQuoted(row, connection, e.nomename);
            row += ',';
            appendQuoted(row, connection, e.nomename_s);
            row += ',';
            appendQuoted(row, connection, e.sernum);
            row += ',';
            appendQuoted(row, connection, e.shtr);
            row += ')';
            if (!statement.empty() && statement.size() + 1 + row.size() > target) {
                connection.execute(statement);
                statement.clear();
            }
            statement += statement.empty() ? head : std::string_view(",");
            statement += row;
        }
        if (!statement.empty())
            connection.execute(statement);
        connection.execute("COMMIT");
    } catch (...) {
        try {
            connection.execute("ROLLBACK");
        } catch (...) {
            // The connection is gone; the server rolls back what it had.
        }
        throw;
    }
}

} // namespace

void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     const std::string& codePage) {
    bool loaded = false;
    try {
        // The whole file is read and checked before the table is touched.
        const std::vector<ReferenceEntry> entries = readReferenceFile(BaseShFile, codePage);
        db::WorkCycle cycle(connection, transaction, query);
        replaceReference(connection, cycle, entries);
        cycle.finish();
        loaded = true;
    } catch (...) {
        // Every failure, of the file or of the server, gives the same message.
    }
    showMessage(loaded ? "База штрихкодов загружена!" : "Базу штрихкодов загрузить не удалось!");
}

void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query) {
    ReadShtrFromXML(connection, transaction, query, systemCodePage());
}

} // namespace tovrin
