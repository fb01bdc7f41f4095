#include "exchange/import.h"

#include "common/error.h"
#include "db/answer_watch.h"
#include "db/failure_record.h"
#include "db/server_identity.h"
#include "exchange/import_delete.h"
#include "exchange/import_session.h"
#include "exchange/import_swap.h"
#include "exchange/row_sender.h"

#include <optional>

namespace tovrin {

namespace {

class Import {
public:
    Import(db::Query& query, const std::string& path, const std::string& codePage,
           Progress* progress)
        : connection_(query.connection()), query_(query), path_(path), codePage_(codePage),
          rows_(connection_, progress) {}

    ImportOutcome run() {
        rows_.open(path_, codePage_);

        // The answers to the bulk statements and to the commit of a million rows legitimately
        // take long: the library's read bound is long, and the watch bounds each answer (the
        // short statements' by the read bound, the long ones' by the server's word whether
        // they still run). Writes keep the usual bound: a server that reads nothing more of a
        // load for that long has given it up (a killed session stops reading without closing).
        struct Restore {
            db::Connection& c;
            bool localData = c.AcceptLocalData;
            unsigned read = c.ReadTimeout;
            ~Restore() {
                c.AcceptLocalData = localData;
                c.ReadTimeout = read;
            }
        } restore{connection_};
        std::optional<db::AnswerWatch> watch;
        if (!connection_.Connected()) {
            connection_.AcceptLocalData = true;
            connection_.ReadTimeout = db::kLongStatementTimeout;
            watch.emplace(connection_, restore.read, connection_.ConnectTimeout);
        }

        db::WorkCycle cycle(query_);
        const ImportSession session =
            readImportSession(cycle, restore.read, watch ? &*watch : nullptr);
        const TableFacts facts = readTableFacts(cycle);
        // A table that cannot roll back would keep whatever part of a failed delete and load
        // had gone in: it is replaced only by the atomic rename, or not at all. Nothing of it
        // has been touched when the import refuses.
        if (!facts.rollsBack && db::clusterNode(connection_))
            throw Error("shtr_base's engine cannot roll back, and on a cluster its rows do not "
                        "replicate: the import refuses it (make the table InnoDB)");
        ended_ = ReferenceSwap(connection_, session, rows_).replace(cycle, facts);
        if (!ended_ && !facts.rollsBack)
            throw Error("shtr_base's engine cannot roll back, and the account may not replace "
                        "the table (it needs CREATE, DROP, ALTER and TRIGGER, and the table no "
                        "trigger): the import refuses it");
        if (!ended_)
            ended_ = ReferenceDelete(connection_, session, rows_).replace(cycle);
        // Otherwise the cycle's end closes the connection, so the next one starts afresh.
        if (ended_->outcome == ImportOutcome::Loaded)
            cycle.finish();
        return ended_->outcome;
    }

    // What went wrong with the file, when it was the file that failed the import.
    const std::optional<ImportDetail>& fileFault() const { return rows_.fileFault(); }
    // The first failure of the server or the connection, kept where the clean-up after it
    // went on on the same connection; and what the check after a lost answer found.
    std::optional<db::Cause> cause() const { return ended_ ? ended_->cause : std::nullopt; }
    bool answerLost() const { return ended_ && ended_->check; }
    const std::string& found() const { return ended_->check->found; } // where answerLost()

private:
    db::Connection& connection_;
    db::Query& query_;
    const std::string& path_;
    const std::string& codePage_;
    RowSender rows_;
    std::optional<Replacement> ended_; // how the replacement of the table ended
};

} // namespace

ImportOutcome importReferenceFile(db::Query& query, const std::string& path,
                                  const std::string& codePage, Progress* progress,
                                  ImportDetail* detail) {
    Import import(query, path, codePage, progress);
    ImportOutcome outcome = ImportOutcome::Failed;
    std::optional<db::Cause> escaped;
    try {
        outcome = import.run();
    } catch (...) {
        // Every failure, of the file or of the server, is the same outcome.
        escaped = db::causeOf(std::current_exception());
    }
    const db::Connection& connection = query.connection();
    db::Cause cause = import.cause() ? *import.cause()
                      : escaped      ? *escaped
                                     : db::lastCauseOn(connection);
    if (cause.text.empty() && cause.number != 0)
        cause.text = "error " + std::to_string(cause.number);
    ImportDetail found;
    // A fault of the file counts first: the server's trouble after it (a load broken off)
    // is its consequence.
    if (outcome == ImportOutcome::Failed && import.fileFault()) {
        found = *import.fileFault();
        record::write(
            {"import", {}, {}, {}, 0, path + ": " + found.reason, record::Outcome::Refused, {}});
    } else if (outcome == ImportOutcome::Failed || import.answerLost()) {
        if (outcome == ImportOutcome::Failed) {
            found.failure = ImportFailure::Server;
            found.reason = cause.text;
            found.errorNumber = cause.number;
            found.mayMendItself = db::mayMendItself(cause);
        }
        record::Failure failure = db::failureOn(connection, "import", "work", cause);
        if (import.answerLost()) {
            failure.outcome = outcome == ImportOutcome::Unknown ? record::Outcome::Unknown
                                                                : record::Outcome::Checked;
            failure.found = import.found();
        }
        record::write(failure);
    }
    if (detail)
        *detail = found;
    return outcome;
}

const char* importMessage(ImportOutcome outcome) {
    switch (outcome) {
    case ImportOutcome::Loaded:
        return "База штрихкодов загружена!";
    case ImportOutcome::Failed:
        break;
    case ImportOutcome::Unknown:
        return "Связь с сервером прервалась: неизвестно, загружена ли база штрихкодов. "
               "Загрузите её ещё раз.";
    }
    return "Базу штрихкодов загрузить не удалось!";
}

} // namespace tovrin
