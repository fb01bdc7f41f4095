#include "exchange/row_sender.h"

#include "common/error.h"
#include "db/bulk_load.h"
#include "db/statements.h"
#include "db/transfer_watch.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tovrin {

namespace {

// LOAD DATA takes the rows as one stream: small pieces let the server store the first rows
// while the rest of the file is still being read, instead of after it.
constexpr std::size_t kLoadPieceTarget = 64 << 10;

// The value as its column stores it; most values fit and are passed as they are.
std::string_view fittedValue(std::string_view value, std::string& scratch,
                             const db::ColumnLimit& limit) {
    if (db::fitsAsItIs(value, limit))
        return value;
    scratch = db::fitToColumn(value, limit);
    return scratch;
}

enum class Format { LoadData, Insert };

} // namespace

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

RowSender::RowSender(db::Connection& connection, Progress* progress)
    : connection_(connection), progress_(progress) {}

RowSender::~RowSender() = default;

template <typename Step> auto RowSender::fromFile(Step step) -> decltype(step()) {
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

void RowSender::open(const std::string& path, const std::string& codePage) {
    fromFile([&] {
        reader_.emplace(path, codePage, [this](const ReferenceRowView& item) {
            rows_->add(item);
            if (rows_->full())
                reader_->pause();
        });
    });
    if (progress_)
        progress_->setTotal(reader_->fileSize());
}

std::uint64_t RowSender::fileSize() const {
    return reader_->fileSize();
}

std::uint64_t RowSender::sent() const {
    return rows_ ? rows_->total : 0;
}

void RowSender::fill(const ImportSession& session, const std::string& table,
                     std::optional<Numbering> ids) {
    auto start = [&](Format format, std::size_t target, std::size_t limit) {
        rows_.reset();
        rows_ = std::make_unique<PendingRows>(connection_, format, table, target, session.limits,
                                              limit);
        if (ids)
            rows_->numberFrom(ids->first, ids->step);
    };
    if (session.localData) {
        start(Format::LoadData, kLoadPieceTarget, SIZE_MAX);
        bool asked = false;
        try {
            fillByLoadData(session, table, ids.has_value(), asked);
            return;
        } catch (const Error&) {
            // A server that refuses the local data before asking for it has taken
            // nothing: the same rows go as INSERTs.
            if (asked || !connection_.Connected() || connection_.lastErrorLostConnection())
                throw;
        }
    }
    start(Format::Insert, session.statementTarget, session.statementLimit);
    fillByInserts(session, table);
}

void RowSender::fillByLoadData(const ImportSession& session, const std::string& table, bool withIds,
                               bool& asked) {
    const std::string statement = db::sql::loadReference(table, session.loadCharset, withIds);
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

void RowSender::fillByInserts(const ImportSession& session, const std::string& table) {
    PendingRows& rows = *rows_;
    bool inFlight = false;
    // A piece takes the server a moment: one whose answer does not come within the
    // statement bound means a frozen server, not a long statement.
    db::TransferWatch watch(connection_, session.readBound);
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
            insertOversized(session, table);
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

// A row whose INSERT would pass max_allowed_packet: its values are put together in session
// variables, a piece of each per statement, and inserted from them.
void RowSender::insertOversized(const ImportSession& session, const std::string& table) {
    PendingRows& rows = *rows_;
    // Raw bytes per piece: escaped, they take at most twice as many.
    const std::size_t piece = std::max<std::size_t>(1, (session.statementLimit - 64) / 2);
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

bool RowSender::readOn() {
    const bool more = fromFile([this] { return reader_->next(); });
    if (progress_)
        progress_->setDone(reader_->bytesRead());
    return more;
}

} // namespace tovrin
