#include "exchange/export.h"

#include "common/background.h"
#include "common/boxes.h"
#include "common/codepage.h"
#include "db/statements.h"
#include "db/streamed_result.h"
#include "exchange/results_writer.h"
#include "globals/globals.h"

#include <array>
#include <optional>

namespace tovrin {

namespace {

// The station's tables are created with the 3-byte utf8. Read through a connection of that
// character set, the server sends each value as it is stored, instead of converting every one
// to the library's default utf8mb4, which takes it about as long again as reading the rows.
// The bytes are the same: 3-byte utf8 is a part of utf8mb4.
constexpr const char* kReadCharacterSet = "utf8";

// Sets the character set of a closed connection for one work cycle and puts it back after.
class CharacterSetFor {
public:
    CharacterSetFor(db::Connection& connection, const char* characterSet)
        : connection_(connection), saved_(connection.CharacterSet) {
        if (!connection_.Connected())
            connection_.CharacterSet = characterSet;
    }
    ~CharacterSetFor() {
        if (!connection_.Connected())
            connection_.CharacterSet = saved_;
    }
    CharacterSetFor(const CharacterSetFor&) = delete;
    CharacterSetFor& operator=(const CharacterSetFor&) = delete;

private:
    db::Connection& connection_;
    std::string saved_;
};

} // namespace

std::uint64_t exportResultsFile(db::Connection& connection, db::Transaction& transaction,
                                db::Query& query, const std::string& path,
                                const std::string& codePage, Progress* progress) {
    // The columns in the order the rows are read, which decides the one a missing-column
    // error names.
    static const std::array<std::string, 5> kColumns = {"nomename", "nomename_s", "cnt", "sernum",
                                                        "shtr"};
    enum { kNomename, kNomenameS, kCnt, kSernum, kShtr };
    constexpr std::uint64_t kProgressEvery = 256;

    CharacterSetFor characterSet(connection, kReadCharacterSet);
    db::WorkCycle cycle(connection, transaction, query);
    // The file is created when the first row has been read, or after an empty result.
    std::optional<ResultsFileWriter> writer;
    std::uint64_t rows = 0;
    db::streamRows(connection, query.name(), db::sql::kExport, kColumns, [&](db::StreamedRow v) {
        if (!writer)
            writer.emplace(path, codePage);
        writer->addRow(v[kCnt], v[kShtr], v[kSernum], v[kNomename], v[kNomenameS]);
        if (++rows % kProgressEvery == 0 && progress)
            progress->setDone(rows);
    });
    if (!writer)
        writer.emplace(path, codePage);
    writer->commit();
    cycle.finish();
    if (progress)
        progress->setDone(rows);
    return rows;
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   const std::string& codePage, Progress* progress) {
    if (OutFile.empty())
        return;
    const std::string path = OutFile;
    runInBackground(
        [&] { exportResultsFile(connection, transaction, query, path, codePage, progress); });
    showMessage("Данные успешно выгружены!");
}

void exportResults(db::Connection& connection, db::Transaction& transaction, db::Query& query,
                   Progress* progress) {
    exportResults(connection, transaction, query, systemCodePage(), progress);
}

} // namespace tovrin
