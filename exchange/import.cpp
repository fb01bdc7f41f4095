#include "exchange/import.h"

#include "common/boxes.h"
#include "common/codepage.h"
#include "common/error.h"
#include "db/client_library.h"
#include "db/statements.h"
#include "exchange/reference_reader.h"
#include "globals/globals.h"

#include <algorithm>
#include <cstdlib>

namespace tovrin {

namespace {

// Statements stay far below the server's packet limit, and big enough that a hundred
// thousand items take a few dozen round trips rather than one each.
constexpr std::size_t kStatementTarget = 1 << 20;
constexpr std::string_view kInsertHead = "INSERT INTO shtr_base VALUES ";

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

// The multi-row INSERT statements for the items, each value escaped on the live handle
// straight into the statement text.
class InsertStatements {
public:
    InsertStatements(const db::Connection& connection, std::size_t target)
        : handle_(connection.handle()), api_(db::ClientLibrary::api()), target_(target) {}

    void add(std::string_view nomename, std::string_view nomename_s, std::string_view sernum,
             std::string_view shtr) {
        // Escaping at most doubles a value; the bound decides where a statement ends.
        const std::size_t bound =
            2 * (nomename.size() + nomename_s.size() + sernum.size() + shtr.size()) + 24;
        // A new statement when none is open, or when this row would take the open one past
        // the target; a row longer than the target goes alone.
        if (statements_.empty() || (statements_.back().size() > kInsertHead.size() &&
                                    statements_.back().size() + bound > target_)) {
            statements_.emplace_back();
            statements_.back().reserve(std::max(target_, bound) + kInsertHead.size());
            statements_.back().append(kInsertHead);
        }
        std::string& s = statements_.back();
        s.append(s.size() > kInsertHead.size() ? ",(null," : "(null,");
        quoted(s, nomename);
        s += ',';
        quoted(s, nomename_s);
        s += ',';
        quoted(s, sernum);
        s += ',';
        quoted(s, shtr);
        s += ')';
    }

    const std::vector<std::string>& statements() const { return statements_; }

private:
    void quoted(std::string& s, std::string_view value) {
        const std::size_t at = s.size();
        s.resize(at + 2 * value.size() + 2);
        s[at] = '\'';
        unsigned long n = api_.real_escape_string(handle_, s.data() + at + 1, value.data(),
                                                  static_cast<unsigned long>(value.size()));
        s[at + 1 + n] = '\'';
        s.resize(at + n + 2);
    }

    st_mysql* handle_;
    const db::ClientApi& api_;
    std::size_t target_;
    std::vector<std::string> statements_;
};

// Replaces the rows of shtr_base in one server transaction; a failure rolls it back, so the
// table keeps the rows it held.
void replaceReference(db::Connection& connection, const std::vector<std::string>& statements) {
    connection.execute("START TRANSACTION");
    try {
        connection.execute(db::sql::kClearReference);
        for (const std::string& s : statements)
            connection.execute(s);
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
                     const std::string& codePage, Progress* /*progress*/) {
    bool loaded = false;
    try {
        db::WorkCycle cycle(connection, transaction, query);
        InsertStatements inserts(connection, statementTarget(cycle));
        // The whole file is read and checked before the table is touched; the statements
        // are built on the way.
        readReferenceFile(
            BaseShFile, codePage,
            [&](std::string_view shtr, std::string_view sernum, std::string_view nomename,
                std::string_view nomename_s) { inserts.add(nomename, nomename_s, sernum, shtr); });
        replaceReference(connection, inserts.statements());
        cycle.finish();
        loaded = true;
    } catch (...) {
        // Every failure, of the file or of the server, gives the same message.
    }
    showMessage(loaded ? "База штрихкодов загружена!" : "Базу штрихкодов загрузить не удалось!");
}

void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     Progress* progress) {
    ReadShtrFromXML(connection, transaction, query, systemCodePage(), progress);
}

} // namespace tovrin
