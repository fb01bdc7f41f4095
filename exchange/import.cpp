#include "exchange/import.h"

#include "common/error.h"
#include "db/answer_watch.h"
#include "db/bulk_load.h"
#include "db/column_fit.h"
#include "db/failure_record.h"
#include "db/statements.h"
#include "db/transfer_watch.h"
#include "exchange/reference_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace tovrin {

namespace {

// Rows are handed to the server in pieces of about this size: big enough that a million
// items take a few hundred round trips, small enough that memory stays flat.
constexpr std::size_t kPieceTarget = 1 << 20;
// LOAD DATA takes the rows as one stream: small pieces let the server store the first rows
// while the rest of the file is still being read, instead of after it.
constexpr std::size_t kLoadPieceTarget = 64 << 10;
constexpr const char* kReferenceTable = "shtr_base";
// The fewest bytes of the file that can make one more item: an entity reference ("&e;") whose
// text is an item, its attributes given by defaults. A file that makes more items than its
// size allows for this (entities within entities) only meets the column's maximum, which
// fails the import with the table unchanged.
constexpr std::uint64_t kSmallestItemBytes = 3;

// The largest value of an integer column as COLUMN_TYPE describes it ("int(11)",
// "bigint(20) unsigned"); the station's own int(11) for one the server does not describe.
std::uint64_t integerMaximum(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    const bool isUnsigned = type.find("unsigned") != std::string::npos;
    auto starts = [&](const char* name) {
        return type.rfind(name, 0) == 0;
    };
    int bits = 32;
    if (starts("tinyint"))
        bits = 8;
    else if (starts("smallint"))
        bits = 16;
    else if (starts("mediumint"))
        bits = 24;
    else if (starts("bigint"))
        bits = 64;
    if (bits == 64)
        return isUnsigned ? UINT64_MAX : std::uint64_t(INT64_MAX);
    return isUnsigned ? (std::uint64_t(1) << bits) - 1 : (std::uint64_t(1) << (bits - 1)) - 1;
}

std::uint64_t toNumber(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// A count the server gave (digits); nullopt for no value.
std::optional<std::uint64_t> countIn(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return toNumber(text);
}

// The answer of db::sql::tablesStanding, "<fresh stands><old stands>", each 0 or 1; nullopt
// for any other.
struct TablesStanding {
    bool fresh = false;
    bool old = false;
};
std::optional<TablesStanding> readTablesStanding(const std::optional<std::string>& answer) {
    auto stands = [](char c) { return c == '1'; };
    auto bit = [](char c) { return c == '0' || c == '1'; };
    if (!answer || answer->size() != 2 || !bit((*answer)[0]) || !bit((*answer)[1]))
        return std::nullopt;
    return TablesStanding{stands((*answer)[0]), stands((*answer)[1])};
}

// The answer of db::sql::kReferenceIdRange, "<lowest> <highest>", both 0 for an empty table.
struct IdRange {
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
};
std::optional<IdRange> readIdRange(const std::optional<std::string>& answer) {
    std::istringstream in(answer.value_or(""));
    IdRange range;
    if (!(in >> range.lowest >> range.highest))
        return std::nullopt;
    return range;
}

// The answer of db::sql::kReferenceAfterCommit, "<rows> <lowest id> <highest id>".
struct ReferenceState {
    std::uint64_t rows = 0;
    IdRange ids;
};
std::optional<ReferenceState> readReferenceState(const std::optional<std::string>& answer) {
    std::istringstream in(answer.value_or(""));
    ReferenceState state;
    if (!(in >> state.rows >> state.ids.lowest >> state.ids.highest))
        return std::nullopt;
    return state;
}

// A table or character set name the server gave, safe between backquotes or as a literal.
bool isName(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// A session id or a row id the server gave, safe as a number in a statement.
bool isDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The columns nomename, nomename_s, sernum, shtr as the table holds them.
using ColumnLimits = std::array<db::ColumnLimit, 4>;
constexpr std::array<const char*, 4> kColumnNames = {"nomename", "nomename_s", "sernum", "shtr"};

// The value as its column stores it; most values fit and are passed as they are.
std::string_view fittedValue(std::string_view value, std::string& scratch,
                             const db::ColumnLimit& limit) {
    if (db::fitsAsItIs(value, limit))
        return value;
    scratch = db::fitToColumn(value, limit);
    return scratch;
}

// How LOAD DATA declares the rows: UTF-8 values, each fitted to its column's own set and
// width. Where every column stores UTF-8 they are the stored bytes already: declared binary,
// the server takes them without decoding each character (7 % of its time on the load).
// Otherwise the server converts: from utf8mb4 when a column holds characters beyond U+FFFF;
// else from 3-byte utf8 when the code column is in it (that column then stored without
// converting each value, a sixth of the load's time); else from the session's own set.
std::string loadCharacterSet(const std::string& sessionCharset, const ColumnLimits& limits,
                             const std::vector<std::string>& sets) {
    auto utf8 = [](const std::string& set) {
        return set == "utf8" || set == "utf8mb3" || set == "utf8mb4";
    };
    if (std::all_of(sets.begin(), sets.end(), utf8))
        return "binary";
    if (std::any_of(limits.begin(), limits.end(),
                    [](const auto& l) { return !l.singleByte && !l.threeByteCharset; }))
        return "utf8mb4";
    const std::string& shtr = sets.back();
    if (shtr == "utf8" || shtr == "utf8mb3")
        return shtr;
    return sessionCharset;
}

enum class Format { LoadData, Insert };

// The rows read but not yet sent, in the form the server takes them.
class PendingRows {
public:
    // `limit`: the most bytes an INSERT statement may have (the server's max_allowed_packet
    // less a margin); rows are never put together beyond it.
    PendingRows(const db::Connection& connection, Format format, const std::string& table,
                std::size_t target, const ColumnLimits& limits, std::size_t limit = SIZE_MAX)
        : connection_(connection), format_(format), head_(db::sql::insertHead(table)),
          target_(target), limits_(limits), limit_(limit) {
        data.reserve(target + (1 << 16));
        restart();
    }

    // Each row gets its id from here on: `first`, then every `step` (the delete path's
    // numbering from 1, which the table's counter cannot give inside its transaction).
    void numberFrom(std::uint64_t first, std::uint64_t step) {
        firstId_ = first;
        idStep_ = step;
    }
    bool numbered() const { return idStep_ != 0; }
    // The id of the next row added, as digits ("null" without numberFrom).
    std::string nextId() const {
        return numbered() ? std::to_string(firstId_ + total * idStep_) : std::string("null");
    }

    // The columns in the table's order: nomename, nomename_s, sernum, shtr.
    void add(const ReferenceRowView& item) {
        const std::string_view values[4] = {fittedValue(item.nomename, scratch_[0], limits_[0]),
                                            fittedValue(item.nomename_s, scratch_[1], limits_[1]),
                                            fittedValue(item.sernum, scratch_[2], limits_[2]),
                                            fittedValue(item.shtr, scratch_[3], limits_[3])};
        if (format_ == Format::LoadData) {
            if (numbered()) {
                data += nextId();
                data += '\t';
            }
            for (int i = 0; i < 4; ++i) {
                db::appendLoadField(data, values[i]);
                data += i < 3 ? '\t' : '\n';
            }
        } else {
            // The reader pauses at a full piece: nothing is added before it has gone.
            if (carried_ || hasOversized)
                throw Error("a row came after a full piece");
            // Sized from the escaped row, which may be twice the values' bytes.
            row_.assign("(").append(nextId());
            for (const std::string_view& v : values) {
                row_ += ',';
                quoted(row_, v);
            }
            row_ += ')';
            ++total;
            if (head_.size() + row_.size() > limit_) {
                // Too long for any statement of its own: it goes in pieces (oversized).
                for (int i = 0; i < 4; ++i)
                    oversized[i].assign(values[i]);
                oversizedId = numbered() ? std::to_string(firstId_ + (total - 1) * idStep_)
                                         : std::string("null");
                hasOversized = true;
                return;
            }
            if (inPiece > 0 && data.size() + 1 + row_.size() > limit_) {
                // The piece goes as it stands; this row begins the next one.
                carried_ = true;
                return;
            }
            if (inPiece > 0)
                data += ',';
            data += row_;
            ++inPiece;
            return;
        }
        ++inPiece;
        ++total;
    }

    bool full() const { return data.size() >= target_ || carried_ || hasOversized; }

    // Starts the next piece (a new statement for INSERTs).
    void restart() {
        data.clear();
        inPiece = 0;
        hasOversized = false;
        if (format_ == Format::Insert)
            data.append(head_);
        if (carried_) {
            data += row_;
            inPiece = 1;
            carried_ = false;
        }
    }

    std::string data;
    std::size_t inPiece = 0;
    std::uint64_t total = 0;
    // A row whose INSERT alone would pass the limit: its four values, sent after the piece.
    bool hasOversized = false;
    std::string oversized[4];
    std::string oversizedId; // digits, or "null"

    // Appends `value` to `out` as a quoted literal.
    void quoted(std::string& out, std::string_view value) const {
        const std::size_t at = out.size();
        out.resize(at + 2 * value.size() + 2);
        out[at] = '\'';
        const std::size_t n = connection_.escapeSqlInto(out.data() + at + 1, value);
        out[at + 1 + n] = '\'';
        out.resize(at + n + 2);
    }

private:
    const db::Connection& connection_;
    Format format_;
    std::string head_;
    std::size_t target_;
    ColumnLimits limits_;
    std::size_t limit_;
    std::string scratch_[4];
    std::string row_;
    bool carried_ = false;
    std::uint64_t firstId_ = 0;
    std::uint64_t idStep_ = 0; // 0: the table's counter numbers the rows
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
// `bound`: the read bound of the station's statements (the import's connection has a long one).
FreshLook lookOnFreshConnection(const db::Connection& like, unsigned bound,
                                const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.copyBoundsFrom(like);
    db::Transaction t("check", c);
    db::Query q("check", c, t);
    db::WorkCycle cycle(q);
    FreshLook out;
    out.gone = db::endLostSession(c, like.serverIdentity(), bound);
    out.value = scalar(cycle, sql);
    cycle.finish();
    return out;
}

void executeOnFreshConnection(const db::Connection& like, const std::string& sql) {
    db::Connection c(like.name());
    c.copyAccessFrom(like);
    c.copyBoundsFrom(like);
    c.setConnected(true);
    c.execute(sql);
    c.setConnected(false);
}

std::string quotedLiteral(const std::string& name) {
    return "'" + name + "'"; // only names made of letters, digits and '_' come here
}

class Import {
public:
    Import(db::Query& query, const std::string& path, const std::string& codePage,
           Progress* progress)
        : connection_(query.connection()), query_(query), path_(path), codePage_(codePage),
          progress_(progress) {}

    ImportOutcome run() {
        // The file is opened before anything is sent: a missing file touches nothing.
        fromFile([&] {
            reader_.emplace(path_, codePage_, [this](const ReferenceRowView& item) {
                rows_->add(item);
                if (rows_->full())
                    reader_->pause();
            });
        });
        if (progress_)
            progress_->setTotal(reader_->fileSize());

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
            watch_ = &*watch;
        }
        transferBound_ = restore.read;

        db::WorkCycle cycle(query_);
        readSession(cycle);
        const TableFacts facts = readTableFacts(cycle);
        // A table that cannot roll back would keep whatever part of a failed delete and load
        // had gone in: it is replaced only by the atomic rename, or not at all. Nothing of it
        // has been touched when the import refuses.
        if (!facts.rollsBack && db::clusterNode(connection_))
            throw Error("shtr_base's engine cannot roll back, and on a cluster its rows do not "
                        "replicate: the import refuses it (make the table InnoDB)");
        std::optional<ImportOutcome> outcome = replaceBySwap(cycle, facts);
        if (!outcome && !facts.rollsBack)
            throw Error("shtr_base's engine cannot roll back, and the account may not replace "
                        "the table (it needs CREATE, DROP, ALTER and TRIGGER, and the table no "
                        "trigger): the import refuses it");
        if (!outcome)
            outcome = replaceByDelete(cycle);
        // Otherwise the cycle's end closes the connection, so the next one starts afresh.
        if (*outcome == ImportOutcome::Loaded)
            cycle.finish();
        return *outcome;
    }

    // What went wrong with the file, when it was the file that failed the import.
    const std::optional<ImportDetail>& fileFault() const { return fileFault_; }
    // The first failure of the server or the connection, kept where the clean-up after it
    // went on on the same connection; and what the look after a lost answer found.
    const std::optional<db::Cause>& cause() const { return cause_; }
    bool answerLost() const { return !found_.empty(); }
    const std::string& found() const { return found_; }

private:
    // Runs a step of the reader, noting a fault of the file before it goes on as any failure.
    template <typename Step> auto fromFile(Step step) -> decltype(step()) {
        try {
            return step();
        } catch (const FileError& e) {
            fileFault_ = ImportDetail{ImportFailure::Unreadable, e.what()};
            throw;
        } catch (const Error& e) {
            fileFault_ = ImportDetail{ImportFailure::BadFile, e.what()};
            throw;
        }
    }

    // A statement that may legitimately run long: waited for while the server says it runs.
    void executeLong(const std::string& sql) {
        std::optional<db::AnswerWatch::Long> mark;
        if (watch_)
            mark.emplace(*watch_);
        connection_.execute(sql);
    }

    void readSession(db::WorkCycle& cycle) {
        // For the look after a lost answer of the rename or the commit.
        cycle.readServerIdentity();
        db::Query& q = cycle.statement(db::sql::kImportSession);
        q.Open();
        auto text = [&](int column) {
            const char* v = q.RecordCount() > 0 ? q.value(0, column) : nullptr;
            return std::string(v ? v : "");
        };
        sessionId_ = text(0);
        localData_ = text(1) == "1" && connection_.AcceptLocalData;
        const std::size_t packet = std::strtoull(text(2).c_str(), nullptr, 10);
        statementTarget_ = packet == 0 ? kPieceTarget : std::min(kPieceTarget, packet / 2);
        // The command byte and a margin below the server's limit.
        statementLimit_ = packet == 0 ? kPieceTarget : packet > 2048 ? packet - 1024 : packet / 2;
        std::string sessionCharset = text(3);
        idStep_ = toNumber(text(4));
        step_ = std::max<std::uint64_t>(idStep_, 1);
        q.Close();
        if (!isDigits(sessionId_))
            throw Error("no session id");
        if (!isName(sessionCharset))
            sessionCharset = "utf8mb4";
        const std::vector<std::string> sets = readColumnLimits(cycle);
        loadCharset_ = loadCharacterSet(sessionCharset, limits_, sets);
    }

    // What each column holds, in its own character set: a table created before the station's
    // button (or by hand) may be latin1 or utf8mb4, or narrower. A column the server does not
    // describe keeps the text column of the station's own table (and no set). Gives each
    // column's character set as the server names it; notes the id column's maximum.
    std::vector<std::string> readColumnLimits(db::WorkCycle& cycle) {
        std::vector<std::string> columns(kColumnNames.begin(), kColumnNames.end());
        columns.emplace_back("id");
        std::vector<db::ColumnLimit> limits(columns.size(), db::kText);
        std::vector<std::string> characterSets(columns.size());
        std::vector<std::string> types(columns.size());
        db::readColumnLimits(cycle, kReferenceTable, columns, limits, &characterSets, &types);
        std::copy_n(limits.begin(), limits_.size(), limits_.begin());
        idMaximum_ = integerMaximum(types.back().empty() ? "int" : types.back());
        characterSets.pop_back();
        return characterSets;
    }

    // Whether this file's rows, numbered on from `next`, could pass the id column's maximum:
    // decided before the file is read, from an upper bound of its items.
    bool couldPassTheMaximum(std::uint64_t next) const {
        const std::uint64_t items = reader_->fileSize() / kSmallestItemBytes;
        if (items == 0)
            return false;
        return next > idMaximum_ || (items - 1) > (idMaximum_ - next) / step_;
    }

    // Fills `table` with the file's rows.
    void fill(const std::string& table) {
        auto numbered = [&] {
            if (explicitIds_)
                rows_->numberFrom(firstId_, step_);
        };
        if (localData_) {
            rows_.emplace(connection_, Format::LoadData, table, kLoadPieceTarget, limits_);
            numbered();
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
        rows_.emplace(connection_, Format::Insert, table, statementTarget_, limits_,
                      statementLimit_);
        numbered();
        fillByInserts(table);
    }

    void fillByLoadData(const std::string& table, bool& asked) {
        const std::string statement = db::sql::loadReference(table, loadCharset_, explicitIds_);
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

    void fillByInserts(const std::string& table) {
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
            }
            if (rows.hasOversized) {
                if (inFlight)
                    answer();
                inFlight = false;
                insertOversized(table, rows);
            }
            if (rows.inPiece > 0 || rows.hasOversized)
                rows.restart();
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

    // A row whose INSERT would pass max_allowed_packet: its values are put together in
    // session variables, a piece of each per statement, and inserted from them.
    void insertOversized(const std::string& table, PendingRows& rows) {
        // Raw bytes per piece: escaped, they take at most twice as many.
        const std::size_t piece = std::max<std::size_t>(1, (statementLimit_ - 64) / 2);
        std::string sql;
        for (int i = 0; i < 4; ++i) {
            const std::string_view value = rows.oversized[i];
            const std::string var = db::sql::oversizedValue(i);
            std::size_t at = 0;
            do {
                std::size_t n = std::min(piece, value.size() - at);
                // Cut on a character boundary: each piece is a whole UTF-8 text.
                while (n > 0 && at + n < value.size() &&
                       (static_cast<unsigned char>(value[at + n]) & 0xC0) == 0x80)
                    --n;
                if (n == 0)
                    n = std::min(piece, value.size() - at);
                db::sql::startOversizedPiece(sql, var, at > 0);
                rows.quoted(sql, value.substr(at, n));
                db::sql::endOversizedPiece(sql, at > 0);
                connection_.execute(sql);
                at += n;
            } while (at < value.size());
        }
        connection_.execute(db::sql::insertOversized(table, rows.oversizedId));
    }

    bool readOn() {
        const bool more = fromFile([this] { return reader_->next(); });
        if (progress_)
            progress_->setDone(reader_->bytesRead());
        return more;
    }

    struct TableFacts {
        bool swappable = false; // no trigger, and the rights to see one and to swap
        bool indexed = false;   // an index that serves the lookup stands on shtr_base
        bool rollsBack = true;  // its engine has transactions (or the table is not seen)
    };

    // The fresh table, filled while the old one stays in use, replaces it in one atomic
    // rename. nullopt: the account may not do it, or the table may carry triggers, which a
    // fresh table would lack; nothing was changed and the delete path follows.
    std::optional<ImportOutcome> replaceBySwap(db::WorkCycle& cycle, const TableFacts& facts) {
        if (!facts.swappable)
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
        if (!dropLeftovers(cycle))
            return std::nullopt;
        if (!allowed(db::sql::createLikeReference(fresh)))
            return std::nullopt;
        try {
            // The ids continue where the old table's numbering stands, as after a delete;
            // where they could pass the column's maximum, the fresh table's own counter
            // numbers them from 1.
            const std::uint64_t nextId = nextReferenceId(cycle);
            const bool fromOne = couldPassTheMaximum(nextId);
            const std::string next = fromOne ? std::string() : std::to_string(nextId);
            // With ids one apart the first row's id is set for the load itself: a table
            // change more, waiting for the disk, only for a table without the lookup's index
            // (built before the load: the server sorts it in bulk into the empty table) or a
            // numbering of wider steps (the first id falls on its grid only through the
            // table's counter).
            const bool firstIdSet = !fromOne && facts.indexed && idStep_ == 1;
            const std::string changes =
                db::sql::freshReferenceChanges(firstIdSet ? "" : next, !facts.indexed);
            if (!changes.empty() && !allowed(db::sql::alterTable(fresh, changes))) {
                connection_.execute(db::sql::dropTable(fresh));
                return std::nullopt;
            }
            // The session ends with the import, so the settings are not turned back.
            connection_.execute(db::sql::uncheckedBulkLoad(firstIdSet ? next : ""));
            fill(fresh);
            // No row took the first id: the empty table's counter carries the numbering on.
            if (firstIdSet && rows_->total == 0)
                connection_.execute(
                    db::sql::alterTable(fresh, db::sql::freshReferenceChanges(next, false)));
        } catch (...) {
            // The cause is kept before the drop, whose success would clear it.
            noteCause();
            dropQuietly(fresh);
            return ImportOutcome::Failed;
        }
        try {
            executeLong(db::sql::swapReference(old, fresh));
        } catch (const Error&) {
            noteCause();
            if (!connection_.lastStatementOutcomeUnknown()) {
                dropQuietly(fresh);
                return ImportOutcome::Failed;
            }
            return afterLostRename(fresh, old);
        }
        dropAfterTheAnswer(old);
        return ImportOutcome::Loaded;
    }

    // The next id of shtr_base's own numbering. information_schema.TABLES will not do: MySQL 8
    // serves its AUTO_INCREMENT from a cache up to information_schema_stats_expiry old (a day
    // by default). SHOW CREATE TABLE asks the engine on both servers; the ids standing are a
    // floor should its table options be hidden (sql_mode NO_TABLE_OPTIONS), and the clause
    // is absent while the numbering still stands at 1.
    // `lastStanding`: the highest id standing, when the caller has read it.
    std::uint64_t nextReferenceId(db::WorkCycle& cycle,
                                  std::optional<std::uint64_t> lastStanding = std::nullopt) {
        std::uint64_t next = lastStanding
                                 ? *lastStanding + 1
                                 : toNumber(scalar(cycle, db::sql::kNextReferenceId).value_or("1"));
        db::Query& q = cycle.statement(db::sql::kShowCreateReference);
        q.Open();
        std::size_t length = 0;
        const char* text =
            q.RecordCount() > 0 && q.fieldCount() > 1 ? q.value(0, 1, &length) : nullptr;
        const std::string definition = text ? std::string(text, length) : std::string();
        q.Close();
        // The table's options follow the closing parenthesis of the column list, which stands
        // at the start of its own line; a comment inside the columns cannot reach there.
        const std::size_t options = definition.rfind("\n)");
        const std::size_t at = options == std::string::npos
                                   ? std::string::npos
                                   : definition.find(" AUTO_INCREMENT=", options);
        if (at != std::string::npos)
            next = std::max<std::uint64_t>(
                next, std::strtoull(definition.c_str() + at + 16, nullptr, 10));
        return next;
    }

    // A MySQL 8 server lists a table's triggers only to an account that holds TRIGGER on
    // it: without that right, "no trigger" proves nothing. The rights come from the account's
    // grants, global, on the database (a pattern) or on the table; a right the views do not
    // show (a role's) only costs the swap.
    TableFacts readTableFacts(db::WorkCycle& cycle) {
        db::Query& q = cycle.statement(db::sql::referenceTableFacts());
        q.Open();
        auto text = [&](int column) {
            const char* v = q.RecordCount() > 0 ? q.value(0, column) : nullptr;
            return std::string(v ? v : "");
        };
        const std::optional<std::uint64_t> triggers = countIn(text(0));
        const std::optional<std::uint64_t> swapRights = countIn(text(1));
        const std::optional<std::uint64_t> lookupIndexes = countIn(text(2));
        const std::string transactions = text(3); // the engine's: "YES", "NO"
        q.Close();
        TableFacts facts;
        facts.swappable = triggers == 0u && swapRights == db::sql::kSwapRights.size();
        facts.indexed = lookupIndexes.value_or(0) > 0;
        // No engine named: no such table, which the import's first statement on it reports.
        facts.rollsBack = transactions.empty() || transactions == "YES";
        return facts;
    }

    // Nobody waits for the replaced table to go: the statement is sent and the connection
    // closed; the server drops it after the answer. Should it not (the server stopped), it
    // is a leftover of an ended session, which the next import drops.
    void dropAfterTheAnswer(const std::string& table) {
        try {
            connection_.send(db::sql::dropTableIfExists(table));
        } catch (...) {
        }
        connection_.setConnected(false);
    }

    // Tables of imports whose session has ended (a station killed half-way) would stay for
    // ever: drop them, and any of an earlier session that had this session's id. A session
    // the account cannot see counts as ended; should its import still run, its rename fails
    // and its table keeps the earlier rows. False: the account may not drop them, so it may
    // not swap either.
    bool dropLeftovers(db::WorkCycle& cycle) {
        db::Query& q = cycle.statement(db::sql::leftoverTables(sessionId_));
        q.Open();
        q.readAllRows();
        std::vector<std::string> names;
        for (int i = 0; i < q.RecordCount(); ++i)
            if (const char* v = q.value(i, 0); v && isName(v))
                names.emplace_back(v);
        q.Close();
        for (const std::string& name : names) {
            try {
                connection_.execute(db::sql::dropTableIfExists(name));
            } catch (const Error&) {
                if (connection_.lastErrorAccessDenied())
                    return false;
                throw;
            }
        }
        return true;
    }

    // The rename's answer was lost: which tables stand now tells whether it went through. The
    // fresh table in place of the old one is final; the old one still standing is only once
    // the lost session is gone (its rename may be waiting for a lock). The table left over is
    // dropped after; should that fail, the outcome stands (the next import drops leftovers).
    ImportOutcome afterLostRename(const std::string& fresh, const std::string& old) {
        FreshLook standing;
        try {
            standing = lookOnFreshConnection(
                connection_, transferBound_,
                db::sql::tablesStanding(quotedLiteral(fresh), quotedLiteral(old)));
        } catch (...) {
            noteFailedLook();
            return ImportOutcome::Unknown;
        }
        const std::string session =
            standing.gone ? "the lost session ended" : "the lost session not known to have ended";
        const std::optional<TablesStanding> tables = readTablesStanding(standing.value);
        if (tables && !tables->fresh && tables->old) {
            found_ = "the new table in place (" + session + "): loaded";
            dropQuietly(old);
            return ImportOutcome::Loaded;
        }
        if (standing.gone && tables && tables->fresh && !tables->old) {
            found_ = "the old table in place, " + session + ": not loaded";
            dropQuietly(fresh);
            return ImportOutcome::Failed;
        }
        found_ = "tables standing (new, old) " + standing.value.value_or("none") + ", " + session;
        return ImportOutcome::Unknown;
    }

    void dropQuietly(const std::string& table) {
        const std::string sql = db::sql::dropTableIfExists(table);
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
        OldRows old;
        try {
            connection_.execute(db::sql::kStartTransaction);
            old.ids = readIdRange(scalar(cycle, db::sql::kReferenceIdRange));
            // Numbered from 1 where the counter could run out: an ALTER TABLE here would
            // commit the transaction, so the rows carry their ids, the server's step apart.
            // The first differs from the old rows' first, so that the look-up after a lost
            // commit tells the two apart, and is the same on every node of a cluster.
            if (old.ids && couldPassTheMaximum(nextReferenceId(cycle, old.ids->highest))) {
                explicitIds_ = true;
                if (firstId_ == old.ids->lowest)
                    firstId_ += step_;
            }
            executeLong(db::sql::kClearReference);
            old.count = connection_.affectedRows();
            // On a cluster whose nodes interleave their ids (a step above 1), the first row
            // takes the id after the old rows', which every node agrees on (their own
            // counters differ): two imports that replace the table on two nodes at once
            // then always write one key in common, and the later one fails certification
            // instead of both committing into an empty table, where they delete nothing in
            // common. (A deleted id above the old rows may so be taken again.) With ids one
            // apart the table's counter is the same everywhere and numbers the rows on. Rows
            // numbered from 1 start on an id every node agrees on as well.
            if (!explicitIds_ && step_ != 1 && old.ids)
                connection_.execute(db::sql::firstInsertId(std::to_string(old.ids->highest + 1)));
            fill(kReferenceTable);
        } catch (...) {
            noteCause();
            rollbackQuietly();
            return ImportOutcome::Failed;
        }
        try {
            executeLong(db::sql::kCommit);
        } catch (const Error&) {
            noteCause();
            if (!connection_.lastStatementOutcomeUnknown()) {
                rollbackQuietly();
                return ImportOutcome::Failed;
            }
            return afterLostCommit(old);
        }
        return ImportOutcome::Loaded;
    }

    // The rows the delete path replaces.
    struct OldRows {
        std::optional<IdRange> ids; // nullopt: not known
        std::uint64_t count = 0;
    };

    // The commit's answer was lost. The new rows have ids above the old ones, or, numbered
    // from 1, exactly first, first + step, ... with a first id that none of the old rows had:
    // the count and the ids tell whose rows the table holds. The new ones are final, the old
    // ones only once the lost session is gone (its commit may still be on its way).
    ImportOutcome afterLostCommit(const OldRows& old) {
        if (!old.ids) {
            found_ = "nothing to tell the old rows by";
            return ImportOutcome::Unknown;
        }
        try {
            const FreshLook look =
                lookOnFreshConnection(connection_, transferBound_, db::sql::kReferenceAfterCommit);
            const std::uint64_t sent = rows_ ? rows_->total : 0;
            // Counts and ids only: "<rows> <lowest id> <highest id>".
            found_ =
                "the table's state " + look.value.value_or("none") + " after " +
                std::to_string(sent) + " rows sent, " +
                (look.gone ? "the lost session ended" : "the lost session not known to have ended");
            const std::optional<ReferenceState> state = readReferenceState(look.value);
            if (!state)
                return ImportOutcome::Unknown;
            const IdRange& ids = state->ids;
            const bool numbered = rows_ && rows_->numbered();
            const bool newRows =
                state->rows == sent &&
                (sent == 0 ||
                 (numbered ? ids.lowest == firstId_ && ids.highest == firstId_ + (sent - 1) * step_
                           : ids.lowest > old.ids->highest));
            if (newRows)
                return ImportOutcome::Loaded;
            const bool oldRows =
                state->rows == old.count &&
                (state->rows == 0 ||
                 (ids.lowest == old.ids->lowest && ids.highest == old.ids->highest));
            if (look.gone && oldRows)
                return ImportOutcome::Failed;
        } catch (...) {
            noteFailedLook();
        }
        return ImportOutcome::Unknown;
    }

    void noteCause() {
        if (!cause_)
            cause_ = db::causeOf(std::current_exception());
    }

    void noteFailedLook() {
        const db::Cause look = db::causeOf(std::current_exception());
        found_ = "nothing: the look failed" +
                 (look.number ? ", error " + std::to_string(look.number) : std::string()) + ": " +
                 look.text;
    }

    void rollbackQuietly() {
        try {
            if (connection_.Connected())
                connection_.execute(db::sql::kRollback);
        } catch (...) {
            // The connection is gone; the server rolls back what it had.
        }
    }

    db::Connection& connection_;
    db::Query& query_;
    const std::string& path_;
    const std::string& codePage_;
    Progress* progress_;
    std::optional<ReferenceReader> reader_;
    std::optional<PendingRows> rows_;
    std::optional<ImportDetail> fileFault_;
    std::optional<db::Cause> cause_;
    std::string found_;
    std::string sessionId_;
    std::string loadCharset_;             // how LOAD DATA declares the rows
    std::uint64_t idStep_ = 0;            // @@auto_increment_increment, 0 unread
    std::uint64_t step_ = 1;              // the same, at least 1
    std::uint64_t firstId_ = 1;           // the delete path's first id when it numbers from 1
    std::uint64_t idMaximum_ = INT32_MAX; // the id column's
    bool explicitIds_ = false;            // the rows carry their ids (the delete path from 1)
    db::AnswerWatch* watch_ = nullptr;
    ColumnLimits limits_{db::kText, db::kText, db::kText, db::kText};
    bool localData_ = false;
    std::size_t statementTarget_ = kPieceTarget;
    std::size_t statementLimit_ = kPieceTarget;
    unsigned transferBound_ = db::kStatementTimeout;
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
