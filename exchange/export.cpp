#include "exchange/export.h"

#include "common/error.h"
#include "db/answer_watch.h"
#include "db/failure_record.h"
#include "db/statements.h"
#include "db/streamed_result.h"
#include "exchange/results_writer.h"

#include <array>
#include <optional>
#include <string_view>

namespace tovrin {

namespace {

// The station's tables are created with the 3-byte utf8. Read through a connection of that
// character set, the server sends each value as it is stored, instead of converting every one
// to the library's default utf8mb4, which takes it about as long again as reading the rows.
// The bytes are the same: 3-byte utf8 is a part of utf8mb4.
constexpr const char* kReadCharacterSet = "utf8";

// A results table that holds characters beyond U+FFFF (a database that stood before the
// station's button, in utf8mb4) is read in utf8mb4, so that none of them turns into "?".
void readInTheTablesCharacterSet(db::WorkCycle& cycle, db::Connection& connection) {
    db::Query& q = cycle.statement(db::sql::kResultsWide);
    q.Open();
    const char* wide = q.RecordCount() > 0 ? q.value(0, 0) : nullptr;
    const bool needed = wide && std::string_view(wide) != "0";
    q.Close();
    if (needed)
        connection.execute(db::sql::kResultsInUtf8mb4);
}

// The connection as the export reads through it, for one work cycle, put back after: the
// character set above, and a long read timeout for a statement that may legitimately wait long
// before its first row (behind another session's lock on the table), waited for while the
// server says it runs (db/answer_watch.h). Once rows flow, a server that sends none for the
// statement bound has frozen: the transfer ends then.
class ReadingSettings {
public:
    explicit ReadingSettings(db::Connection& connection)
        : connection_(connection), characterSet_(connection.CharacterSet),
          readTimeout_(connection.ReadTimeout) {
        if (connection_.Connected())
            return; // they would not apply
        connection_.CharacterSet = kReadCharacterSet;
        connection_.ReadTimeout = db::kLongStatementTimeout;
        changed_ = true;
    }
    ~ReadingSettings() {
        if (!changed_)
            return;
        connection_.CharacterSet = characterSet_;
        connection_.ReadTimeout = readTimeout_;
    }
    // The bound of a statement as the station sets it, for the rows once they flow.
    unsigned statementBound() const { return readTimeout_; }
    // Whether the long read timeout is set (and so needs the watch).
    bool changed() const { return changed_; }
    ReadingSettings(const ReadingSettings&) = delete;
    ReadingSettings& operator=(const ReadingSettings&) = delete;

private:
    db::Connection& connection_;
    std::string characterSet_;
    unsigned readTimeout_;
    bool changed_ = false;
};

std::uint64_t exportRows(db::Query& query, const std::string& path, const std::string& codePage,
                         Progress* progress) {
    // The columns in the order the rows are read, which decides the one a missing-column
    // error names.
    static const std::array<std::string, 5> kColumns = {"nomename", "nomename_s", "cnt", "sernum",
                                                        "shtr"};
    enum { kNomename, kNomenameS, kCnt, kSernum, kShtr };
    constexpr std::uint64_t kProgressEvery = 256;

    db::Connection& connection = query.connection();
    ReadingSettings settings(connection);
    std::optional<db::AnswerWatch> watch;
    if (settings.changed())
        watch.emplace(connection, settings.statementBound(), connection.ConnectTimeout);
    db::WorkCycle cycle(query);
    // For the watch's question whether the statement still runs.
    cycle.readServerIdentity();
    readInTheTablesCharacterSet(cycle, connection);
    std::optional<db::AnswerWatch::Long> waitForTheFirstRow;
    if (watch)
        waitForTheFirstRow.emplace(*watch);
    // The file is created when the first row has been read, or after an empty result.
    std::optional<ResultsFileWriter> writer;
    std::uint64_t rows = 0;
    db::streamRows(
        connection, query.name(), db::sql::kExport, kColumns,
        [&](db::StreamedRow v) {
            if (!writer)
                writer.emplace(path, codePage);
            writer->addRow(v[kCnt], v[kShtr], v[kSernum], v[kNomename], v[kNomenameS]);
            if (++rows % kProgressEvery == 0 && progress)
                progress->setDone(rows);
        },
        settings.statementBound());
    if (!writer)
        writer.emplace(path, codePage);
    writer->commit();
    cycle.finish();
    if (progress)
        progress->setDone(rows);
    return rows;
}

} // namespace

std::uint64_t exportResultsFile(db::Query& query, const std::string& path,
                                const std::string& codePage, Progress* progress) {
    try {
        return exportRows(query, path, codePage, progress);
    } catch (const FileError& e) {
        record::write({"export",
                       {},
                       {},
                       {},
                       0,
                       e.cause().empty() ? e.what() : std::string(e.what()) + ": " + e.cause(),
                       record::Outcome::Refused,
                       {}});
        throw;
    } catch (...) {
        record::write(db::failureOn(query.connection(), "export", "work",
                                    db::causeOf(std::current_exception())));
        throw;
    }
}

} // namespace tovrin
