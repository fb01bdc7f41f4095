#pragma once
// Writes the results table into a results file (the station passes OutFile).
#include "common/progress.h"
#include "db/connection.h"

#include <cstdint>
#include <string>

namespace tovrin {

// The export itself, without a box: one work cycle reads "select * from base;" and its rows
// are written, as they arrive, to a temporary file that is renamed over `path` once it is
// complete and on the disk. Returns the number of rows written. Errors are not caught: the
// server's, "SQLQuery2 : Field not found : ..." for a missing column (at the first row; an empty
// table never fails for it), "Unable to create file ..." and "Stream write error"; the file at
// `path` is then as it was. The failure goes to the record of failures (common/record.h)
// before it is thrown.
//
// It shows nothing and may run on any thread, as long as nothing else uses the connection
// meanwhile. `progress`, when given, counts the rows written (setDone); its total is left as
// the caller set it, since the server tells the number of rows only at the end.
std::uint64_t exportResultsFile(db::Query& query, const std::string& path,
                                const std::string& codePage, Progress* progress = nullptr);

// The station's message for a finished export, shared by the window and the command.
inline constexpr const char* kExportedMessage = "Данные успешно выгружены!";

} // namespace tovrin
