#pragma once
// The reference file's rows, read once and sent while they are read: as LOAD DATA LOCAL INFILE
// fed from memory where the server allows it, else as multi-row INSERTs, with a row too long
// for any statement of its own put together in session variables. Both ways of replacing the
// table fill theirs through it.
#include "common/progress.h"
#include "db/connection.h"
#include "exchange/import.h"
#include "exchange/import_session.h"
#include "exchange/reference_reader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovrin {

class PendingRows;

class RowSender {
public:
    // `progress` (may be null) follows the bytes of the file read.
    RowSender(db::Connection& connection, Progress* progress);
    ~RowSender();
    RowSender(const RowSender&) = delete;
    RowSender& operator=(const RowSender&) = delete;

    // Opens the file before anything is sent: a missing file touches nothing.
    void open(const std::string& path, const std::string& codePage);
    std::uint64_t fileSize() const;

    // The rows' own ids: `first`, then every `step` (otherwise the table's counter numbers them).
    struct Numbering {
        std::uint64_t first = 1;
        std::uint64_t step = 1;
    };
    // Fills `table` with the file's rows; throws on the first failure, of the file or the server.
    void fill(const ImportSession& session, const std::string& table,
              std::optional<Numbering> ids = std::nullopt);
    // The rows the last fill sent.
    std::uint64_t sent() const;

    // What went wrong with the file, when it was the file that failed.
    const std::optional<ImportDetail>& fileFault() const { return fileFault_; }

private:
    // Runs a step of the reader, noting a fault of the file before it goes on as any failure.
    template <typename Step> auto fromFile(Step step) -> decltype(step());
    bool readOn();
    void fillByLoadData(const ImportSession& session, const std::string& table, bool withIds,
                        bool& asked);
    void fillByInserts(const ImportSession& session, const std::string& table);
    void insertOversized(const ImportSession& session, const std::string& table);

    db::Connection& connection_;
    Progress* progress_;
    std::optional<ReferenceReader> reader_;
    std::unique_ptr<PendingRows> rows_;
    std::optional<ImportDetail> fileFault_;
};

} // namespace tovrin
