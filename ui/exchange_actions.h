#pragma once
// The exchange as the station's buttons run it: the work off the GUI thread (the window
// repaints meanwhile, `progress` shows), then its box. The work itself is exchange/'s.
#include "common/progress.h"
#include "db/connection.h"

#include <string>

namespace tovrin {

// Runs importReferenceFile on BaseShFile off the GUI thread and shows its one message box
// afterwards. Lets no error escape.
void ReadShtrFromXML(db::Query& query, Progress* progress = nullptr);
// The same with the values passed through `codePage` instead of the system code page.
void ReadShtrFromXML(db::Query& query, const std::string& codePage, Progress* progress = nullptr);

// The button's export. Empty OutFile: does nothing. Otherwise exportResultsFile() to OutFile
// runs on a thread of its own while the window goes on, and once it has ended a message box
// tells the success. Errors are not caught: they reach the caller, here on the calling thread.
void exportResults(db::Query& query, Progress* progress = nullptr);
// The same with the values passed through `codePage` instead of the system code page.
void exportResults(db::Query& query, const std::string& codePage, Progress* progress = nullptr);

} // namespace tovrin
