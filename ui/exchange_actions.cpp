#include "ui/exchange_actions.h"

#include "common/codepage.h"
#include "db/background.h"
#include "exchange/export.h"
#include "exchange/import.h"
#include "globals/globals.h"
#include "ui/boxes.h"

namespace tovrin {

void ReadShtrFromXML(db::Query& query, const std::string& codePage, Progress* progress) {
    const std::string path = BaseShFile;
    ImportOutcome outcome = ImportOutcome::Failed;
    try {
        db::runInBackground(
            [&] { outcome = importReferenceFile(query, path, codePage, progress); });
    } catch (...) {
        outcome = ImportOutcome::Failed;
    }
    if (progress)
        progress->reset();
    showMessage(importMessage(outcome));
}

void ReadShtrFromXML(db::Query& query, Progress* progress) {
    ReadShtrFromXML(query, systemCodePage(), progress);
}

void exportResults(db::Query& query, const std::string& codePage, Progress* progress) {
    if (OutFile.empty())
        return;
    const std::string path = OutFile;
    db::runInBackground([&] { exportResultsFile(query, path, codePage, progress); });
    showMessage(kExportedMessage);
}

void exportResults(db::Query& query, Progress* progress) {
    exportResults(query, systemCodePage(), progress);
}

} // namespace tovrin
