#pragma once
// The import's first way of replacing the reference table: a fresh table of the same
// definition, filled while the old one stays in use, takes its place in one atomic rename.
#include "db/connection.h"
#include "exchange/import_session.h"
#include "exchange/row_sender.h"

#include <optional>
#include <string>

namespace tovrin {

class ReferenceSwap {
public:
    ReferenceSwap(db::Connection& connection, const ImportSession& session, RowSender& rows);

    // nullopt: the account may not do it, or the table may carry triggers, which a fresh table
    // would lack; nothing was changed and the delete path follows.
    std::optional<Replacement> replace(db::WorkCycle& cycle, const TableFacts& facts);

private:
    bool allowed(const std::string& sql);
    bool dropLeftovers(db::WorkCycle& cycle);
    bool fillFresh(db::WorkCycle& cycle, const TableFacts& facts);
    LostAnswerCheck afterLostRename();
    void dropAfterTheAnswer(const std::string& table);
    void dropQuietly(const std::string& table);

    db::Connection& connection_;
    const ImportSession& session_;
    RowSender& rows_;
    const std::string fresh_; // the fresh table, named after the session
    const std::string old_;   // the name the old table takes in the rename
};

} // namespace tovrin
