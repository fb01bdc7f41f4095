#pragma once
// The grid's model over the list connection. It reads only what the grid shows: a refresh
// reads the number of rows and the newest screenful; any other page of rows is read when the
// grid first asks for it, found by the id of a neighbouring page already read. A jump near
// either end is read by its place from that end; a jump further in is read by id, from the id
// at the same fraction of the ids' range, and the rows read from there (a run) are placed
// there until the run reaches an end of the list, where it moves to its true place
// (rowsShifted). Every read runs on the list's background queue;
// the grid shows a row empty until its page arrives. Rows stored after a refresh wait for the
// next refresh.
#include "db/connection.h"
#include "station/operations.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrin {

namespace db {
class BackgroundQueue;
}

class ListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The query, its connection and its transaction are used on `queue`'s thread only, from the
    // first refresh on.
    ListModel(db::Query& query, db::BackgroundQueue& queue, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Reads the list anew beside the window. Once read, the model shows the new list
    // (`done` gets null); when the read fails, the model shows an empty list and `done` gets
    // the failure. A list that is not open is opened afresh. Without `removed` every row is
    // counted; with it, only the rows newer than the last refresh's newest, added to the
    // earlier count less `removed` (the rows the station itself deleted since), so the count
    // follows the station's own changes without counting the table. Rows other stations
    // deleted meanwhile are then still in that count: the model counts every row when a page
    // comes short, or when pages placed from the two ends overlap where they meet.
    void refresh(std::function<void(std::exception_ptr)> done = {},
                 std::optional<std::int64_t> removed = std::nullopt);
    // The last refresh succeeded.
    bool isOpen() const { return open_; }
    // The id the row shows, once its page is read.
    std::optional<std::string> idAt(int row) const;
    // The newest id of the last refresh; empty for an empty or closed list.
    std::string newestId() const;
    // A refresh or a page read is queued or running.
    bool reading() const;

    // The row the indicator column marks.
    void setIndicatorRow(int row);
    int indicatorRow() const { return indicatorRow_; }

    // Rows read by one statement; a refresh reads the first page.
    static constexpr int kPageRows = 64;
    // Pages held at most; the farthest from the grid's place go first.
    static constexpr int kMaxPages = 128;
    // A jump at most this many rows from either end is read by its place from that end: the
    // server skips those rows (a few milliseconds); further in, it is read by id, at the same
    // cost anywhere.
    static constexpr int kExactReach = 32768;
    // The reach of the jumps read by their place (tests place every jump by id with 0).
    void setExactReach(int rows) { exactReach_ = rows; }

signals:
    // The rows `first`..`last` (a run read by id) now stand `by` rows further down the list
    // (up for a negative `by`): the run took its true place at an end of the list, or moved
    // to keep a row free beyond each of its ends until it holds that end.
    void rowsShifted(int first, int last, int by);

private:
    struct Page {
        std::vector<ListRow> rows;
        bool fromOldest = false; // placed by counting from the oldest row
    };
    // Consecutive rows of the list, newest first, from the list's row `start` on, placed by
    // the id a jump read them from. It takes its true place once it holds the newest or the
    // oldest row; a page it meets goes, so its rows never stand beside rows placed otherwise.
    struct Run {
        std::int64_t start = 0;
        std::deque<ListRow> rows;
        bool newest = false; // holds the newest row
        bool oldest = false; // holds the oldest row
        std::int64_t end() const { return start + std::int64_t(rows.size()); }
    };
    // What one read is for: a page found by its neighbour or its place, a run's new rows
    // above or below it, or a jump by id that starts a new run.
    enum class Read { Page, RunAbove, RunBelow, RunJump };
    struct Plan {
        Read read = Read::Page;
        ListSlice slice;
    };
    int rowsOfPage(int page) const;
    // The page is read or inside the run.
    bool held(int page) const;
    const ListRow* rowAt(int row) const;
    void requestPage(int page) const;
    void readNextPage();
    void pageRead(int page, std::vector<ListRow> rows, bool fromOldest);
    Plan planFor(int page) const;
    ListSlice sliceFor(int page) const;
    // Takes a run's read; true when it started a count, which reads on once it is done.
    bool runRead(const Plan& plan, int page, std::vector<ListRow> rows);
    // Moves the run to the place it must have within the list, and once it holds either end,
    // turns its whole pages into pages placed from that end; true when it started a count.
    bool placeRun();
    void dropFarPages(int near);
    // Whether `rows`, read for `page`, and its neighbours placed from the other end of the list
    // meet without sharing a row. The count the places from the oldest row go by may still hold
    // rows another station deleted since: those places then lie too low, and the rows overlap.
    bool seamsHold(int page, const std::vector<ListRow>& rows, bool fromOldest) const;
    // Counts every row; then reads `retry` (a page, or none) and the rest the grid asked for.
    void recount(int retry = -1);
    void counted(std::int64_t count);
    // Runs one read on the list's thread; its failure goes to the record (a cause repeated
    // while the server stays away is counted, not written again), then on to the caller.
    void readRecorded(const std::function<void()>& read);

    db::Query& query_;
    db::BackgroundQueue& queue_;
    bool open_ = false;
    std::int64_t count_ = 0;
    std::int64_t top_ = 0;
    std::uint64_t generation_ = 0; // counts refreshes, so a late page of an older list is dropped
    std::map<int, Page> pages_;
    std::optional<Run> run_;
    std::int64_t oldestId_ = 0; // read with the first jump by id after a refresh; 0: not yet
    int exactReach_ = kExactReach;
    // Pages the grid asked for and not yet read, and the page it asked for last.
    mutable std::set<int> wanted_;
    mutable int lastAsked_ = 0;
    // Since the grid last asked for a page not asked for before; a jump waits for it to settle.
    mutable QElapsedTimer lastRequest_;
    bool jumpWaiting_ = false;
    bool pageInFlight_ = false;
    // Counted whole at the last refresh or since; until then the seams are watched.
    bool countExact_ = false;
    int refreshesInFlight_ = 0;
    int indicatorRow_ = -1;
    record::Repeats failures_{"list"};
};

// What the grid shows of the list: at most kWindowRows consecutive rows of it, from `start()`
// on. A grid keeps a few bytes for each row of its model (its row header), so a window keeps
// that the same at any size of the list; the grid moves the window as it scrolls. The list's
// signals come through for the rows in the window.
class ListWindow : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ListWindow(ListModel& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    ListModel& list() const { return list_; }
    // The list's row of a row of the window (-1 for none), and the other way round.
    int start() const { return start_; }
    int toList(int row) const { return row < 0 || row >= rows_ ? -1 : start_ + row; }
    int fromList(int row) const {
        return row < start_ || row >= start_ + rows_ ? -1 : row - start_;
    }
    // Moves the window to start at the list's row `start` (kept within the list). Rows both
    // windows hold stay, with the current row and the selection; the rest come and go.
    void moveTo(int start);

    static constexpr int kWindowRows = 2048;

private:
    int rowsFrom(int start) const;
    void listReset();
    void listCountChanged();

    ListModel& list_;
    int start_ = 0;
    int rows_ = 0;
};

} // namespace tovrin
