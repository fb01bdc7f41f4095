#include "ui/exchange_actions.h"

#include "common/codepage.h"
#include "db/background.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "ui/boxes.h"

namespace tovrin {

void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     const std::string& codePage, Progress* progress) {
    const std::string path = BaseShFile;
    ImportOutcome outcome = ImportOutcome::Failed;
    try {
        db::runInBackground([&] {
            outcome = importReferenceFile(connection, transaction, query, path, codePage, progress);
        });
    } catch (...) {
        outcome = ImportOutcome::Failed;
    }
    if (progress)
        progress->reset();
    showMessage(importMessage(outcome));
}

void ReadShtrFromXML(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                     Progress* progress) {
    ReadShtrFromXML(connection, transaction, query, systemCodePage(), progress);
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage, Progress* progress) {
    if (OutFile.empty())
        return;
    const std::string path = OutFile;
    db::runInBackground(
        [&] { exportResultsFile(connection, transaction, query, path, codePage, progress); });
    showMessage("Данные успешно выгружены!");
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   Progress* progress) {
    exportResults(connection, transaction, query, systemCodePage(), progress);
}

} // namespace tovrin
