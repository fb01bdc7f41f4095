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

bool ListModel::held(int page) const {
    if (pages_.count(page))
        return true;
    const std::int64_t first = std::int64_t(page) * kPageRows;
    return run_ && first >= run_->start && first + rowsOfPage(page) <= run_->end();
}

const ListRow* ListModel::rowAt(int row) const {
    if (run_ && row >= run_->start && row < run_->end())
        return &run_->rows[std::size_t(row - run_->start)];
    const auto found = pages_.find(row / kPageRows);
    // A page may come short when another station deleted rows after the refresh.
    if (found == pages_.end() || std::size_t(row % kPageRows) >= found->second.rows.size())
        return nullptr;
    return &found->second.rows[std::size_t(row % kPageRows)];
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count_ ||
        index.column() >= int(kTitles.size()))
        return {};
    const ListRow* row = rowAt(index.row());
    if (!row) {
        if (!held(index.row() / kPageRows))
            requestPage(index.row() / kPageRows);
        return {};
    }
    const auto& cell = row->cells[std::size_t(index.column())];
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
            run_.reset();
            oldestId_ = 0;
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
    const ListRow* found = rowAt(row);
    if (!found)
        return std::nullopt;
    return found->cells[0];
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

ListModel::Plan ListModel::planFor(int page) const {
    Plan plan;
    const std::int64_t first = std::int64_t(page) * kPageRows;
    const std::int64_t end = first + rowsOfPage(page);
    // Next to the run (less than a page between): its own neighbours, read by its ids. A
    // whole page at least, so that a run at the list's first rows meets the newest row.
    if (run_) {
        plan.slice.top = top_;
        if (first < run_->start && run_->start - end < kPageRows) {
            plan.read = Read::RunAbove;
            plan.slice.from = ListSlice::From::Above;
            plan.slice.key = run_->rows.front().id;
            plan.slice.rows = int(std::max<std::int64_t>(kPageRows, run_->start - first));
            return plan;
        }
        if (end > run_->end() && first - run_->end() < kPageRows) {
            plan.read = Read::RunBelow;
            plan.slice.from = ListSlice::From::Below;
            plan.slice.key = run_->rows.back().id;
            plan.slice.rows = int(std::max<std::int64_t>(kPageRows, end - run_->end()));
            return plan;
        }
    }
    plan.slice = sliceFor(page);
    // Too far from either end to skip the rows: by id, from the id at the page's fraction
    // of the ids' range (found on the list's thread, with the oldest id if not known yet).
    if ((plan.slice.from == ListSlice::From::Newest ||
         plan.slice.from == ListSlice::From::Oldest) &&
        plan.slice.offset > exactReach_) {
        plan.read = Read::RunJump;
        plan.slice.from = ListSlice::From::Below;
        plan.slice.rows = kPageRows;
        plan.slice.offset = first;
    }
    return plan;
}

void ListModel::readNextPage() {
    // A page asked while a refresh waits is read after it (the queue keeps their order) and
    // then dropped as a page of the older list: the grid asks again for the new one.
    if (pageInFlight_)
        return;
    // Only pages still near the grid's place are worth reading; the nearest goes first.
    for (auto it = wanted_.begin(); it != wanted_.end();)
        if (std::abs(*it - lastAsked_) > kPagesNearView || *it < 0 ||
            std::int64_t(*it) * kPageRows >= count_ || held(*it))
            it = wanted_.erase(it);
        else
            ++it;
    if (wanted_.empty())
        return;
    const int page = *std::min_element(wanted_.begin(), wanted_.end(), [this](int a, int b) {
        return std::abs(a - lastAsked_) < std::abs(b - lastAsked_);
    });
    const Plan plan = planFor(page);
    const ListSlice& slice = plan.slice;
    const bool jump =
        plan.read == Read::RunJump ||
        (plan.read == Read::Page &&
         (slice.from == ListSlice::From::Newest || slice.from == ListSlice::From::Oldest) &&
         slice.offset > 0);
    if (jump && lastRequest_.isValid() && lastRequest_.elapsed() < kJumpSettleMs) {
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
    if (plan.read != Read::Page) {
        struct Answer {
            std::vector<ListRow> rows;
            std::int64_t oldestId = 0;
        };
        auto answer = std::make_shared<Answer>();
        const std::uint64_t generation = generation_;
        const std::int64_t top = top_;
        const std::int64_t count = count_;
        answer->oldestId = oldestId_;
        pageInFlight_ = true;
        queue_.post(
            this,
            [this, answer, plan, top, count] {
                readRecorded([&] {
                    ListSlice read = plan.slice;
                    if (plan.read == Read::RunJump) {
                        if (answer->oldestId == 0) {
                            ListSlice oldest;
                            oldest.from = ListSlice::From::Oldest;
                            oldest.top = top;
                            oldest.rows = 1;
                            const auto found = readListSlice(query_, oldest);
                            answer->oldestId = found.empty() ? 0 : found.front().id;
                        }
                        // The rows from the id at the place's fraction of the ids' range down.
                        const double fraction =
                            double(read.offset) / double(std::max<std::int64_t>(1, count - 1));
                        read.key =
                            top - std::llround(double(top - answer->oldestId) * fraction) + 1;
                    }
                    answer->rows = readListSlice(query_, read);
                });
            },
            [this, answer, plan, page, generation](const std::exception_ptr& failure) {
                pageInFlight_ = false;
                if (generation == generation_ && !failure) {
                    if (answer->oldestId > 0)
                        oldestId_ = answer->oldestId;
                    if (runRead(plan, page, std::move(answer->rows)))
                        return;
                }
                readNextPage();
            });
        return;
    }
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
                // A run this page meets would stand where the page is placed: it goes.
                if (run_ && std::int64_t(page + 1) * kPageRows >= run_->start &&
                    std::int64_t(page) * kPageRows <= run_->end())
                    run_.reset();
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

bool ListModel::runRead(const Plan& plan, int page, std::vector<ListRow> rows) {
    const bool whole = int(rows.size()) >= plan.slice.rows;
    if (plan.read == Read::RunJump) {
        // No row at or below the id: rows were deleted elsewhere since the count.
        if (rows.empty()) {
            run_.reset();
            countExact_ = false;
            recount();
            return true;
        }
        run_ = Run{};
        run_->start = std::int64_t(page) * kPageRows;
        run_->rows.assign(rows.begin(), rows.end());
        run_->oldest = !whole;
    } else if (!run_) {
        return false; // a page read by place since let the run go
    } else if (plan.read == Read::RunAbove) {
        run_->start -= std::int64_t(rows.size());
        run_->rows.insert(run_->rows.begin(), rows.begin(), rows.end());
        run_->newest = run_->newest || !whole;
        // Held at most as many rows as the pages; those farthest from the new ones go first.
        while (run_->rows.size() > std::size_t(kMaxPages) * kPageRows) {
            run_->rows.pop_back();
            run_->oldest = false;
        }
    } else {
        run_->rows.insert(run_->rows.end(), rows.begin(), rows.end());
        run_->oldest = run_->oldest || !whole;
        while (run_->rows.size() > std::size_t(kMaxPages) * kPageRows) {
            run_->rows.pop_front();
            ++run_->start;
            run_->newest = false;
        }
    }
    if (run_->rows.empty())
        return false;
    run_->newest = run_->newest || run_->rows.front().id >= top_;
    run_->oldest = run_->oldest || (oldestId_ > 0 && run_->rows.back().id <= oldestId_);
    return placeRun();
}

bool ListModel::placeRun() {
    Run& run = *run_;
    const std::int64_t length = std::int64_t(run.rows.size());
    const std::int64_t from = run.start;
    const std::int64_t to = run.end() - 1;
    const auto floorPage = [](std::int64_t row) {
        return int(row >= 0 ? row / kPageRows : (row - kPageRows + 1) / kPageRows);
    };
    // Where the run stands: at the top once it holds the newest row, at the bottom once it
    // holds the oldest, and otherwise where it was read, with a row of the list above and
    // below it that it does not hold.
    bool miscounted = false;
    std::int64_t place = run.start;
    if (run.newest) {
        place = 0;
        miscounted = (run.oldest && length != count_) || length > count_;
    } else if (run.oldest) {
        place = count_ - length;
        miscounted = place < 1;
    } else if (count_ - length - 1 < 1) {
        miscounted = true;
    } else {
        place = std::clamp<std::int64_t>(run.start, 1, count_ - length - 1);
    }
    // Rows deleted elsewhere since the count (or the station's own delete that did not go
    // through): the run goes, the rows are counted and read again.
    if (miscounted && !run.newest) {
        run_.reset();
        countExact_ = false;
        recount();
        return true;
    }
    const std::int64_t by = place - run.start;
    run.start = place;
    const std::int64_t first = std::max<std::int64_t>(0, std::min(from, from + by));
    const std::int64_t last = std::min(count_ - 1, std::max(to, to + by));
    if (run.newest || run.oldest) {
        // Placed as pages read from that end are: its whole pages become such pages. Pages
        // placed from the other end meet them only by a whole count.
        const bool fromOldest = !run.newest;
        for (auto it = pages_.lower_bound(floorPage(run.start - 1));
             !countExact_ && it != pages_.end() &&
             std::int64_t(it->first) * kPageRows <= run.end();)
            it = it->second.fromOldest != fromOldest ? pages_.erase(it) : std::next(it);
        for (int page = int((run.start + kPageRows - 1) / kPageRows);
             std::int64_t(page) * kPageRows < count_ &&
             std::int64_t(page) * kPageRows + rowsOfPage(page) <= run.end();
             ++page) {
            const auto begin = run.rows.begin() + (std::int64_t(page) * kPageRows - run.start);
            pages_[page] = Page{std::vector<ListRow>(begin, begin + rowsOfPage(page)), fromOldest};
        }
        run_.reset();
    } else {
        // Pages it meets or overlaps go: the rows between them and the run are not known to
        // meet, and the run is read on by its own ids to either end.
        for (auto it = pages_.lower_bound(floorPage(run.start - 1));
             it != pages_.end() && std::int64_t(it->first) * kPageRows <= run.end();)
            it = pages_.erase(it);
    }
    if (by != 0 && indicatorRow_ >= from && indicatorRow_ <= to)
        setIndicatorRow(int(indicatorRow_ + by));
    if (first <= last)
        emit dataChanged(index(int(first), 0), index(int(last), columnCount() - 1));
    if (by != 0)
        emit rowsShifted(int(from), int(to), int(by));
    if (miscounted) {
        countExact_ = false;
        recount();
        return true;
    }
    return false;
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
    // A run read by id stands where the old count put it: it is read again where the grid is.
    run_.reset();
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
