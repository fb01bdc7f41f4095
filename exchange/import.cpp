#include "exchange/import.h"

#include "common/error.h"
#include "db/bulk_load.h"
#include "db/column_fit.h"
#include "db/statements.h"
#include "db/transfer_watch.h"
#include "exchange/reference_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace tovrin {

namespace {

// Rows are handed to the server in pieces of about this size: big enough that a million
// items take a few hundred round trips, small enough that memory stays flat.
constexpr std::size_t kPieceTarget = 1 << 20;
constexpr const char* kReferenceTable = "shtr_base";

bool isName(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The value as the text column stores it; most values fit and are passed as they are.
std::string_view fitted(std::string_view value, std::string& scratch) {
    bool fits = value.size() <= db::kText.maxBytes;
    for (std::size_t i = 0; fits && i < value.size(); ++i)
        fits = static_cast<unsigned char>(value[i]) < 0xF0;
    if (fits)
        return value;
    scratch = db::fitToColumn(value, db::kText);
    return scratch;
}

enum class Format { LoadData, Insert };

// The rows read but not yet sent, in the form the server takes them.
class PendingRows {
public:
    PendingRows(const db::Connection& connection, Format format, const std::string& table,
                std::size_t target)
        : connection_(connection), format_(format), head_("INSERT INTO `" + table + "` VALUES "),
          target_(target) {
        data.reserve(target + (1 << 16));
        restart();
    }

    // The columns in the table's order: nomename, nomename_s, sernum, shtr.
    void add(const ReferenceItemView& item) {
        const std::string_view values[4] = {
            fitted(item.nomename, scratch_[0]), fitted(item.nomename_s, scratch_[1]),
            fitted(item.sernum, scratch_[2]), fitted(item.shtr, scratch_[3])};
        if (format_ == Format::LoadData) {
            for (int i = 0; i < 4; ++i) {
                db::appendLoadField(data, values[i]);
                data += i < 3 ? '\t' : '\n';
            }
        } else {
            data.append(inPiece > 0 ? ",(null" : "(null");
            for (const std::string_view& v : values) {
                data += ',';
                quoted(v);
            }
            data += ')';
        }
        ++inPiece;
        ++total;
    }

    bool full() const { return data.size() >= target_; }

    // Starts the next piece (a new statement for INSERTs).
    void restart() {
        data.clear();
        inPiece = 0;
        if (format_ == Format::Insert)
            data.append(head_);
    }

    std::string data;
    std::size_t inPiece = 0;
    std::uint64_t total = 0;

private:
    void quoted(std::string_view value) {
        const std::size_t at = data.size();
        data.resize(at + 2 * value.size() + 2);
        data[at] = '\'';
        const std::size_t n = connection_.escapeInto(data.data() + at + 1, value);
        data[at + 1 + n] = '\'';
        data.resize(at + n + 2);
    }

    const db::Connection& connection_;
    Format format_;
    std::string head_;
    std::size_t target_;
    std::string scratch_[4];
};

std::optional<std::string> scalar(db::WorkCycle& cycle, const std::string& sql) {
    db::Query& q = cycle.statement(sql);
    q.Open();
    std::optional<std::string> out;
    if (q.RecordCount() > 0) {
        std::size_t length = 0;
        if (const char* v = q.value(0, 0, &length))
            out = std::string(v, length);
    }
    q.Close();
    return out;
}

// What became of the work after a lost answer, asked on a connection of its own with the
// settings of `like`: first the lost session is ended and waited for (db::endLostSession), then
// `sql` gives its one value. `gone` tells whether the session is over, so that what the value
// shows is final.
struct FreshLook {
    bool gone = false;
    std::optional<std::string> value;
};
FreshLook lookOnFreshConnection(const db::Connection& like, const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.ConnectTimeout = like.ConnectTimeout;
    c.WriteTimeout = like.WriteTimeout;
    db::Transaction t("check", c);
    db::Query q("check", c, t);
    db::WorkCycle cycle(c, t, q);
    FreshLook out;
    out.gone = db::endLostSession(c, like.serverIdentity(), like.ReadTimeout);
    out.value = scalar(cycle, sql);
    cycle.finish();
    return out;
}

void executeOnFreshConnection(const db::Connection& like, const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.ConnectTimeout = like.ConnectTimeout;
    c.WriteTimeout = like.WriteTimeout;
    c.setConnected(true);
    c.execute(sql);
    c.setConnected(false);
}

std::string quotedName(const std::string& name) {
    return "'" + name + "'"; // only names made of letters, digits and '_' come here
}

class Import {
public:
    Import(db::Connection& connection, db::Transaction& transaction, db::Query& query,
           const std::string& path, const std::string& codePage, Progress* progress)
        : connection_(connection), transaction_(transaction), query_(query), path_(path),
          codePage_(codePage), progress_(progress) {}

    ImportOutcome run() {
        // The file is opened before anything is sent: a missing file touches nothing.
        reader_.emplace(path_, codePage_, [this](const ReferenceItemView& item) {
            rows_->add(item);
            if (rows_->full())
                reader_->pause();
        });
        if (progress_)
            progress_->setTotal(reader_->fileSize());

        // The answers to the bulk statements and to the commit of a million rows legitimately
        // take long. Writes keep the usual bound: a server that reads nothing more of a load
        // for that long has given it up (a killed session stops reading without closing).
        struct Restore {
            db::Connection& c;
            bool localData = c.AcceptLocalData;
            unsigned read = c.ReadTimeout;
            ~Restore() {
                c.AcceptLocalData = localData;
                c.ReadTimeout = read;
            }
        } restore{connection_};
        if (!connection_.Connected()) {
            connection_.AcceptLocalData = true;
            connection_.ReadTimeout = db::kLongStatementTimeout;
        }
        transferBound_ = restore.read;

        db::WorkCycle cycle(connection_, transaction_, query_);
        readSession(cycle);
        std::optional<ImportOutcome> outcome = replaceBySwap(cycle);
        if (!outcome)
            outcome = replaceByDelete(cycle);
        // Otherwise the cycle's end closes the connection, so the next one starts afresh.
        if (*outcome == ImportOutcome::Loaded)
            cycle.finish();
        return *outcome;
    }

private:
    void readSession(db::WorkCycle& cycle) {
        // For the look after a lost answer of the rename or the commit.
        cycle.readServerIdentity();
        db::Query& q = cycle.statement("select connection_id(), @@local_infile, "
                                       "@@max_allowed_packet, @@character_set_client");
        q.Open();
        auto text = [&](int column) {
            const char* v = q.RecordCount() > 0 ? q.value(0, column) : nullptr;
            return std::string(v ? v : "");
        };
        sessionId_ = text(0);
        localData_ = text(1) == "1" && connection_.AcceptLocalData;
        const std::size_t packet = std::strtoull(text(2).c_str(), nullptr, 10);
        statementTarget_ = packet == 0 ? kPieceTarget : std::min(kPieceTarget, packet / 2);
        charset_ = text(3);
        q.Close();
        if (!isName(sessionId_))
            throw Error("no session id");
        if (!isName(charset_))
            charset_ = "utf8mb4";
    }

    // Fills `table` with the file's rows.
    void fill(const std::string& table) {
        if (localData_) {
            rows_.emplace(connection_, Format::LoadData, table, kPieceTarget);
            bool asked = false;
            try {
                fillByLoadData(table, asked);
                return;
            } catch (const Error&) {
                // A server that refuses the local data before asking for it has taken
                // nothing: the same rows go as INSERTs.
                if (asked || !connection_.Connected() || connection_.lastErrorLostConnection())
                    throw;
            }
        }
        rows_.emplace(connection_, Format::Insert, table, statementTarget_);
        fillByInserts();
    }

    void fillByLoadData(const std::string& table, bool& asked) {
        const std::string statement =
            "LOAD DATA LOCAL INFILE 'reference' INTO TABLE `" + table + "` CHARACTER SET " +
            charset_ +
            " FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY '\\\\' LINES TERMINATED BY "
            "'\\n' STARTING BY '' (nomename, nomename_s, sernum, shtr)";
        bool done = false;
        std::size_t offset = 0;
        PendingRows& rows = *rows_;
        db::loadLocalData(
            connection_, statement,
            [&](char* buffer, std::size_t size) -> std::size_t {
                while (rows.data.size() - offset < size && !done) {
                    // Keep only what is still unsent before reading on (less than `size`).
                    rows.data.erase(0, offset);
                    offset = 0;
                    done = !readOn();
                }
                const std::size_t n = std::min(size, rows.data.size() - offset);
                std::copy_n(rows.data.data() + offset, n, buffer);
                offset += n;
                return n;
            },
            &asked);
        if (!done || connection_.affectedRows() != rows.total)
            throw Error("the server took other rows than were sent");
    }

    void fillByInserts() {
        PendingRows& rows = *rows_;
        bool inFlight = false;
        // A piece takes the server a moment: one whose answer does not come within the
        // statement bound means a frozen server, not a long statement.
        db::TransferWatch watch(connection_, transferBound_);
        auto answer = [&] {
            watch.waiting();
            connection_.readAnswer();
            watch.moved();
        };
        auto flush = [&] {
            if (inFlight)
                answer();
            inFlight = false;
            if (rows.inPiece > 0) {
                connection_.send(rows.data);
                inFlight = true;
                rows.restart();
            }
        };
        try {
            while (readOn())
                if (rows.full())
                    flush();
            flush();
            if (inFlight)
                answer();
        } catch (...) {
            // A statement whose answer was not read leaves the connection unusable.
            if (inFlight)
                connection_.setConnected(false);
            throw;
        }
    }

    bool readOn() {
        const bool more = reader_->next();
        if (progress_)
            progress_->setDone(reader_->bytesRead());
        return more;
    }

    // The fresh table, filled while the old one stays in use, replaces it in one atomic
    // rename. nullopt: the account may not do it (or the table carries triggers, which a
    // fresh table would lack), so nothing was changed and the delete path follows.
    std::optional<ImportOutcome> replaceBySwap(db::WorkCycle& cycle) {
        const std::optional<std::string> triggers =
            scalar(cycle, "select count(*) from information_schema.TRIGGERS where "
                          "EVENT_OBJECT_SCHEMA = database() and EVENT_OBJECT_TABLE = 'shtr_base'");
        if (triggers != std::optional<std::string>("0"))
            return std::nullopt;
        const std::string fresh = std::string(kReferenceTable) + "_new_" + sessionId_;
        const std::string old = std::string(kReferenceTable) + "_old_" + sessionId_;
        auto allowed = [&](const std::string& sql) {
            try {
                connection_.execute(sql);
                return true;
            } catch (const Error&) {
                if (connection_.lastErrorAccessDenied())
                    return false;
                throw;
            }
        };
        if (!allowed("DROP TABLE IF EXISTS `" + fresh + "`, `" + old + "`"))
            return std::nullopt;
        dropLeftovers(cycle);
        if (!allowed("CREATE TABLE `" + fresh + "` LIKE `shtr_base`"))
            return std::nullopt;
        try {
            // The ids continue where the old table's numbering stands, as after a delete.
            const std::optional<std::string> next =
                scalar(cycle, "select AUTO_INCREMENT from information_schema.TABLES where "
                              "TABLE_SCHEMA = database() and TABLE_NAME = 'shtr_base'");
            if (next && isName(*next) &&
                !allowed("ALTER TABLE `" + fresh + "` AUTO_INCREMENT = " + *next)) {
                connection_.execute("DROP TABLE `" + fresh + "`");
                return std::nullopt;
            }
            // Nobody else sees the fresh table and its ids come from its own numbering:
            // the server may build it in bulk without checking each row.
            // The session ends with the import, so the setting is not turned back.
            connection_.execute("SET SESSION unique_checks = 0, foreign_key_checks = 0");
            fill(fresh);
        } catch (...) {
            dropQuietly(fresh);
            return ImportOutcome::Failed;
        }
        try {
            connection_.execute("RENAME TABLE `shtr_base` TO `" + old + "`, `" + fresh +
                                "` TO `shtr_base`");
        } catch (const Error&) {
            if (!connection_.lastStatementOutcomeUnknown()) {
                dropQuietly(fresh);
                return ImportOutcome::Failed;
            }
            return afterLostRename(fresh, old);
        }
        dropQuietly(old);
        return ImportOutcome::Loaded;
    }

    // Tables of imports whose session has ended (a station killed half-way) would stay for
    // ever: drop them. A session the account cannot see counts as ended; should its import
    // still run, its rename fails and its table keeps the earlier rows.
    void dropLeftovers(db::WorkCycle& cycle) {
        db::Query& q = cycle.statement(
            "select TABLE_NAME from information_schema.TABLES where TABLE_SCHEMA = database() "
            "and TABLE_NAME rlike '^shtr_base_(new|old)_[0-9]+$' and "
            "substring_index(TABLE_NAME, '_', -1) not in (select ID from "
            "information_schema.PROCESSLIST)");
        q.Open();
        while (q.fetchPacket()) {
        }
        std::vector<std::string> names;
        for (int i = 0; i < q.RecordCount(); ++i)
            if (const char* v = q.value(i, 0); v && isName(v))
                names.emplace_back(v);
        q.Close();
        for (const std::string& name : names)
            connection_.execute("DROP TABLE IF EXISTS `" + name + "`");
    }

    // The rename's answer was lost: which tables stand now tells whether it went through. The
    // fresh table in place of the old one is final; the old one still standing is only once
    // the lost session is gone (its rename may be waiting for a lock).
    ImportOutcome afterLostRename(const std::string& fresh, const std::string& old) {
        try {
            const FreshLook standing = lookOnFreshConnection(
                connection_, "select concat(sum(TABLE_NAME = " + quotedName(fresh) +
                                 "), sum(TABLE_NAME = " + quotedName(old) +
                                 ")) from information_schema.TABLES where TABLE_SCHEMA = "
                                 "database()");
            if (standing.value == std::optional<std::string>("01")) {
                executeOnFreshConnection(connection_, "DROP TABLE IF EXISTS `" + old + "`");
                return ImportOutcome::Loaded;
            }
            if (standing.gone && standing.value == std::optional<std::string>("10")) {
                executeOnFreshConnection(connection_, "DROP TABLE IF EXISTS `" + fresh + "`");
                return ImportOutcome::Failed;
            }
        } catch (...) {
        }
        return ImportOutcome::Unknown;
    }

    void dropQuietly(const std::string& table) {
        const std::string sql = "DROP TABLE IF EXISTS `" + table + "`";
        try {
            if (connection_.Connected()) {
                connection_.execute(sql);
                return;
            }
        } catch (...) {
        }
        try {
            executeOnFreshConnection(connection_, sql);
        } catch (...) {
            // Left behind; the next import of this session id drops it.
        }
    }

    // The delete and the new rows in one transaction: other sessions see the old rows until
    // the commit, and any failure rolls both back.
    ImportOutcome replaceByDelete(db::WorkCycle& cycle) {
        std::string oldLast;
        std::uint64_t oldCount = 0;
        try {
            connection_.execute("START TRANSACTION");
            oldLast = scalar(cycle, "select coalesce(max(id), 0) from shtr_base").value_or("");
            connection_.execute(db::sql::kClearReference);
            oldCount = connection_.affectedRows();
            fill(kReferenceTable);
        } catch (...) {
            rollbackQuietly();
            return ImportOutcome::Failed;
        }
        try {
            connection_.execute("COMMIT");
        } catch (const Error&) {
            if (!connection_.lastStatementOutcomeUnknown()) {
                rollbackQuietly();
                return ImportOutcome::Failed;
            }
            return afterLostCommit(oldLast, oldCount);
        }
        return ImportOutcome::Loaded;
    }

    // The commit's answer was lost. The new rows all have ids above the old ones, so the
    // count and the ids tell whose rows the table holds: the new ones are final, the old ones
    // only once the lost session is gone (its commit may still be on its way).
    ImportOutcome afterLostCommit(const std::string& oldLast, std::uint64_t oldCount) {
        if (!isName(oldLast))
            return ImportOutcome::Unknown;
        try {
            const FreshLook look = lookOnFreshConnection(
                connection_, "select concat(count(*), ' ', coalesce(min(id) > " + oldLast +
                                 ", 1), ' ', coalesce(max(id), 0) = " + oldLast +
                                 ") from shtr_base");
            const std::optional<std::string>& state = look.value;
            const std::uint64_t sent = rows_ ? rows_->total : 0;
            const std::string total = std::to_string(sent);
            if (state == total + " 1 0" || (sent == 0 && state == total + " 1 1"))
                return ImportOutcome::Loaded;
            if (look.gone && state && state->rfind(std::to_string(oldCount) + " ", 0) == 0 &&
                state->size() >= 2 && state->compare(state->size() - 2, 2, " 1") == 0)
                return ImportOutcome::Failed;
        } catch (...) {
        }
        return ImportOutcome::Unknown;
    }

    void rollbackQuietly() {
        try {
            if (connection_.Connected())
                connection_.execute("ROLLBACK");
        } catch (...) {
            // The connection is gone; the server rolls back what it had.
        }
    }

    db::Connection& connection_;
    db::Transaction& transaction_;
    db::Query& query_;
    const std::string& path_;
    const std::string& codePage_;
    Progress* progress_;
    std::optional<ReferenceReader> reader_;
    std::optional<PendingRows> rows_;
    std::string sessionId_;
    std::string charset_;
    bool localData_ = false;
    std::size_t statementTarget_ = kPieceTarget;
    unsigned transferBound_ = db::kStatementTimeout;
};

} // namespace

ImportOutcome importReferenceFile(db::Connection& connection, db::Transaction& transaction,
                                  db::Query& query, const std::string& path,
                                  const std::string& codePage, Progress* progress) {
    try {
        return Import(connection, transaction, query, path, codePage, progress).run();
    } catch (...) {
        // Every failure, of the file or of the server, is the same outcome.
        return ImportOutcome::Failed;
    }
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
