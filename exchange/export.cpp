#include "exchange/export.h"

#include "common/boxes.h"
#include "common/codepage.h"
#include "common/error.h"
#include "db/client_library.h"
#include "db/statements.h"
#include "exchange/results_writer.h"
#include "globals/globals.h"

#include <array>

namespace tovrin {

namespace {

// The result of the export query, read row by row as the server sends it, so that writing
// the file overlaps the transfer instead of waiting for the whole table.
class StreamedResult {
public:
    explicit StreamedResult(const db::Connection& connection)
        : connection_(connection), api_(db::ClientLibrary::api()),
          result_(api_.use_result(connection.handle())) {
        if (!result_)
            fail();
    }
    ~StreamedResult() { api_.free_result(result_); }
    StreamedResult(const StreamedResult&) = delete;
    StreamedResult& operator=(const StreamedResult&) = delete;

    // Index of the named column (case-insensitive); throws when the result has none.
    int column(const std::string& name) const {
        const unsigned n = api_.num_fields(result_);
        for (unsigned i = 0; i < n; ++i) {
            const std::string field = api_.fetch_field_direct(result_, i)->name;
            if (field.size() == name.size() &&
                std::equal(field.begin(), field.end(), name.begin(),
                           [](char a, char b) { return lower(a) == lower(b); }))
                return int(i);
        }
        throw Error(connection_.name() + " : Field not found : \"" + name + "\"");
    }

    // The next row, or false at the end; throws when the transfer breaks off.
    bool next() {
        row_ = api_.fetch_row(result_);
        if (!row_) {
            if (api_.error_number(connection_.handle()) != 0)
                fail();
            return false;
        }
        lengths_ = api_.fetch_lengths(result_);
        return true;
    }

    // A value of the current row; NULL reads as empty.
    std::string_view value(int column) const {
        const char* v = row_[column];
        return v ? std::string_view(v, lengths_[column]) : std::string_view();
    }

private:
    static char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

    [[noreturn]] void fail() const {
        throw Error(connection_.name() +
                    " : Error executing query: " + api_.error(connection_.handle()));
    }

    const db::Connection& connection_;
    const db::ClientApi& api_;
    MYSQL_RES* result_;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lengths_ = nullptr;
};

} // namespace

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage, Progress* /*progress*/) {
    if (OutFile.empty())
        return;
    const std::string path = OutFile;
    db::WorkCycle cycle(connection, transaction, query);
    connection.execute(db::sql::kExport);
    {
        StreamedResult result(connection);
        const std::array<int, 5> column = {result.column("cnt"), result.column("shtr"),
                                           result.column("sernum"), result.column("nomename"),
                                           result.column("nomename_s")};
        ResultsFileWriter writer(path, codePage);
        while (result.next())
            writer.addRow(result.value(column[0]), result.value(column[1]), result.value(column[2]),
                          result.value(column[3]), result.value(column[4]));
        writer.commit();
    }
    cycle.finish();
    showMessage("Данные успешно выгружены!");
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   Progress* progress) {
    exportResults(connection, transaction, query, systemCodePage(), progress);
}

} // namespace tovrin
