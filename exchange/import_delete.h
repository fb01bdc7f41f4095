#pragma once
// The import's other way of replacing the reference table, where the account may not swap it:
// the delete and the new rows in one transaction, so that other sessions see the old rows
// until the commit, and any failure rolls both back.
#include "db/connection.h"
#include "exchange/import_session.h"
#include "exchange/row_sender.h"

#include <cstdint>
#include <optional>

namespace tovrin {

// The lowest and the highest id of shtr_base's rows, both 0 for an empty table.
struct ReferenceIds {
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
};

class ReferenceDelete {
public:
    ReferenceDelete(db::Connection& connection, const ImportSession& session, RowSender& rows);

    Replacement replace(db::WorkCycle& cycle);

private:
    void deleteAndFill(db::WorkCycle& cycle);
    LostAnswerCheck afterLostCommit();
    void rollbackQuietly();

    db::Connection& connection_;
    const ImportSession& session_;
    RowSender& rows_;
    // The rows replaced: their ids (nullopt: not known) and their count.
    std::optional<ReferenceIds> oldIds_;
    std::uint64_t oldCount_ = 0;
    // The new rows' own ids, where the table's counter could run out.
    std::optional<RowSender::Numbering> numbering_;
};

} // namespace tovrin
