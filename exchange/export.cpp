#include "exchange/export.h"

#include "common/boxes.h"
#include "common/codepage.h"
#include "common/error.h"
#include "db/statements.h"
#include "exchange/results_writer.h"
#include "globals/globals.h"

#include <array>

namespace tovrin {

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage) {
    if (OutFile.empty())
        return;
    const std::string path = OutFile;
    db::WorkCycle cycle(connection, transaction, query);
    db::Query& q = cycle.statement(db::sql::kExport);
    q.Open();

    static constexpr std::array<const char*, 5> names = {"cnt", "shtr", "sernum", "nomename",
                                                         "nomename_s"};
    std::array<int, 5> column{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        column[i] = q.fieldIndex(names[i]);
        if (column[i] < 0)
            throw Error(q.name() + " : Field not found : \"" + names[i] + "\"");
    }

    // The rows go from the stored result straight into the file's buffer.
    ResultsFileWriter writer(path, codePage);
    for (int row = 0; row < q.RecordCount() || q.fetchPacket(); ++row) {
        auto field = [&](std::size_t i) {
            std::size_t length = 0;
            const char* v = q.value(row, column[i], &length);
            return v ? std::string_view(v, length) : std::string_view();
        };
        writer.addRow(field(0), field(1), field(2), field(3), field(4));
    }
    writer.commit();
    cycle.finish();
    showMessage("Данные успешно выгружены!");
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query) {
    exportResults(connection, transaction, query, systemCodePage());
}

} // namespace tovrin
