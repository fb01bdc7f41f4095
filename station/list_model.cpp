#include "station/list_model.h"

#include "db/background.h"
#include "db/failure_record.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <array>
#include <memory>

namespace tovrin {

namespace {
// Grid titles; the row's cells come in this order.
constexpr std::array<const char*, 5> kTitles{"№", "Номенклатура", "Серия", "EAN13", "Кол-во"};
// A page further than this from the one the grid asked for last is no longer in view.
constexpr int kPagesNearView = 3;
// A jump read by its place waits until the grid has asked for no new page for this long, so
// a drag across the list reads where it stops, not every place it passes.
constexpr int kJumpSettleMs = 30;
} // namespace

ListModel::ListModel(db::Query& query, db::BackgroundQueue& queue, QObject* parent)
    : QAbstractTableModel(parent), query_(query), queue_(queue) {}

int ListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(count_);
}

int ListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(kTitles.size());
}

int ListModel::rowsOfPage(int page) const {
    return int(std::min<std::int64_t>(kPageRows, count_ - std::int64_t(page) * kPageRows));
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count_ ||
        index.column() >= int(kTitles.size()))
        return {};
    const int page = index.row() / kPageRows;
    const auto found = pages_.find(page);
    if (found == pages_.end()) {
        requestPage(page);
        return {};
    }
    const std::size_t at = std::size_t(index.row() % kPageRows);
    // A page may come short when another station deleted rows after the refresh.
    if (at >= found->second.rows.size())
        return {};
    const auto& cell = found->second.rows[at].cells[std::size_t(index.column())];
    return cell ? QString::fromStdString(*cell) : QString();
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < int(kTitles.size())
                   ? QString::fromUtf8(kTitles[std::size_t(section)])
                   : QVariant();
    return section == indicatorRow_ ? QString(QChar(0x25B6)) : QString();
}

void ListModel::refresh(std::function<void(std::exception_ptr)> done,
                        std::optional<std::int64_t> removed) {
    auto head = std::make_shared<ListHead>();
    // Counted from the earlier count only when there is one to count from.
    std::optional<std::int64_t> since;
    std::int64_t earlier = 0;
    if (removed && open_ && count_ > 0) {
        since = top_;
        earlier = std::max<std::int64_t>(0, count_ - *removed);
    }
    ++refreshesInFlight_;
    queue_.post(
        this,
        [this, head, since, earlier] {
            readRecorded([&] { *head = readListHead(query_, kPageRows, since); });
            // No newest row: the table is empty, whatever was counted before.
            if (!head->rows.empty())
                head->count += earlier;
        },
        [this, head, since, done = std::move(done)](const std::exception_ptr& failure) {
            --refreshesInFlight_;
            beginResetModel();
            ++generation_;
            pages_.clear();
            wanted_.clear();
            open_ = !failure;
            countExact_ = !since;
            count_ = failure ? 0 : head->count;
            top_ = failure ? 0 : head->top;
            if (!failure && !head->rows.empty())
                pages_[0].rows = std::move(head->rows);
            indicatorRow_ = -1;
            endResetModel();
            if (done)
                done(failure);
        });
}

std::optional<std::string> ListModel::idAt(int row) const {
    if (row < 0 || row >= count_)
        return std::nullopt;
    const auto found = pages_.find(row / kPageRows);
    if (found == pages_.end() || std::size_t(row % kPageRows) >= found->second.rows.size())
        return std::nullopt;
    return found->second.rows[std::size_t(row % kPageRows)].cells[0];
}

std::string ListModel::newestId() const {
    return count_ > 0 ? std::to_string(top_) : std::string();
}

bool ListModel::reading() const {
    return refreshesInFlight_ > 0 || pageInFlight_ || jumpWaiting_;
}

void ListModel::requestPage(int page) const {
    lastAsked_ = page;
    if (!wanted_.insert(page).second)
        return;
    lastRequest_.start();
    // Asked from inside a paint: the read starts from the event loop.
    QMetaObject::invokeMethod(
        const_cast<ListModel*>(this), [this] { const_cast<ListModel*>(this)->readNextPage(); },
        Qt::QueuedConnection);
}

ListSlice ListModel::sliceFor(int page) const {
    ListSlice slice;
    slice.top = top_;
    slice.rows = rowsOfPage(page);
    const auto before = pages_.find(page - 1);
    if (before != pages_.end() && int(before->second.rows.size()) == kPageRows) {
        slice.from = ListSlice::From::Below;
        slice.key = before->second.rows.back().id;
        return slice;
    }
    const auto after = pages_.find(page + 1);
    if (after != pages_.end() && !after->second.rows.empty()) {
        slice.from = ListSlice::From::Above;
        slice.key = after->second.rows.front().id;
        return slice;
    }
    // A jump: counted from the nearer end, so the oldest rows cost as little as the newest.
    const std::int64_t first = std::int64_t(page) * kPageRows;
    const std::int64_t fromOldest = count_ - (first + slice.rows);
    if (first <= fromOldest) {
        slice.from = ListSlice::From::Newest;
        slice.offset = first;
    } else {
        slice.from = ListSlice::From::Oldest;
        slice.offset = fromOldest;
    }
    return slice;
}

void ListModel::readNextPage() {
    if (pageInFlight_ || refreshesInFlight_ > 0)
        return;
    // Only pages still near the grid's place are worth reading; the nearest goes first.
    for (auto it = wanted_.begin(); it != wanted_.end();)
        if (std::abs(*it - lastAsked_) > kPagesNearView || *it < 0 ||
            std::int64_t(*it) * kPageRows >= count_ || pages_.count(*it))
            it = wanted_.erase(it);
        else
            ++it;
    if (wanted_.empty())
        return;
    const int page = *std::min_element(wanted_.begin(), wanted_.end(), [this](int a, int b) {
        return std::abs(a - lastAsked_) < std::abs(b - lastAsked_);
    });
    const ListSlice slice = sliceFor(page);
    const bool jump =
        slice.from == ListSlice::From::Newest || slice.from == ListSlice::From::Oldest;
    if (jump && slice.offset > 0 && lastRequest_.isValid() &&
        lastRequest_.elapsed() < kJumpSettleMs) {
        if (!jumpWaiting_) {
            jumpWaiting_ = true;
            QTimer::singleShot(kJumpSettleMs, this, [this] {
                jumpWaiting_ = false;
                readNextPage();
            });
        }
        return;
    }
    wanted_.erase(page);
    const bool fromOldest =
        slice.from == ListSlice::From::Oldest ||
        (slice.from == ListSlice::From::Above && pages_.at(page + 1).fromOldest) ||
        (slice.from == ListSlice::From::Below && pages_.at(page - 1).fromOldest);
    auto rows = std::make_shared<std::vector<ListRow>>();
    const std::uint64_t generation = generation_;
    pageInFlight_ = true;
    queue_.post(
        this, [this, rows, slice] { readRecorded([&] { *rows = readListSlice(query_, slice); }); },
        [this, rows, page, generation, fromOldest](const std::exception_ptr& failure) {
            pageInFlight_ = false;
            // A page of an older list, or one that could not be read (its rows stay empty
            // until the next refresh, which reports the failure if it lasts).
            if (generation == generation_ && !failure) {
                const bool shortPage = int(rows->size()) < rowsOfPage(page);
                // Overlapping rows are never shown: the page waits for the count.
                if (!countExact_ && !seamsHold(page, *rows, fromOldest)) {
                    recount(page);
                    return;
                }
                pageRead(page, std::move(*rows), fromOldest);
                // Rows deleted elsewhere since the count: count again.
                if (shortPage) {
                    countExact_ = false;
                    recount();
                    return;
                }
            }
            readNextPage();
        });
}

void ListModel::readRecorded(const std::function<void()>& read) {
    try {
        read();
    } catch (...) {
        failures_.failed(db::failureOn(query_.connection(), "list", "list",
                                       db::causeOf(std::current_exception())));
        throw;
    }
    failures_.succeeded();
}

void ListModel::pageRead(int page, std::vector<ListRow> rows, bool fromOldest) {
    rows.resize(std::min(rows.size(), std::size_t(rowsOfPage(page))));
    pages_[page] = Page{std::move(rows), fromOldest};
    dropFarPages(page);
    const int first = page * kPageRows;
    emit dataChanged(index(first, 0), index(first + rowsOfPage(page) - 1, columnCount() - 1));
}

bool ListModel::seamsHold(int page, const std::vector<ListRow>& rows, bool fromOldest) const {
    if (rows.empty())
        return true;
    const auto above = pages_.find(page - 1);
    if (above != pages_.end() && !above->second.rows.empty() &&
        above->second.fromOldest != fromOldest && above->second.rows.back().id <= rows.front().id)
        return false;
    const auto below = pages_.find(page + 1);
    return below == pages_.end() || below->second.rows.empty() ||
           below->second.fromOldest == fromOldest || rows.back().id > below->second.rows.front().id;
}

void ListModel::recount(int retry) {
    auto count = std::make_shared<std::int64_t>(0);
    const std::uint64_t generation = generation_;
    const std::int64_t top = top_;
    pageInFlight_ = true;
    queue_.post(
        this, [this, count, top] { readRecorded([&] { *count = countList(query_, top); }); },
        [this, count, generation, retry](const std::exception_ptr& failure) {
            pageInFlight_ = false;
            // A count of an older list: the pages asked for meanwhile are read now.
            if (generation != generation_) {
                readNextPage();
                return;
            }
            // Not counted: the pages wait until the grid asks again.
            if (failure) {
                wanted_.clear();
                return;
            }
            counted(*count);
            // The page that waited for the count is read first, wherever the grid asked since.
            if (retry >= 0) {
                wanted_.insert(retry);
                lastAsked_ = retry;
            }
            readNextPage();
        });
}

void ListModel::counted(std::int64_t count) {
    countExact_ = true;
    if (count == count_)
        return;
    // Places counted from the oldest row moved; those counted from the newest stay.
    for (auto it = pages_.begin(); it != pages_.end();)
        if (it->second.fromOldest || std::int64_t(it->first) * kPageRows >= count)
            it = pages_.erase(it);
        else
            ++it;
    if (count < count_) {
        beginRemoveRows({}, int(count), int(count_) - 1);
        count_ = count;
        endRemoveRows();
    } else {
        beginInsertRows({}, int(count_), int(count) - 1);
        count_ = count;
        endInsertRows();
    }
    for (auto& [page, held] : pages_)
        held.rows.resize(std::min(held.rows.size(), std::size_t(rowsOfPage(page))));
    if (count_ > 0)
        emit dataChanged(index(0, 0), index(int(count_) - 1, columnCount() - 1));
}

void ListModel::dropFarPages(int near) {
    while (int(pages_.size()) > kMaxPages) {
        const auto far = std::max_element(pages_.begin(), pages_.end(), [near](auto& a, auto& b) {
            return std::abs(a.first - near) < std::abs(b.first - near);
        });
        pages_.erase(far);
    }
}

void ListModel::setIndicatorRow(int row) {
    if (row == indicatorRow_)
        return;
    int old = indicatorRow_;
    indicatorRow_ = row;
    if (old >= 0)
        emit headerDataChanged(Qt::Vertical, old, old);
    if (row >= 0)
        emit headerDataChanged(Qt::Vertical, row, row);
}

ListWindow::ListWindow(ListModel& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
    rows_ = rowsFrom(0);
    connect(&list_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(&list_, &QAbstractItemModel::modelReset, this, [this] {
        start_ = 0;
        rows_ = rowsFrom(0);
        endResetModel();
    });
    // The list's count changes at its oldest end only (a recount).
    connect(&list_, &QAbstractItemModel::rowsRemoved, this, &ListWindow::listCountChanged);
    connect(&list_, &QAbstractItemModel::rowsInserted, this, &ListWindow::listCountChanged);
    connect(&list_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                const int first = std::max(from.row(), start_);
                const int last = std::min(to.row(), start_ + rows_ - 1);
                if (first <= last)
                    emit dataChanged(index(first - start_, from.column()),
                                     index(last - start_, to.column()));
            });
    connect(&list_, &QAbstractItemModel::headerDataChanged, this,
            [this](Qt::Orientation orientation, int from, int to) {
                if (orientation == Qt::Horizontal) {
                    emit headerDataChanged(orientation, from, to);
                    return;
                }
                const int first = std::max(from, start_);
                const int last = std::min(to, start_ + rows_ - 1);
                if (first <= last)
                    emit headerDataChanged(orientation, first - start_, last - start_);
            });
}

int ListWindow::rowsFrom(int start) const {
    return std::clamp(list_.rowCount() - start, 0, kWindowRows);
}

int ListWindow::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int ListWindow::columnCount(const QModelIndex& parent) const {
    return list_.columnCount(parent);
}

QVariant ListWindow::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_)
        return {};
    return list_.data(list_.index(start_ + index.row(), index.column()), role);
}

QVariant ListWindow::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal)
        return list_.headerData(section, orientation, role);
    if (section < 0 || section >= rows_)
        return {};
    return list_.headerData(start_ + section, orientation, role);
}

void ListWindow::listCountChanged() {
    const int count = list_.rowCount();
    if (start_ > 0 && start_ + kWindowRows > count) {
        // The window passed the list's end: it ends there now.
        moveTo(std::max(0, count - kWindowRows));
        if (rows_ == rowsFrom(start_))
            return;
    }
    const int rows = rowsFrom(start_);
    if (rows < rows_) {
        beginRemoveRows({}, rows, rows_ - 1);
        rows_ = rows;
        endRemoveRows();
    } else if (rows > rows_) {
        beginInsertRows({}, rows_, rows - 1);
        rows_ = rows;
        endInsertRows();
    }
}

void ListWindow::moveTo(int start) {
    start = std::clamp(start, 0, std::max(0, list_.rowCount() - kWindowRows));
    if (start == start_)
        return;
    const int rows = rowsFrom(start);
    const int end = start_ + rows_;
    const int newEnd = start + rows;
    if (newEnd <= start_ || start >= end || rows_ == 0) {
        beginResetModel();
        start_ = start;
        rows_ = rows;
        endResetModel();
        return;
    }
    // Overlapping: the rows that leave go, then the new ones come, the rest keep their rows.
    if (start > start_) {
        beginRemoveRows({}, 0, start - start_ - 1);
        rows_ -= start - start_;
        start_ = start;
        endRemoveRows();
    } else if (newEnd < end) {
        beginRemoveRows({}, newEnd - start_, rows_ - 1);
        rows_ = newEnd - start_;
        endRemoveRows();
    }
    if (start < start_) {
        beginInsertRows({}, 0, start_ - start - 1);
        rows_ += start_ - start;
        start_ = start;
        endInsertRows();
    } else if (newEnd > start_ + rows_) {
        beginInsertRows({}, rows_, newEnd - start_ - 1);
        rows_ = newEnd - start_;
        endInsertRows();
    }
}

} // namespace tovrin
